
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

// Bins 1..255 span log2 luminance AE_MIN_LOG_LUM..AE_MAX_LOG_LUM evenly; bin 0
// is kept apart for near-black so that black pixels can be trimmed without
// dragging the log average towards -infinity.
const float AE_MIN_LOG_LUM = -10.0;
const float AE_MAX_LOG_LUM = 10.0;

uint aeLumToBin(float lum) {
  // Written as a negated >= so that a NaN colour also lands in bin 0 instead
  // of producing an undefined bin index.
  if (!(lum >= 1e-5)) return 0u;
  float t = clamp((log2(lum) - AE_MIN_LOG_LUM) / (AE_MAX_LOG_LUM - AE_MIN_LOG_LUM), 0.0, 1.0);
  return min(1u + uint(floor(t * 254.0)), 255u);
}

// The log2 luminance at the lower edge of a bin (bins 1..255).
float aeBinToLogLum(uint bin) {
  return AE_MIN_LOG_LUM + ((float(bin) - 1.0) / 254.0) * (AE_MAX_LOG_LUM - AE_MIN_LOG_LUM);
}

#ifdef D_AEHIST
// 256 sample counts of this frame, cleared before the histogram pass.
layout(std430, set = 0, binding = 53) buffer AeHist {
  uint aeHist[];
};
#endif

#ifdef D_AEHIST_RR
// The linear HDR output of ray reconstruction at the output size.
layout(set = 0, binding = 55, rgba16f) uniform readonly image2D rrHdrOutImg;
#endif
