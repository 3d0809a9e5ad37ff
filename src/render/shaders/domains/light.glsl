
// ---- Light domain ----------------------------------------------------------

layout(scalar, set = 0, binding = 63) uniform Light {
  int uNumLights;
  vec3 uSkyHorizon;
  vec3 uSkyZenith;
  vec3 uSunDir;
  vec3 uSunColor;
  int uNeeDet;
};
