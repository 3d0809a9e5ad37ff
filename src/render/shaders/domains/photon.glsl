
// ---- Photon domain ---------------------------------------------------------

#ifdef D_PHOTON
layout(scalar, set = 0, binding = 64) uniform Photon {
  int uPhotonDim;
  float uCausticStrength;
  vec4 uCausticAim;
};
#endif

#ifdef D_PHOTON
// Accumulated caustic flux per voxel, r, g, b (unscaled), voxels in linear
// grid order. Camera-independent, so it needs no reprojection.
layout(std430, set = 0, binding = 34) buffer PhotonAcc {
  float photonAcc[];
};

// This frame's deposits per voxel, r, g, b in fixed point (flux times
// PHOTON_SCALE). The resolve zeroes them once blended, so every trace starts
// from zeros.
layout(std430, set = 0, binding = 33) buffer PhotonBuf {
  uint photonBuf[];
};

#define PHOTON_SCALE 128.0

// Which parts of the grid can hold something other than 0. The grid is cut
// into tiles of 8 x 8 voxels of the resolve's addressing dimX x (dimY * dimZ)
// (8 along x, 8 rows of y + z * dimY), one word of state per tile:
// PHOTON_TILE_DEPOSIT when the trace put flux into the tile since the last
// resolve, PHOTON_TILE_LIVE when some accumulator in it was not 0 after the
// last resolve. A tile with neither bit holds only zero deposits and zero
// accumulators, which the blend keeps at 0, so the resolve skips it.
// Start-up marks every tile live (the first resolve then finds out).
layout(std430, set = 0, binding = 76) buffer PhotonTiles {
  uint photonTiles[];
};

#define PHOTON_TILE_DEPOSIT 1u
#define PHOTON_TILE_LIVE 2u

uint photonTileColumns() {
  return uint(uGridDim.x + 7) >> 3;
}

uint photonTileRows() {
  return uint(uGridDim.y * uGridDim.z + 7) >> 3;
}

// The tile of voxel x in row y + z * dimY of the resolve's addressing.
uint photonTileOf(uint x, uint row) {
  return (x >> 3) + (row >> 3) * photonTileColumns();
}

// A flux in fixed point, rounded half up, per channel. Negative and NaN flux
// give 0; flux beyond the 32-bit range saturates. No float-to-uint
// conversion (the CPU device runs it lane by lane, and it is undefined beyond
// the range): a whole number below 2^23 sits in the low mantissa bits of
// itself plus 2^23, one at or above 2^23 is its mantissa shifted left by its
// exponent less 23.
uvec3 photonFixed(vec3 flux) {
  vec3 s = flux * PHOTON_SCALE;
  vec3 r = floor(s + 0.5);
  uvec3 small = floatBitsToUint(r + 8388608.0) - 0x4B000000u;
  uvec3 bits = floatBitsToUint(r);
  // Clamped so that the lanes of the other case shift by a defined amount.
  uvec3 big = ((bits & 0x7FFFFFu) | 0x800000u) << min((bits >> 23u) - 150u, uvec3(31u));
  uvec3 q = mix(small, big, greaterThanEqual(r, vec3(8388608.0)));
  q = mix(q, uvec3(0xFFFFFFFFu), greaterThanEqual(s, vec3(4294967040.0)));
  return mix(uvec3(0u), q, greaterThan(s, vec3(0.0)));
}

// Adds to a deposit counter, saturating at 0xFFFFFFFF instead of wrapping.
// The add that carries the counter past the top pins it there; any add that
// comes between (on the wrapped value) or after (on 0xFFFFFFFF, so it wraps
// and pins again) is overtaken by a pin, so the counter ends at 0xFFFFFFFF
// whatever the order, and below the top it is the plain sum.
void photonAtomicAddSat(uint i, uint add) {
  if (add == 0u) return;
  uint old = atomicAdd(photonBuf[i], add);
  if (old + add < old) atomicExchange(photonBuf[i], 0xFFFFFFFFu);
}

// Deposits flux into the voxel holding posW; nothing outside the grid.
void depositPhoton(vec3 posW, vec3 flux) {
  ivec3 c = cellOf((posW - uGridOrigin) / uVoxelSize);
  if (outsideGrid(c)) return;
  uint row = uint(c.y + c.z * uGridDim.y);
  uint b = 3u * (uint(c.x) + row * uint(uGridDim.x));
  if (b + 2u >= uint(photonBuf.length())) return;
  // Before the deposit, so that a tile holding flux is always marked; the
  // plain read spares the atomic in the tiles already marked.
  uint t = photonTileOf(uint(c.x), row);
  if (t < uint(photonTiles.length()) && (photonTiles[t] & PHOTON_TILE_DEPOSIT) == 0u)
    atomicOr(photonTiles[t], PHOTON_TILE_DEPOSIT);
  uvec3 q = photonFixed(flux);
  photonAtomicAddSat(b, q.r);
  photonAtomicAddSat(b + 1u, q.g);
  photonAtomicAddSat(b + 2u, q.b);
}

// Whether any channel of voxel v's accumulator is other than +0 (a NaN or a
// -0 counts as not zero: the blend could change it).
bool photonAccNonZero(uint v) {
  uint b = 3u * v;
  if (b + 2u >= uint(photonAcc.length())) return false;
  return (floatBitsToUint(photonAcc[b]) | floatBitsToUint(photonAcc[b + 1u]) | floatBitsToUint(photonAcc[b + 2u])) != 0u;
}

// Blends voxel v's deposit of this frame into its accumulated flux, and
// answers photonAccNonZero for the result from the values it wrote rather
// than reading them back.
bool photonAccumulate(uint v, float alpha) {
  uint b = 3u * v;
  if (b + 2u >= uint(photonBuf.length())) return photonAccNonZero(v);
  if (b + 2u >= uint(photonAcc.length())) return false;
  uint bits = 0u;
  for (uint c = 0u; c < 3u; ++c) {
    float blended = mix(photonAcc[b + c], float(photonBuf[b + c]) / PHOTON_SCALE, alpha);
    photonAcc[b + c] = blended;
    bits |= floatBitsToUint(blended);
  }
  return bits != 0u;
}

// A voxel's accumulated flux; 0 outside the grid or beyond the bound buffer.
vec3 photonAccAt(ivec3 c) {
  if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, uGridDim))) return vec3(0.0);
  uint b = 3u * uint(c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y);
  if (b + 2u >= uint(photonAcc.length())) return vec3(0.0);
  return vec3(photonAcc[b], photonAcc[b + 1u], photonAcc[b + 2u]);
}

// Caustic irradiance at posW (a quarter voxel inside a lit surface with
// normal N): a trilinear read over the neighbouring exposed surface cells
// facing the same way, so the deposit does not bleed into cells around a
// corner. Divided by the photons per frame and the voxel face area.
vec3 photonReadE(vec3 posW, vec3 N) {
  // Nothing to read while caustics are off; saves the eight cell lookups. A
  // negative or non-finite strength counts as off rather than darkening the
  // surface or turning it into NaN.
  if (!(uCausticStrength > 0.0) || isinf(uCausticStrength)) return vec3(0.0);
  vec3 g = (posW - uGridOrigin) / uVoxelSize - 0.5;
  vec3 base = floor(g);
  vec3 f = g - base;
  // ivec3(base) without the lane-by-lane conversion.
  ivec3 cell0 = cellOf(g);
  // Deposits gather around the few surfaces the glass focuses light on, so
  // nearly every read finds eight empty cells: their flux is read first, and
  // only a non-zero one pays for the exposure tests (sixteen voxel reads).
  // With all eight zero the sum below is zero, and so is the fall-back cell,
  // which is one of the eight.
  vec3 flux[8];
  bool lit = false;
  for (int o = 0; o < 8; ++o) {
    flux[o] = photonAccAt(cell0 + ivec3(o & 1, (o >> 1) & 1, (o >> 2) & 1));
    lit = lit || any(notEqual(flux[o], vec3(0.0)));
  }
  if (!lit) return vec3(0.0);
  vec3 a = abs(N);
  ivec3 up;
  if (a.x >= a.y && a.x >= a.z) {
    up = ivec3(N.x >= 0.0 ? 1 : -1, 0, 0);
  } else if (a.y >= a.z) {
    up = ivec3(0, N.y >= 0.0 ? 1 : -1, 0);
  } else {
    up = ivec3(0, 0, N.z >= 0.0 ? 1 : -1);
  }
  vec3 eSum = vec3(0.0);
  float wSum = 0.0;
  for (int o = 0; o < 8; ++o) {
    ivec3 d = ivec3(o & 1, (o >> 1) & 1, (o >> 2) & 1);
    ivec3 c = cell0 + d;
    if (voxelAt(c) == 0u || voxelAt(c + up) != 0u) continue;
    vec3 t = mix(1.0 - f, f, vec3(d));
    float w = t.x * t.y * t.z;
    eSum += w * flux[o];
    wSum += w;
  }
  if (wSum <= 0.0) {
    eSum = photonAccAt(cellOf((posW - uGridOrigin) / uVoxelSize));
    wSum = 1.0;
  }
  float dim = float(uPhotonDim);
  return eSum / wSum / (max(dim * dim, 1.0) * uVoxelSize * uVoxelSize) * uCausticStrength;
}
#endif
