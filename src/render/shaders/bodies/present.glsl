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

// Each invocation resolves PRESENT_ROWS vertically adjacent pixels of one
// column (the node dispatches the matching grid). The 3x3 neighbourhoods of a
// column share rows, so it reads PRESENT_ROWS + 2 rows of three colours rather
// than nine colours a pixel; the reads are what the pass spends most on. A
// shared tile would share more, but needs a barrier, and a barrier costs the
// CPU device more than the reads it saves.
#define PRESENT_ROWS 4

#ifndef DLSS_UPSCALE
// Row y's three colours around column x: their minimum, maximum and the
// centre. Neighbours outside the image are replaced by their nearest pixel in
// it, which is itself in the neighbourhood: the minimum and maximum come out
// as if they were skipped.
void neighbourRow(int x, int y, out vec3 lo, out vec3 hi, out vec3 centre) {
  int right = uResolution.x - 1;
  vec3 l = finalAtPixel(ivec2(max(x - 1, 0), y));
  centre = finalAtPixel(ivec2(x, y));
  vec3 r = finalAtPixel(ivec2(min(x + 1, right), y));
  lo = min(min(l, centre), r);
  hi = max(max(l, centre), r);
}
#endif

// The pixel's history resolve, exposure and tone map, from its re-modulated
// colour and (without DLSS) its neighbourhood's minimum and maximum.
// sampleOffset is this frame's gbufferSampleOffset(), whose Halton walk is a
// loop the CPU device would rerun for every pixel.
void resolvePixel(uvec2 pix, vec2 sampleOffset, vec3 color, vec3 nmin, vec3 nmax) {
  uint idx = uint(pixelIndex(pix));

#ifndef DLSS_UPSCALE
  // A directly seen opaque surface reprojects by its position; everything
  // else (sky, glass background, surfaces seen through glass) by a far point
  // on its view ray, which keeps it locked to the screen for a still camera.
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

void main() {
  uvec2 cell = balancedInvocation();
  int x = int(cell.x);
  int y0 = int(cell.y) * PRESENT_ROWS;
  if (x >= uResolution.x || y0 >= uResolution.y) return;
  int bottom = uResolution.y - 1;
  vec2 sampleOffset = gbufferSampleOffset();
#ifndef DLSS_UPSCALE
  // A sliding window over the rows: above, current and below.
  vec3 aboveLo, aboveHi, unused;
  vec3 curLo, curHi, curCentre;
  neighbourRow(x, max(y0 - 1, 0), aboveLo, aboveHi, unused);
  neighbourRow(x, y0, curLo, curHi, curCentre);
#endif
  for (int r = 0; r < PRESENT_ROWS; ++r) {
    int y = y0 + r;
    if (y > bottom) break;
#ifndef DLSS_UPSCALE
    vec3 belowLo, belowHi, belowCentre;
    neighbourRow(x, min(y + 1, bottom), belowLo, belowHi, belowCentre);
    vec3 nmin = min(min(aboveLo, curLo), belowLo);
    vec3 nmax = max(max(aboveHi, curHi), belowHi);
    resolvePixel(uvec2(x, y), sampleOffset, curCentre, nmin, nmax);
    aboveLo = curLo;
    aboveHi = curHi;
    curLo = belowLo;
    curHi = belowHi;
    curCentre = belowCentre;
#else
    vec3 color = finalAtPixel(ivec2(x, y));
    resolvePixel(uvec2(x, y), sampleOffset, color, color, color);
#endif
  }
}
