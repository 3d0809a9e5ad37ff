
// ---- Present domain --------------------------------------------------------

layout(scalar, set = 0, binding = 61) uniform Present {
  float uEv;
  int uAutoExposure;
};

#ifdef D_TAA
// The anti-aliasing history: resolved colour, one vec3 per pixel (12 bytes,
// unpadded), in pre-exposure HDR units. Read from the previous frame's side,
// written to this frame's; the pair is swapped every frame. A record is one
// load or store rather than three: the CPU device walks the lanes of every
// buffer access one by one.
layout(scalar, set = 0, binding = 30) buffer TaaIn {
  vec3 taaIn[];
};
layout(scalar, set = 0, binding = 31) buffer TaaOut {
  vec3 taaOut[];
};

vec3 taaLoad(uint idx) {
  return taaIn[idx];
}

void taaStore(uint idx, vec3 c) {
  taaOut[idx] = c;
}

// Bilinear history at a continuous pixel-centre coordinate; taps outside the
// image are clamped to its edge.
vec3 taaLoadBilinear(vec2 c) {
  vec2 f = fract(c);
  // floor as an integer through the float mantissa, as cellOf does: the CPU
  // device converts float to int lane by lane. Exact for |c| < 2^22, and a
  // point that reprojects lies within a pixel of the image.
  ivec2 p0 = floatBitsToInt(floor(c) + 12582912.0) - 0x4B400000;
  ivec2 hi = uResolution - 1;
  vec3 t00 = taaLoad(uint(pixelIndex(uvec2(clamp(p0, ivec2(0), hi)))));
  vec3 t10 = taaLoad(uint(pixelIndex(uvec2(clamp(p0 + ivec2(1, 0), ivec2(0), hi)))));
  vec3 t01 = taaLoad(uint(pixelIndex(uvec2(clamp(p0 + ivec2(0, 1), ivec2(0), hi)))));
  vec3 t11 = taaLoad(uint(pixelIndex(uvec2(clamp(p0 + ivec2(1, 1), ivec2(0), hi)))));
  return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}
#endif

#ifdef DLSS_RR
// Ray reconstruction's noisy colour input: the re-modulated colour before
// any filtering, TAA, exposure or tone map.
layout(set = 0, binding = 47, rgba16f) uniform writeonly image2D rrColorImg;

void rrColorStore(uint idx, vec3 c) {
  imageStore(rrColorImg, pxCoord(idx), vec4(c, 1.0));
}
#endif
