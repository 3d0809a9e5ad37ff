
// ---- Workgroup swizzle -----------------------------------------------------
// Remaps workgroups into column tiles ATROUS_TILE groups wide so that
// neighbouring groups touch neighbouring memory. A bijection over the
// dispatch: every pixel is still covered exactly once (the trailing partial
// tile, when the group count is not a multiple of the tile, is walked with its
// own width).

#ifndef ATROUS_TILE
#define ATROUS_TILE 16
#endif

ivec2 swizzledPix() {
  uint gridX = gl_NumWorkGroups.x;
  uint gridY = gl_NumWorkGroups.y;
  uint T = uint(ATROUS_TILE);
  uint perTile = T * gridY;
  uint fullTiles = gridX / T;
  uint inFull = fullTiles * T * gridY;
  uint flatId = gridX * gl_WorkGroupID.y + gl_WorkGroupID.x;
  uint tile = flatId / perTile;
  uint local = flatId % perTile;
  uint lx, ly;
  if (flatId >= inFull) {
    uint lastW = gridX % T;
    if (lastW == 0u) lastW = T;
    ly = local / lastW;
    lx = local % lastW;
  } else {
    ly = local / T;
    lx = local % T;
  }
  uint s = tile * T + ly * gridX + lx;
  uvec2 group = uvec2(s % gridX, s / gridX);
  return ivec2(group * 8u + gl_LocalInvocationID.xy);
}
