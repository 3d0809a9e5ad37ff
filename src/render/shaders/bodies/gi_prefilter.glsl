
// ---- Irradiance-cache prefilter pass ---------------------------------------
// One invocation per surface voxel, every frame: writes the tangent-plane
// blur of each of its six faces (over neighbours exposed the same way) into
// the filtered cache, so shading reads a single voxel instead of blending
// at every pixel. Reads the raw cache this frame's update just wrote.
//
// The six blurs of a voxel test the same few cells for being solid (the two
// faces along an axis share their tangent plane, and the three planes cross
// near the voxel), so the cells are read once into a bit set and the faces
// then test bits; only the face values themselves are read per tap. The sums
// run in the same order as giFilterFace's, so the result is the same to the
// bit. Radii above GI_PF_MAX_R do not fit the bit set and take the per-face
// path.

#define GI_PF_MAX_R 2

// Bit of offset d (each component in [-2, 2]) in the 5 x 5 x 5 box.
uint giPfBit(ivec3 d) {
  return uint((d.z + 2) * 25 + (d.y + 2) * 5 + (d.x + 2));
}

bool giPfSolid(uvec4 solid, ivec3 d) {
  uint k = giPfBit(d);
  return ((solid[k >> 5] >> (k & 31u)) & 1u) != 0u;
}

// The solid cells around c that the six blurs of radius R test: those
// within R of c along both tangent axes of a face and within one along its
// normal. The other bits stay 0; cells outside the grid read as empty. A
// voxel far enough from the grid's sides (nearly all) reads its rows
// without testing each cell against the grid.
uvec4 giPfSolidAround(ivec3 c, uint vidx, int R) {
  uvec4 solid = uvec4(0u);
  bool inside = all(greaterThanEqual(c, ivec3(GI_PF_MAX_R))) && all(lessThan(c, uGridDim - GI_PF_MAX_R));
  int dimX = uGridDim.x;
  int plane = uGridDim.x * uGridDim.y;
  for (int dz = -GI_PF_MAX_R; dz <= GI_PF_MAX_R; ++dz) {
    for (int dy = -GI_PF_MAX_R; dy <= GI_PF_MAX_R; ++dy) {
      // The row's cells along x: within R when the row is within one of c
      // in y or z (it crosses the plane of a face facing y or z), else only
      // within one (the x-facing faces' plane and its neighbours).
      int ay = abs(dy), az = abs(dz);
      if (ay > R || az > R) continue;
      int xr = (ay <= 1 || az <= 1) ? R : 1;
      int row = int(vidx) + dy * dimX + dz * plane;
      uint k0 = giPfBit(ivec3(0, dy, dz));
      for (int dx = -xr; dx <= xr; ++dx) {
        uint m = inside ? voxels[row + dx] : voxelAt(c + ivec3(dx, dy, dz));
        if (m == 0u) continue;
        uint k = uint(int(k0) + dx);
        solid[k >> 5] |= 1u << (k & 31u);
      }
    }
  }
  return solid;
}

// giFilterFace for both faces along `axis` (2 * axis facing +, 2 * axis + 1
// facing -): they walk the same tangent plane.
void giPfFilterAxis(ivec3 c, uint vidx, uint axis, int R, uvec4 solid) {
  ivec3 up = ivec3(0);
  up[axis] = 1;
  ivec3 ta, tb;
  giTangents(up, ta, tb);
  uint fPos = 2u * axis;
  uint fNeg = fPos + 1u;
  vec3 sumPos = vec3(0.0), sumNeg = vec3(0.0);
  float wPos = 0.0, wNeg = 0.0;
  for (int i = -R; i <= R; ++i) {
    for (int j = -R; j <= R; ++j) {
      ivec3 d = i * ta + j * tb;
      if (!giPfSolid(solid, d)) continue;
      float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
      uint idx = giLinear(c + d);
      if (!giPfSolid(solid, d + up)) {
        sumPos += w * giReadFace(idx, fPos);
        wPos += w;
      }
      if (!giPfSolid(solid, d - up)) {
        sumNeg += w * giReadFace(idx, fNeg);
        wNeg += w;
      }
    }
  }
  giWriteFaceF(vidx, fPos, wPos > 0.0 ? sumPos / wPos : giReadFace(vidx, fPos));
  giWriteFaceF(vidx, fNeg, wNeg > 0.0 ? sumNeg / wNeg : giReadFace(vidx, fNeg));
}

void main() {
  uint width = 8u * gl_NumWorkGroups.x;
  uint tid = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * width;
  if (tid >= uGiSurfCount) return;
  uint vidx = giSlots[tid];
  uint plane = uint(uGridDim.x) * uint(uGridDim.y);
  uint cz = vidx / plane;
  uint rem = vidx - cz * plane;
  uint cy = rem / uint(uGridDim.x);
  ivec3 c = ivec3(int(rem - cy * uint(uGridDim.x)), int(cy), int(cz));
  int R = int(uGiReadBlend);
  if (R <= 0 || R > GI_PF_MAX_R) {
    for (uint f = 0u; f < 6u; ++f) giWriteFaceF(vidx, f, giFilterFace(c, vidx, f, R));
    return;
  }
  uvec4 solid = giPfSolidAround(c, vidx, R);
  for (uint axis = 0u; axis < 3u; ++axis) giPfFilterAxis(c, vidx, axis, R, solid);
}
