
// ---- Denoise domain --------------------------------------------------------

layout(scalar, set = 0, binding = 59) uniform Denoise {
  float uSigmaN;
  float uSigmaZ;
  float uSigmaL;
};
