// ---- Present ---------------------------------------------------------------
// The last compute pass of the frame: re-modulates the colour, resolves
// temporal anti-aliasing against the reprojected, neighbourhood-clamped
// history (unless DLSS accumulates the jittered samples itself), applies the
// exposure and tone-maps with AgX into the 8-bit output at render size. Row 0
// of the output is the bottom of the view; the blit into the window flips it.

layout(set = 0, binding = 21, rgba8) uniform writeonly image2D outImage;

#ifndef TAA_ALPHA
#define TAA_ALPHA 0.1
#endif

// AgX: a log2 encoding over a fixed exposure range, a sigmoid fitted as a
// polynomial, and the inset/outset matrices around it. The result is
// display-encoded, so no further gamma.
const float AGX_MIN_EV = -12.47393;
const float AGX_MAX_EV = 4.026069;

vec3 agxContrast(vec3 x) {
  vec3 x2 = x * x;
  vec3 x4 = x2 * x2;
  return 15.5 * x4 * x2 - 40.14 * x4 * x + 31.96 * x4 - 6.868 * x2 * x + 0.4298 * x2 + 0.1191 * x - 0.00232;
}

vec3 agxToneMap(vec3 color) {
  const mat3 agxIn = mat3(vec3(0.842479062253094, 0.0423282422610123, 0.0423756549057051),
                          vec3(0.0784335999999992, 0.878468636469772, 0.0784336),
                          vec3(0.0784336, 0.0784336, 0.879142973793104));
  const mat3 agxOut = mat3(vec3(1.19687900512017, -0.0528968517574562, -0.0529716355144438),
                           vec3(-0.0980208811401368, 1.15190312990417, -0.0980434501171241),
                           vec3(-0.0990297440797205, -0.0989611768448433, 1.15107367264116));
  vec3 c = agxIn * color;
  // log2 is undefined at and below 0; anything under the range's floor
  // clamps to it anyway.
  c = clamp(log2(max(c, vec3(1e-10))), AGX_MIN_EV, AGX_MAX_EV);
  c = (c - AGX_MIN_EV) / (AGX_MAX_EV - AGX_MIN_EV);
  c = agxContrast(c);
  return clamp(agxOut * c, 0.0, 1.0);
}

void main() {
  uvec2 pix = balancedInvocation();
  if (pix.x >= uint(uResolution.x) || pix.y >= uint(uResolution.y)) return;
  uint idx = uint(pixelIndex(pix));

#ifndef DLSS_UPSCALE
  // The 3x3 neighbourhood is read straight from the colour terms: a shared
  // tile would need a barrier, and a compute shader with a barrier costs the
  // CPU device more than the extra reads. A neighbour outside the image is
  // replaced by its nearest pixel in the image, which is itself in the
  // neighbourhood: the minimum and maximum come out as if it were skipped.
  vec3 color = finalAtPixel(ivec2(pix));
  vec3 nmin = color;
  vec3 nmax = color;
  ivec2 hi = uResolution - 1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      vec3 n = finalAtPixel(clamp(ivec2(pix) + ivec2(dx, dy), ivec2(0), hi));
      nmin = min(nmin, n);
      nmax = max(nmax, n);
    }
  }
#else
  vec3 color = finalAtPixel(ivec2(pix));
#endif

#ifndef DLSS_UPSCALE
  // A directly seen opaque surface reprojects by its position; everything
  // else (sky, glass background, surfaces seen through glass) by a far point
  // on its view ray, which keeps it locked to the screen for a still camera.
  vec2 sampleOffset = gbufferSampleOffset();
  vec2 uv = ((vec2(pix) + 0.5 + sampleOffset) / vec2(uResolution)) * 2.0 - 1.0;
  vec3 rd = normalize(uCamForward + uCamRight * uv.x * uTanHalfFov * uAspect + uCamUp * uv.y * uTanHalfFov);
  bool directSurface = gHit(idx) == 1 && all(greaterThanEqual(gTint(idx), vec3(0.999)));
  vec3 Pr = directSurface ? gPos(idx) : uCamPos + rd * 1e4;

  vec2 prevCoord;
  if (reprojectF(Pr, sampleOffset, prevCoord)) {
    vec3 hist = taaLoadBilinear(prevCoord);
#ifndef TAA_NOCLAMP
    hist = clamp(hist, nmin, nmax);
#endif
    color = mix(hist, color, TAA_ALPHA);
  }
  // A pixel that does not reproject seeds the history with its current colour.
  taaStore(idx, color);
#endif

#ifdef DLSS_RR
  rrColorStore(idx, finalAtPixel(ivec2(pix)));
#endif

  // After the history store, so the history stays in pre-exposure units.
  float scale = 1.0;
#ifdef D_AEXP
  if (uAutoExposure != 0) scale = aeExposure;
#endif
  color = color * exp2(uEv) * scale;
  vec3 mapped = agxToneMap(color);

#ifdef GUIDE_DEBUG
  vec3 g;
#if GUIDE_DEBUG == 1
  g = gNrm(idx) * 0.5 + 0.5;
#elif GUIDE_DEBUG == 2
  g = vec3(clamp(c4Load(idx).a * 50.0, 0.0, 1.0));
#elif GUIDE_DEBUG == 3
  g = demodGuide(idx);
#elif GUIDE_DEBUG == 4
  g = clamp(uColorMode == 2 ? c4Load(idx).rgb : raw3Load(idx), 0.0, 1.0);
#elif GUIDE_DEBUG == 5
  int flag = gHit(idx);
  if (flag < 1) {
    g = vec3(0.0, 0.0, 1.0);
  } else if (flag > 2) {
    g = vec3(1.0, 0.0, 1.0);
  } else if (flag > 1) {
    g = vec3(1.0, 0.0, 0.0);
  } else {
    g = vec3(0.0, 1.0, 0.0);
  }
#else
  float z = dot(gPos(idx) - uCamPos, uCamForward);
  g = vec3(fract(z), fract(z * 0.1), clamp(z * 0.02, 0.0, 1.0));
#endif
  imageStore(outImage, ivec2(pix), vec4(g, 1.0));
  return;
#endif

  imageStore(outImage, ivec2(pix), vec4(mapped, 1.0));
}
