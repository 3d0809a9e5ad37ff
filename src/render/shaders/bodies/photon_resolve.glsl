
// ---- Photon resolve --------------------------------------------------------
// One invocation per tile of 8 x 8 voxels of the grid addressed as
// dimX x (dimY * dimZ) (see the photon domain). Blends each voxel's deposit of
// this frame into its persistent accumulator, then zeroes the deposits of the
// tile, so the next trace starts from zeros without a clear dispatch of its
// own (on a CPU device every dispatch costs a hand-off to all the worker
// threads, far more than the few tiles a clear writes). Empty voxels are not
// blended; their accumulator is never read. Tiles with neither a deposit nor
// a non-zero accumulator are skipped as a whole: the blend would leave their
// zeros as they are. Visiting tiles rather than voxels keeps the cost of the
// pass with the few tiles that hold light, not with the size of the grid.

// Zeroes voxel v's deposit.
void photonClearDeposit(uint v) {
  uint b = 3u * v;
  if (b + 2u >= uint(photonBuf.length())) return;
  photonBuf[b] = 0u;
  photonBuf[b + 1u] = 0u;
  photonBuf[b + 2u] = 0u;
}

void photonResolveTile(uvec2 tile, uint t) {
  uint state = photonTiles[t];
  if ((state & (PHOTON_TILE_DEPOSIT | PHOTON_TILE_LIVE)) == 0u) return;
  bool deposited = (state & PHOTON_TILE_DEPOSIT) != 0u;
  uint x0 = tile.x * 8u;
  uint x1 = min(x0 + 8u, uint(uGridDim.x));
  uint row0 = tile.y * 8u;
  uint row1 = min(row0 + 8u, uint(uGridDim.y * uGridDim.z));
  bool live = false;
  for (uint row = row0; row < row1; ++row) {
    for (uint x = x0; x < x1; ++x) {
      // Row y + z * dimY of voxel x is linear voxel x + (y + z * dimY) * dimX,
      // inside the grid, so the voxel is read without splitting the row into
      // y and z (divisions the CPU device runs lane by lane).
      uint v = x + row * uint(uGridDim.x);
      // Every voxel of the tile counts, empty ones too: a voxel that turns
      // solid again blends from the accumulator it kept.
      if (voxels[v] != 0u) {
        live = photonAccumulate(v, uPhotonAlpha) || live;
      } else {
        live = live || photonAccNonZero(v);
      }
      // Empty voxels too: a deposit that rounded into one must not carry over.
      if (deposited) photonClearDeposit(v);
    }
  }
  photonTiles[t] = live ? PHOTON_TILE_LIVE : 0u;
}

void main() {
  uvec2 gid = balancedInvocation();
  uint cols = photonTileColumns();
  if (gid.x >= cols || gid.y >= photonTileRows()) return;
  uint t = gid.x + gid.y * cols;
  if (t >= uint(photonTiles.length())) return;
  photonResolveTile(gid, t);
}
