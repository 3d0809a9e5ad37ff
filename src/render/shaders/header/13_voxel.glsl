
// ---- Voxel access and sampling ---------------------------------------------

// The material handle of a cell; 0 (empty) outside the grid.
uint voxelAt(ivec3 c) {
  if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, uGridDim))) return 0u;
  return voxels[c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y];
}

// The cell holding grid point p: ivec3(floor(p)) for |p| < 2^22, and a cell
// outside the grid (on the unsigned compare of outsideGrid) for anything else,
// NaN included. The CPU device converts float to int lane by lane with
// saturation; adding 1.5 * 2^23 instead puts the integer in the mantissa,
// which is one vector add.
ivec3 cellOf(vec3 p) {
  return floatBitsToInt(floor(p) + 12582912.0) - 0x4B400000;
}

// Whether cell c lies outside the grid: one unsigned compare per axis (a
// negative coordinate wraps to a huge one).
bool outsideGrid(ivec3 c) {
  return any(greaterThanEqual(uvec3(c), uvec3(uGridDim)));
}

// The linear index of the cell holding a world point; -1 outside the grid.
int voxelIndex(vec3 posW) {
  ivec3 c = cellOf((posW - uGridOrigin) / uVoxelSize);
  if (outsideGrid(c)) return -1;
  return c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y;
}

// A cosine-weighted direction about n (pdf cos / PI).
vec3 cosineHemisphere(vec3 n, inout uint rng) {
  float u1 = randf(rng);
  float u2 = randf(rng);
  float r = sqrt(u1);
  float phi = 2.0 * PI * u2;
  float z = sqrt(max(0.0, 1.0 - u1));
  vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 t = normalize(cross(up, n));
  vec3 b = cross(n, t);
  return normalize(t * (r * cos(phi)) + b * (r * sin(phi)) + n * z);
}
