
// ---- Seeding, blue noise, pixel indexing -----------------------------------

// A per-pixel, per-frame RNG seed; never 0 (the lowest bit is always set).
uint seedFrom(uvec2 pixel, uint frame) {
  uint h = pixel.x * 1973u + pixel.y * 9277u + frame * 26699u;
  h ^= h << 13u;
  h ^= h >> 17u;
  h ^= h << 5u;
  return h | 1u;
}

int pixelIndex(uvec2 p) {
  return int(p.y) * uResolution.x + int(p.x);
}

ivec2 pxCoord(uint idx) {
  uint w = uint(uResolution.x);
  return ivec2(idx % w, idx / w);
}

#ifdef STBN
#ifndef STBN_TILE
#define STBN_TILE 128
#endif
// A spatially blue pair, shifted every frame along the R2 sequence, for
// Cranley-Patterson rotation of a pass's random samples.
vec2 stbnSample(uvec2 pixel, uint frame) {
  uvec2 t = pixel % uint(STBN_TILE);
  uint i = 2u * (t.y * uint(STBN_TILE) + t.x);
  vec2 v = vec2(stbnData[i], stbnData[i + 1u]);
  return fract(v + float(frame) * vec2(0.7548776662466927, 0.5698402909980532));
}
#endif
