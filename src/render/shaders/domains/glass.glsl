
// ---- Glass domain ----------------------------------------------------------

layout(scalar, set = 0, binding = 65) uniform Glass {
  float uGlassRough;
};
