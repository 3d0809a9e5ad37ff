
// ---- Acceleration structure and bricks -----------------------------------------
// One box per occupied 4x4x4 brick in a single-instance top level; the brick
// list maps a box's primitive index to its packed brick bx | by << 10 | bz << 20.

#ifdef D_TLAS
layout(set = 0, binding = 36) uniform accelerationStructureEXT uTlas;

layout(std430, set = 0, binding = 37) buffer Bricks {
  uint brickPacked[];
};
#endif
