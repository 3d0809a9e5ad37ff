
// ---- Shadow-mask domain ----------------------------------------------------

#ifdef D_SMASK
layout(scalar, set = 0, binding = 67) uniform Mask {
  uint uMaskRefresh;
  uint uMaskDirty;
  float uMaskAlpha;
  int uMaskSlot[6];
  ivec2 uMaskDim;
  int uMaskScale;
};
#endif
