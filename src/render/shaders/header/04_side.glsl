
// ---- Side buffers ----------------------------------------------------------------
// Each is declared only by the passes that define its gate, so a pipeline's
// descriptor layout holds only what it touches. Screen buffers are row-major
// (y * width + x); images are addressed at (index mod width, index / width).

#ifdef D_RAW
// rgb = the shading pass's demodulated irradiance.
layout(set = 0, binding = 9, rgba32f) uniform image2D raw3Img;
#endif

#ifdef D_DEMOD
// rgb = the diffuse colour divided out before filtering (glass tint x albedo).
layout(set = 0, binding = 29, rgba32f) uniform image2D demodGuideImg;
// rgb = emission + reflection + glass background, which bypass the denoiser.
layout(set = 0, binding = 40, rgba32f) uniform image2D demodExtraImg;
#endif

#ifdef MOTION_VEC
// rg = previous pixel - current pixel (whole pixels), b = validity.
layout(set = 0, binding = 38, rgba32f) uniform image2D motionImg;
#endif

#ifdef D_COL4
// Filtered colour and luminance variance: four floats per pixel, or with
// uFp16 two floats each holding a pair of halves, (r, g) and (b, variance).
layout(std430, set = 0, binding = 10) buffer Col4In {
  float c4in[];
};
layout(std430, set = 0, binding = 11) buffer Col4Out {
  float c4out[];
};
#endif

#ifdef D_GRAD
// Direct-light luminance of this and the previous frame's sample, one float
// per pixel, and the temporal gradient, one float per 3 x 3 tile.
layout(std430, set = 0, binding = 26) buffer LumaCur {
  float lumaCur[];
};
layout(std430, set = 0, binding = 27) buffer LumaPrev {
  float lumaPrev[];
};
layout(std430, set = 0, binding = 28) buffer Grad {
  float gradBuf[];
};
#endif

#ifdef D_HDENOISE
// Half-resolution geometry key: view depth, octahedral normal, denoise flag.
layout(std430, set = 0, binding = 32) buffer GeoH {
  float geoH[];
};
#endif

#ifdef STBN
// The blue-noise tile, two values per texel.
layout(std430, set = 0, binding = 39) readonly buffer StbnBuf {
  float stbnData[];
};
#endif
