
// ---- G-buffer layout and accessors -----------------------------------------
// All accessors take the pixel index (y * width + x).

// Octahedral normal encoding: the unit sphere folded onto [-1, 1]^2.
vec2 signNotZero(vec2 v) {
  return vec2(v.x >= 0.0 ? 1.0 : -1.0, v.y >= 0.0 ? 1.0 : -1.0);
}

vec2 octEncode(vec3 n) {
  // Sky and sharp-glass pixels store a zero normal: encode it as zero, not 0/0.
  float l1 = abs(n.x) + abs(n.y) + abs(n.z);
  if (l1 == 0.0) return vec2(0.0);
  n /= l1;
  return n.z >= 0.0 ? n.xy : (1.0 - abs(n.yx)) * signNotZero(n.xy);
}

vec3 octDecode(vec2 e) {
  vec3 n = vec3(e.x, e.y, 1.0 - abs(e.x) - abs(e.y));
  float t = max(-n.z, 0.0);
  n.xy += signNotZero(n.xy) * -t;
  return normalize(n);
}

// One float whose bit pattern holds the encoding as two 16-bit snorms.
float packOct(vec3 n) {
  return uintBitsToFloat(packSnorm2x16(octEncode(n)));
}

vec3 unpackOct(float f) {
  return octDecode(unpackSnorm2x16(floatBitsToUint(f)));
}

void gStore(uint idx, vec3 pos, float mat, vec3 nrm, float hit) {
#ifdef GBUF_OCT
  gData[idx] = GRecord(pos, mat, packOct(nrm), hit);
#else
  gData[idx] = GRecord(pos, mat, nrm, hit);
#endif
}

vec3 gPos(uint idx) {
  return gData[idx].pos;
}

int gMat(uint idx) {
  return int(gData[idx].mat);
}

vec3 gNrm(uint idx) {
#ifdef GBUF_OCT
  return unpackOct(gData[idx].nrm);
#else
  return gData[idx].nrm;
#endif
}

int gHit(uint idx) {
  return int(gData[idx].hit);
}

vec3 gPrevPos(uint idx) {
  return gPrev[idx].pos;
}

int gPrevMat(uint idx) {
  return int(gPrev[idx].mat);
}

vec3 gPrevNrm(uint idx) {
#ifdef GBUF_OCT
  return unpackOct(gPrev[idx].nrm);
#else
  return gPrev[idx].nrm;
#endif
}

int gPrevHit(uint idx) {
  return int(gPrev[idx].hit);
}

// The pixels the screen denoisers filter: opaque surfaces and rough-glass
// backgrounds.
bool gDenoise(uint idx) {
  int h = gHit(idx);
  return h == 1 || h == 3;
}

#ifdef D_GMOD
void gStoreMod(uint idx, vec3 tint, vec3 reflAdd) {
  gModData[idx] = GModRecord(tint, reflAdd);
}

vec3 gTint(uint idx) {
  return gModData[idx].tint;
}

vec3 gRefl(uint idx) {
  return gModData[idx].reflAdd;
}
#endif

#ifdef D_RAW
vec3 raw3Load(uint idx) {
  return imageLoad(raw3Img, pxCoord(idx)).rgb;
}

void raw3Store(uint idx, vec3 c) {
  imageStore(raw3Img, pxCoord(idx), vec4(c, 0.0));
}
#endif

#ifdef D_DEMOD
void demodStore(uint idx, vec3 guide, vec3 extra) {
  ivec2 p = pxCoord(idx);
  imageStore(demodGuideImg, p, vec4(guide, 0.0));
  imageStore(demodExtraImg, p, vec4(extra, 0.0));
}

vec3 demodGuide(uint idx) {
  return imageLoad(demodGuideImg, pxCoord(idx)).rgb;
}

vec3 demodExtra(uint idx) {
  return imageLoad(demodExtraImg, pxCoord(idx)).rgb;
}
#endif

#ifdef MOTION_VEC
// Stores the previous pixel relative to this one; whole pixels, so the round
// trip through motionLoad is exact.
void motionStore(uint idx, bool valid, ivec2 pp) {
  ivec2 p = pxCoord(idx);
  imageStore(motionImg, p, vec4(vec2(pp - p), valid ? 1.0 : 0.0, 0.0));
}

// The absolute previous pixel, and whether the surface reprojects at all.
bool motionLoad(uint idx, out ivec2 pp) {
  ivec2 p = pxCoord(idx);
  vec4 m = imageLoad(motionImg, p);
  pp = p + ivec2(round(m.xy));
  return m.b > 0.5;
}
#endif

#ifdef D_COL4
vec4 c4Load(uint idx) {
  if (uFp16 != 0) {
    vec2 rg = unpackHalf2x16(floatBitsToUint(c4in[2u * idx]));
    vec2 bv = unpackHalf2x16(floatBitsToUint(c4in[2u * idx + 1u]));
    return vec4(rg, bv);
  }
  uint b = 4u * idx;
  return vec4(c4in[b], c4in[b + 1u], c4in[b + 2u], c4in[b + 3u]);
}

// For accumulation in 16-bit: (r, g, b, variance) as halves.
f16vec4 c4LoadH(uint idx) {
  if (uFp16 != 0) {
    f16vec2 rg = unpackFloat2x16(floatBitsToUint(c4in[2u * idx]));
    f16vec2 bv = unpackFloat2x16(floatBitsToUint(c4in[2u * idx + 1u]));
    return f16vec4(rg, bv);
  }
  return f16vec4(c4Load(idx));
}

// A colour tap the filters may use: no NaN or infinity in any channel.
bool finiteTap(vec4 v) {
  return !any(isnan(v)) && !any(isinf(v));
}

void c4Store(uint idx, vec3 colour, float variance) {
  if (uFp16 != 0) {
    // Held at the largest half: beyond it the packing gives infinity, which
    // the re-modulation can turn into NaN (infinity times a zero guide).
    colour = min(colour, vec3(65504.0));
    variance = min(variance, 65504.0);
    c4out[2u * idx] = uintBitsToFloat(packHalf2x16(colour.rg));
    c4out[2u * idx + 1u] = uintBitsToFloat(packHalf2x16(vec2(colour.b, variance)));
    return;
  }
  uint b = 4u * idx;
  c4out[b] = colour.r;
  c4out[b + 1u] = colour.g;
  c4out[b + 2u] = colour.b;
  c4out[b + 3u] = variance;
}
#endif

#ifdef D_HDENOISE
float viewZ(vec3 p) {
  return dot(p - uCamPos, uCamForward);
}

ivec2 halfRes() {
  return (uResolution + 1) / 2;
}

int hIndex(uvec2 hp) {
  return int(hp.y) * halfRes().x + int(hp.x);
}

void geoHStore(uint i, float viewDepth, vec3 normal, float flag) {
  geoH[3u * i] = viewDepth;
  geoH[3u * i + 1u] = packOct(normal);
  geoH[3u * i + 2u] = flag;
}

void geoHStore(uint i, float viewDepth, vec3 normal, bool flag) {
  geoHStore(i, viewDepth, normal, flag ? 1.0 : 0.0);
}

float geoHz(uint i) {
  return geoH[3u * i];
}

vec3 geoHn(uint i) {
  return unpackOct(geoH[3u * i + 1u]);
}

float geoHdn(uint i) {
  return geoH[3u * i + 2u];
}
#endif

#if defined(D_RAW) && defined(D_COL4) && defined(D_DEMOD)
// The re-modulated HDR colour before exposure at pixel p. Addressed by the
// pixel rather than its index: the CPU device divides lane by lane, and the
// images need the pixel anyway.
vec3 finalAtPixel(ivec2 p) {
  vec3 illum = uColorMode == 2 ? c4Load(uint(pixelIndex(uvec2(p)))).rgb : imageLoad(raw3Img, p).rgb;
  return illum * imageLoad(demodGuideImg, p).rgb + imageLoad(demodExtraImg, p).rgb;
}
#endif

#ifdef D_GRAD
#define GRAD_STRATUM 3

void lumaCurStore(uint idx, float l) {
  lumaCur[idx] = l;
}

float lumaPrevLoad(uint idx) {
  return lumaPrev[idx];
}

ivec2 gradDim() {
  return (uResolution + 2) / GRAD_STRATUM;
}

void gradStore(uvec2 tile, float g) {
  gradBuf[int(tile.y) * gradDim().x + int(tile.x)] = g;
}

// The largest gradient over the 3 x 3 tiles around the pixel's tile, so a
// detected change drops history in a small halo; 0 when no tile exists.
float gradAt(uvec2 pixel) {
  ivec2 dim = gradDim();
  ivec2 tile = ivec2(pixel) / GRAD_STRATUM;
  float m = 0.0;
  bool found = false;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      ivec2 t = tile + ivec2(dx, dy);
      if (t.x < 0 || t.y < 0 || t.x >= dim.x || t.y >= dim.y) continue;
      float g = gradBuf[t.y * dim.x + t.x];
      m = found ? max(m, g) : g;
      found = true;
    }
  }
  return m;
}
#endif
