
// ---- Photon domain ---------------------------------------------------------

#ifdef D_PHOTON
layout(scalar, set = 0, binding = 64) uniform Photon {
  int uPhotonDim;
  float uCausticStrength;
  vec4 uCausticAim;
};
#endif
