
// ---- Irradiance-cache domain -----------------------------------------------

layout(scalar, set = 0, binding = 68) uniform Gi {
  uint uGiRays;
  uint uGiReadBlend;
  uint uGiDbgNoQuick;
  uint uGiDbgNoGlossy;
};

layout(scalar, set = 0, binding = 69) uniform GiUpdate {
  uint uGiCursor;
  float uGiAlpha;
  uint uGiSpp;
  float uGiClamp;
  float uGiClampFloor;
  uint uGiWarmup;
  float uGiAlphaWarm;
  float uGiRearm;
  float uGiRearmDec;
  uint uGiBlend;
  float uGiFloorRel;
};

layout(scalar, set = 0, binding = 70) uniform GiSurf {
  uint uGiSurfCount;
};
