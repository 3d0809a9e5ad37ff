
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

// Declared as records in scalar layout, which packs the members as the float
// list above: a field is one load or store rather than one per float, and the
// CPU device walks the lanes of every buffer access one by one.
struct GRecord {
  vec3 pos;
  float mat;
#ifdef GBUF_OCT
  float nrm;
#else
  vec3 nrm;
#endif
  float hit;
};

layout(scalar, set = 0, binding = 4) buffer GCur {
  GRecord gData[];
};

layout(scalar, set = 0, binding = 5) buffer GPrev {
  GRecord gPrev[];
};

#ifdef D_GMOD
// Glass modulation per pixel: tint rgb, then reflAdd rgb.
struct GModRecord {
  vec3 tint;
  vec3 reflAdd;
};

layout(scalar, set = 0, binding = 22) buffer GMod {
  GModRecord gModData[];
};
#endif
