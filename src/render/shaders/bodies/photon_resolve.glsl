
// ---- Photon resolve --------------------------------------------------------
// One invocation per voxel, the grid addressed as dimX x (dimY * dimZ):
// blends this frame's deposit into the persistent accumulator. Empty voxels
// are skipped; their accumulator is never read.

void main() {
  uvec2 gid = balancedInvocation();
  if (gid.x >= uint(uGridDim.x) || gid.y >= uint(uGridDim.y * uGridDim.z)) return;
  ivec3 c = ivec3(int(gid.x), int(gid.y) % uGridDim.y, int(gid.y) / uGridDim.y);
  if (voxelAt(c) == 0u) return;
  photonAccumulate(gid.x + gid.y * uint(uGridDim.x), uPhotonAlpha);
}
