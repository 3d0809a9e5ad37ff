
// ---- Auto-exposure domain --------------------------------------------------

layout(scalar, set = 0, binding = 62) uniform AutoExpose {
  float uAeSpeedUp;
  float uAeSpeedDown;
  float uAeMinExposure;
  float uAeMaxExposure;
  float uAeKey;
  float uAeTrimLow;
  float uAeTrimHigh;
  float uDt;
};
