
// ---- Uniforms --------------------------------------------------------------
// Per-frame constants shared by every pass (binding 0) and the per-dispatch
// push block. Scalar layout: each member aligns only to its component, so a
// vec3 takes 12 bytes and nothing is padded; the host records match byte for
// byte.

layout(scalar, set = 0, binding = 0) uniform Common {
  ivec2 uResolution;
  ivec3 uGridDim;
  vec3 uGridOrigin;
  float uVoxelSize;
  uint uFrame;
  uint uJitterPhases;
  vec3 uCamPos;
  vec3 uCamForward;
  vec3 uCamRight;
  vec3 uCamUp;
  float uTanHalfFov;
  float uAspect;
  vec3 uPrevCamPos;
  vec3 uPrevCamForward;
  vec3 uPrevCamRight;
  vec3 uPrevCamUp;
  float uPrevTanHalfFov;
  float uPrevAspect;
};

// Everything that changes between dispatches of one frame; unused members 0.
layout(scalar, push_constant) uniform Push {
  uint uPassSeed;
  int uStep;
  int uColorMode;
  int uTemporalDenoise;
  int uUseLum;
  int uFirstIter;
  int uAdaptive;
  float uPhotonAlpha;
  int uSwizzle;
  int uFp16;
  int uAdaptiveAtrous;
  float uVarEps;
  ivec2 uAeTargetRes;
  int uAeStride;
};
