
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

// ---- Balanced workgroup order -----------------------------------------------
// A CPU device hands each worker thread one contiguous range of the flat
// workgroup index. Rows of groups differ a lot in cost (sky against ground,
// empty against full voxel slabs), so walking rows in order leaves most threads
// idle while one finishes the dearest band. The rows are cut into 16 bands and
// consecutive positions deal one row from each band in turn, the bands in
// bit-reversed order (0, 8, 4, 12, ...), so even a short range of positions
// samples the whole grid. The rows left over when the count is not a multiple
// of 16 make the first bands one row longer and are dealt last, in plain band
// order. A bijection: every group still runs exactly once and writes the same
// results.

uint balancedRow(uint position, uint rows) {
  const uint bands = 16u;
  uint perBand = rows / bands;
  uint longer = rows % bands;
  uint turn = position % bands;
  uint offset = position / bands;
  uint band = offset < perBand ? bitfieldReverse(turn) >> 28u : turn;
  return band * perBand + min(band, longer) + offset;
}

uvec2 balancedGroup() { return uvec2(gl_WorkGroupID.x, balancedRow(gl_WorkGroupID.y, gl_NumWorkGroups.y)); }

uvec2 balancedInvocation() { return balancedGroup() * 8u + gl_LocalInvocationID.xy; }
