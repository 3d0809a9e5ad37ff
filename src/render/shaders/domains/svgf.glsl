
// ---- SVGF domain -----------------------------------------------------------

layout(scalar, set = 0, binding = 60) uniform Svgf {
  float uSvgfAlpha;
  int uHistMax;
};

#ifdef D_SVH
// The denoiser's colour feedback (3 floats per pixel) and luminance moments
// (m1, m2, history length, 0). "In" holds last frame's values: the pairs are
// swapped once per frame after the frame is recorded.
layout(std430, set = 0, binding = 12) readonly buffer HistIn {
  float histIn[];
};
layout(std430, set = 0, binding = 13) buffer HistOut {
  float histOut[];
};
layout(std430, set = 0, binding = 14) readonly buffer MomIn {
  float momIn[];
};
layout(std430, set = 0, binding = 15) buffer MomOut {
  float momOut[];
};

vec3 histLoad(uint i) {
  return vec3(histIn[3u * i], histIn[3u * i + 1u], histIn[3u * i + 2u]);
}

void histStore(uint i, vec3 c) {
  histOut[3u * i] = c.r;
  histOut[3u * i + 1u] = c.g;
  histOut[3u * i + 2u] = c.b;
}

vec4 momLoad(uint i) {
  return vec4(momIn[4u * i], momIn[4u * i + 1u], momIn[4u * i + 2u], momIn[4u * i + 3u]);
}

void momStore(uint i, vec4 m) {
  momOut[4u * i] = m.x;
  momOut[4u * i + 1u] = m.y;
  momOut[4u * i + 2u] = m.z;
  momOut[4u * i + 3u] = m.w;
}
#endif

// One NaN or infinity would otherwise spread through every filter tap that
// touches it and, through the history, into every later frame.
bool finiteV(vec3 v) {
  return !any(isnan(v)) && !any(isinf(v));
}

bool finiteV(vec4 v) {
  return !any(isnan(v)) && !any(isinf(v));
}
