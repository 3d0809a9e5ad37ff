
// ---- Photon resolve --------------------------------------------------------
// One invocation per tile of 8 x 8 voxels of the grid addressed as
// dimX x (dimY * dimZ) (see the photon domain). Two steps of the photon frame
// share this body:
// - the clear (uStep PHOTON_STEP_CLEAR, before the trace) zeroes the deposits
//   of the tiles the last trace touched, instead of the whole deposit buffer;
// - the blend (uStep 0, after the trace) blends each voxel's deposit of this
//   frame into its persistent accumulator. Empty voxels are skipped; their
//   accumulator is never read. Tiles with neither a deposit nor a non-zero
//   accumulator are skipped as a whole: the blend would leave their zeros as
//   they are. Visiting tiles rather than voxels keeps the cost of the pass
//   with the few tiles that hold light, not with the size of the grid.

// The voxels of a tile: x in [x0, x1), rows in [row0, row1).
void photonTileBounds(uvec2 tile, out uint x0, out uint x1, out uint row0, out uint row1) {
  x0 = tile.x * 8u;
  x1 = min(x0 + 8u, uint(uGridDim.x));
  row0 = tile.y * 8u;
  row1 = min(row0 + 8u, uint(uGridDim.y * uGridDim.z));
}

void photonClearTile(uvec2 tile, uint t) {
  uint state = photonTiles[t];
  if ((state & PHOTON_TILE_DEPOSIT) == 0u) return;
  uint x0, x1, row0, row1;
  photonTileBounds(tile, x0, x1, row0, row1);
  uint n = uint(photonBuf.length());
  for (uint row = row0; row < row1; ++row) {
    uint b = 3u * (x0 + row * uint(uGridDim.x));
    uint e = min(3u * (x1 + row * uint(uGridDim.x)), n);
    for (uint i = b; i < e; ++i) photonBuf[i] = 0u;
  }
  photonTiles[t] = state & ~PHOTON_TILE_DEPOSIT;
}

void photonResolveTile(uvec2 tile, uint t) {
  uint state = photonTiles[t];
  if ((state & (PHOTON_TILE_DEPOSIT | PHOTON_TILE_LIVE)) == 0u) return;
  uint x0, x1, row0, row1;
  photonTileBounds(tile, x0, x1, row0, row1);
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
    }
  }
  // The deposit bit stays for the next clear.
  photonTiles[t] = (state & PHOTON_TILE_DEPOSIT) | (live ? PHOTON_TILE_LIVE : 0u);
}

void main() {
  uvec2 gid = balancedInvocation();
  uint cols = photonTileColumns();
  if (gid.x >= cols || gid.y >= photonTileRows()) return;
  uint t = gid.x + gid.y * cols;
  if (t >= uint(photonTiles.length())) return;
  if (uStep == PHOTON_STEP_CLEAR) {
    photonClearTile(gid, t);
  } else {
    photonResolveTile(gid, t);
  }
}
