
// ---- Voxel access and sampling ---------------------------------------------

// The material handle of a cell; 0 (empty) outside the grid.
uint voxelAt(ivec3 c) {
  if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, uGridDim))) return 0u;
  return voxels[c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y];
}

// The linear index of the cell holding a world point; -1 outside the grid.
int voxelIndex(vec3 posW) {
  ivec3 c = ivec3(floor((posW - uGridOrigin) / uVoxelSize));
  if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, uGridDim))) return -1;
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
