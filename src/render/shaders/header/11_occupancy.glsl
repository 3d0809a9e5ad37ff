
// ---- Occupancy pyramid -----------------------------------------------------
// One uint per 4^3, 16^3 and 64^3 voxel block, 0 when the whole block is
// empty. Glass counts as occupied, so glass-only blocks are stepped voxel by
// voxel. Level dimensions are (d + 3) >> 2 of the level below.

layout(std430, set = 0, binding = 23) buffer OccL1 {
  uint occ1[];
};

layout(std430, set = 0, binding = 24) buffer OccL2 {
  uint occ2[];
};

layout(std430, set = 0, binding = 25) buffer OccL3 {
  uint occ3[];
};

// One uint per 4^3 block: the edge in voxels (1, 4, 16 or 64) of the coarsest
// empty block of the pyramid holding it, 1 when the block is occupied. Derived
// from the three levels above and kept current with them, so the march pays
// one read per block it enters instead of up to three dependent ones.
layout(std430, set = 0, binding = 75) buffer LeapSize {
  uint leapSize[];
};

bool occInside(ivec3 c, ivec3 d) {
  return all(greaterThanEqual(c, ivec3(0))) && all(lessThan(c, d));
}

uint occAt1(ivec3 c, ivec3 d) {
  return occInside(c, d) ? occ1[c.x + c.y * d.x + c.z * d.x * d.y] : 0u;
}

uint occAt2(ivec3 c, ivec3 d) {
  return occInside(c, d) ? occ2[c.x + c.y * d.x + c.z * d.x * d.y] : 0u;
}

uint occAt3(ivec3 c, ivec3 d) {
  return occInside(c, d) ? occ3[c.x + c.y * d.x + c.z * d.x * d.y] : 0u;
}
