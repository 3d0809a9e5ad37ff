
// ---- Glossy domain ---------------------------------------------------------

layout(scalar, set = 0, binding = 66) uniform Glossy {
  int uReflSamples;
  float uGlossyCacheCutoff;
};
