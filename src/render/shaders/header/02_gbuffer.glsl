
// ---- G-buffer ----------------------------------------------------------------
// One record of GSTRIDE floats per pixel, row-major: hit position (3),
// material index (1), normal (3, or 1 octahedral float with GBUF_OCT), hit
// flag (1). Hit flags: 0 sky, 1 opaque surface, 2 sharp glass background (the
// colour is all in the glass modulation), 3 rough glass background (front face
// stored, transmitted light denoised). The previous frame's record sits in
// GPrev; the pair is swapped every frame.

#ifdef GBUF_OCT
#define GSTRIDE 6
#else
#define GSTRIDE 8
#endif

layout(std430, set = 0, binding = 4) buffer GCur {
  float gData[];
};

layout(std430, set = 0, binding = 5) buffer GPrev {
  float gPrev[];
};

#ifdef D_GMOD
// Glass modulation, GMOD floats per pixel: tint rgb, then reflAdd rgb.
#define GMOD 6
layout(std430, set = 0, binding = 22) buffer GMod {
  float gModData[];
};
#endif
