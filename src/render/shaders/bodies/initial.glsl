
// ---- Primary visibility pass ------------------------------------------------
// One invocation per pixel: the surface seen through the pixel's jittered
// sample, through glass included. Writes the G-buffer, the glass modulation,
// the screen-space motion and the DLSS guides; no lighting.

void main() {
  uvec2 pix = balancedInvocation();
  if (pix.x >= uint(uResolution.x) || pix.y >= uint(uResolution.y)) return;
  uint idx = uint(pixelIndex(pix));
  uint rng = seedFrom(pix, uFrame * 16u + uPassSeed);

  // Primary ray at this frame's G-buffer sub-sample; pixel (0, 0) is the
  // bottom left of the view.
  vec2 jit = cameraJitter();
  vec2 ndc = ((vec2(pix) + 0.5 + jit + GBUF_SS0) / vec2(uResolution)) * 2.0 - 1.0;
  vec3 rd = normalize(uCamForward + uCamRight * (ndc.x * uTanHalfFov * uAspect) + uCamUp * (ndc.y * uTanHalfFov));

  vec3 P = vec3(0.0);
  vec3 N = vec3(0.0);
  uint mat = 0u;
  vec3 tint = vec3(1.0);
  vec3 reflAdd = vec3(0.0);
  float flag = 0.0;
#ifdef RASTER
  // The raster image cannot refract, so glass pixels are traced; a raster
  // miss is sky because glass is rasterised too.
  vec4 vp = imageLoad(visPosImg, ivec2(pix));
  uint vm = uint(vp.a + 0.5);
  if (vm != 0u) {
    if (matModel(vm) == MODEL_DIELECTRIC) {
      tracePrimaryGlass(uCamPos, rd, P, N, mat, tint, reflAdd, flag, rng);
    } else {
      P = vp.xyz;
      N = normalize(imageLoad(visNrmImg, ivec2(pix)).xyz);
      mat = vm;
      flag = 1.0;
    }
  }
#else
  tracePrimaryGlass(uCamPos, rd, P, N, mat, tint, reflAdd, flag, rng);
#endif

  gStore(idx, P, float(mat), N, flag);
  gStoreMod(idx, tint, reflAdd);

  // Opaque surfaces and frosted glass: the pixels the denoisers admit.
  bool surface = flag == 1.0 || flag == 3.0;
  Material m = getMaterial(mat);

#ifdef D_RRN
  rrNormalStore(idx, N, m.roughness);
#endif
#ifdef D_RRD
  float vz = dot(P - uCamPos, uCamForward);
#ifdef RR_LINEAR_DEPTH
  rrDepthStore(idx, surface ? max(vz, 0.1) : 1.0e5);
#else
  rrDepthStore(idx, surface ? 0.1 / max(vz, 0.1) : 0.0);
#endif
#endif
#ifdef D_RRF
  rrSpecStore(idx, mix(vec3(0.04), m.albedo, m.metallic));
#endif

  // Surface motion: a point on a moving instance stood at P - objDelta in the
  // previous frame. Sky and sharp-glass pixels leave the motion image alone.
  vec3 objDelta = vec3(0.0);
  if (surface) {
    objDelta = dynObjectDelta(P);
#ifdef MOTION_VEC
    ivec2 pp;
    bool valid = reproject(P - objDelta, pp);
    motionStore(idx, valid, pp);
#endif
  }

#ifdef DLSS_MV
  // Background pixels follow a far point on the primary ray, so camera
  // rotation moves them and translation does not.
  vec3 Pw = surface ? P : uCamPos + rd * 1e6;
  vec2 cur, prev;
  vec2 mv = vec2(0.0);
  if (projectPixCam(Pw, uCamPos, uCamForward, uCamRight, uCamUp, uTanHalfFov, uAspect, cur) &&
      projectPixCam(Pw - objDelta, uPrevCamPos, uPrevCamForward, uPrevCamRight, uPrevCamUp, uPrevTanHalfFov,
                    uPrevAspect, prev)) {
    mv = prev - cur;
  }
  dlssMvStore(idx, mv);
#endif
}
