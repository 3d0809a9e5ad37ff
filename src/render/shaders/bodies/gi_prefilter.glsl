// ---- Irradiance-cache prefilter pass ---------------------------------------
// One invocation per slot of the whole surface list, every frame: writes the
// tangent-plane blur of the face (over neighbours exposed the same way) into
// the filtered cache, so shading reads a single voxel instead of blending
// at every pixel. Reads the raw cache this frame's update just wrote.

void main() {
  uint width = 8u * gl_NumWorkGroups.x;
  uvec2 inv = balancedInvocation();
  uint tid = inv.x + inv.y * width;
  if (tid >= 6u * uGiSurfCount) return;
  uint entry = tid / 6u;
  uint face = tid - 6u * entry;
  uint vidx = giSlots[entry];
  uint plane = uint(uGridDim.x) * uint(uGridDim.y);
  uint cz = vidx / plane;
  uint rem = vidx - cz * plane;
  uint cy = rem / uint(uGridDim.x);
  ivec3 c = ivec3(int(rem - cy * uint(uGridDim.x)), int(cy), int(cz));
  giWriteFaceF(vidx, face, giFilterFace(c, vidx, face, int(uGiReadBlend)));
}
