
// ---- Present domain --------------------------------------------------------

layout(scalar, set = 0, binding = 61) uniform Present {
  float uEv;
  int uAutoExposure;
};

#ifdef D_TAA
// The anti-aliasing history: resolved colour, three floats per pixel, in
// pre-exposure HDR units. Read from the previous frame's side, written to
// this frame's; the pair is swapped every frame.
layout(std430, set = 0, binding = 30) buffer TaaIn {
  float taaIn[];
};
layout(std430, set = 0, binding = 31) buffer TaaOut {
  float taaOut[];
};

vec3 taaLoad(uint idx) {
  uint b = 3u * idx;
  return vec3(taaIn[b], taaIn[b + 1u], taaIn[b + 2u]);
}

void taaStore(uint idx, vec3 c) {
  uint b = 3u * idx;
  taaOut[b] = c.r;
  taaOut[b + 1u] = c.g;
  taaOut[b + 2u] = c.b;
}

// Bilinear history at a continuous pixel-centre coordinate; taps outside the
// image are clamped to its edge.
vec3 taaLoadBilinear(vec2 c) {
  vec2 f = fract(c);
  ivec2 p0 = ivec2(floor(c));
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
