// ---- Shading pass ----------------------------------------------------------
// Turns the G-buffer into the frame's HDR colour, split so that only the
// smooth part is denoised: demod (illumination with the diffuse colour
// divided out), guide (that diffuse colour) and extra (emission, reflections
// and glass background, which bypass the denoiser). Present puts them back
// together as demod * guide + extra. Also stores the direct-light luminance
// for the next frame's temporal gradient.

void main() {
  uvec2 pix = balancedInvocation();
  if (pix.x >= uint(uResolution.x) || pix.y >= uint(uResolution.y)) return;
  uint idx = uint(pixelIndex(pix));
  uint rng = seedFrom(pix, uFrame * 16u + uPassSeed);
  int flag = gHit(idx);

  vec3 demod = vec3(0.0);
  vec3 guide = vec3(1.0);
  vec3 extra = vec3(0.0);
  float directLuma = 0.0;

  if (flag < 1) {
    // The view ray at the same sub-pixel the G-buffer was traced at; only the
    // sky needs it.
    vec2 uv = ((vec2(pix) + 0.5 + gbufferSampleOffset()) / vec2(uResolution)) * 2.0 - 1.0;
    vec3 rd = normalize(uCamForward + uCamRight * uv.x * uTanHalfFov * uAspect + uCamUp * uv.y * uTanHalfFov);
    extra = skyColor(rd);
  } else if (flag > 2) {
    // Frosted glass: the transmitted light is denoised across the glass face
    // and present multiplies the tint back.
    vec3 tint = gTint(idx);
    demod = gRefl(idx) / max(tint, vec3(1e-4));
    guide = tint;
  } else if (flag > 1) {
    extra = gRefl(idx);
  } else {
    vec3 P = gPos(idx);
    vec3 N = gNrm(idx);
    uint mat = uint(gMat(idx));
    // Read once and handed to every light term below.
    Material m = getMaterial(mat);
    vec3 wo = viewDir(P);

    // Metal has no diffuse lobe (evalBRDF weights it by 1 - metallic too):
    // with the cache's full irradiance a mirror would turn matte white. It
    // keeps the flat ambient it has with the cache off, so that turning
    // indirect light on never leaves a mirror whose reflection comes back
    // empty (a step top seen edge-on) darker than with it off.
    vec3 diffuse = uGiRays > 0u
                       ? m.albedo * ((1.0 - m.metallic) / PI * giCacheIrradianceShade(P, N, GI_FLAT_IRRADIANCE) +
                                     m.metallic * GI_FLAT_AMBIENT)
                       : m.albedo * GI_FLAT_AMBIENT;
#ifdef D_PHOTON
    diffuse += photonReadE(P - N * 0.25 * uVoxelSize, N) * m.albedo / PI;
#endif

#ifdef D_SMASK
    vec3 sun;
    vec3 direct = maskedDirect(idx, P, N, mat, rng, sun);
#else
    vec3 direct = neeDirect(P, N, wo, m, rng);
    vec3 sun = sunDirect(P, N, wo, m, rng);
#endif
    // The sun stays out of the luminance so that a static scene keeps a zero
    // temporal gradient.
    directLuma = luminance(direct);
    diffuse += direct + sun;

    vec3 reflection = glossyReflection(P, N, wo, m, uReflSamples, rng);

    vec3 tint = gTint(idx);
    guide = tint * m.albedo;
    demod = diffuse / max(m.albedo, vec3(1e-4));
    extra = gRefl(idx) + tint * (m.emission + reflection);

#ifdef SHADOW_DEBUG
    // Exact sun visibility as white-ish/black.
    float vis = 0.0;
    if (dot(N, -uSunDir) > 0.0 &&
        !traceShadow(P + N * uVoxelSize * SHADOW_BIAS, normalize(-uSunDir), length(vec3(uGridDim)) * uVoxelSize)) {
      vis = 1.0;
    }
    guide = vec3(1.0);
    extra = vec3(0.0);
    demod = vec3(0.8 * vis);
#endif
  }

  // Stored by pixel: the accessors that take the flat index divide it by the
  // width, which a CPU device does lane by lane.
  ivec2 at = ivec2(pix);
  imageStore(raw3Img, at, vec4(demod, 0.0));
  imageStore(demodGuideImg, at, vec4(guide, 0.0));
  imageStore(demodExtraImg, at, vec4(extra, 0.0));
  lumaCurStore(idx, directLuma);
}
