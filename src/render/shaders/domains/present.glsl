
// ---- Present domain --------------------------------------------------------

layout(scalar, set = 0, binding = 61) uniform Present {
  float uEv;
  int uAutoExposure;
};
