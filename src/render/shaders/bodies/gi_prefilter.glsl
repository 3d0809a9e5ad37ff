
// ---- Irradiance-cache prefilter pass ---------------------------------------
// One invocation per surface voxel of a run of the surface list starting at
// entry uStep: writes the tangent-plane blur of each of its six faces (over
// neighbours exposed the same way) into the filtered cache, so shading reads
// a single voxel instead of blending at every pixel. Reads the raw cache
// this frame's update just wrote. The host dispatches only the runs whose
// blur can have changed; the grid may hold a few invocations past the run,
// which blur the next entries again and so write what those already hold.
//
// The six blurs of a voxel test the same few cells for being solid (the two
// faces along an axis share their tangent plane, and the three planes cross
// near the voxel), so the cells are read once, from a packed copy of the
// grid's solid cells, into one bit mask per plane and its two neighbours; the taps then test bits, and only the face values
// themselves are read per tap. The sums run in the same order as
// giFilterFace's, so the result is the same to the bit. Radii above
// GI_PF_MAX_R do not fit the masks and take the per-face path.

#define GI_PF_MAX_R 2

// The caches seen a face (raw) and an axis's two faces (filtered) at a
// time: the CPU device gathers and scatters lane by lane, so one wide access
// per face or axis is cheaper than one per word.
layout(std430, set = 0, binding = 48) readonly buffer GiCachePairs {
  uvec2 giCachePairs[];
};

// A face of the raw cache in one load (giReadFace's two words), and
// whether the slot holds an estimate.
vec3 giPfReadFace(uint vidx, uint f, out bool written) {
  uvec2 w = giCachePairs[6u * vidx + f];
  written = giWritten(w.y);
  return vec3(unpackHalf2x16(w.x), unpackHalf2x16(w.y).x);
}

layout(std430, set = 0, binding = 56) buffer GiCacheFilteredQuads {
  uvec4 giCacheFQuads[];
};

// Per axis, which cells of the tangent plane through the voxel are solid
// (centre), and which of the cells next to them along the axis are (pos
// for +axis, neg for -axis); bit (i + R) * (2R + 1) + (j + R) for tap (i, j),
// as giFilterFace walks them.
struct GiPfPlanes {
  uvec3 centre;
  uvec3 pos;
  uvec3 neg;
};

// The grid's solid cells as bits: rows along x, padded by two empty cells
// on every side; word k of a row holds padded cells 28k .. 28k + 31, so the
// five cells around any grid cell lie in one word (the host's
// gi_solid_bits). No read needs a bounds test.
layout(std430, set = 0, binding = 73) readonly buffer GiSolidBits {
  uint giSolid[];
};

#define GI_SOLID_PAD 2
#define GI_SOLID_STRIDE 28u

// Bit i of `bits` (i <= 2R) moved to bit i * (2R + 1): a row of cells along
// the first tap axis laid out as the taps' bits.
uint giPfSpread(uint bits, int R) {
  uint spread = 0u;
  for (int i = 0; i <= 2 * R; ++i) spread |= ((bits >> uint(i)) & 1u) << uint(i * (2 * R + 1));
  return spread;
}

// Reads every cell the six blurs of radius R test once: those within R of
// c along both tangent axes of a face and within one along its normal, a
// word per row of cells along x. Cells outside the grid read as empty.
GiPfPlanes giPfPlanes(ivec3 c, int R) {
  GiPfPlanes p;
  p.centre = p.pos = p.neg = uvec3(0u);
  uint n = uint(2 * R + 1);
  uint wordsPerRow = (uint(uGridDim.x) + GI_SOLID_STRIDE - 1u) / GI_SOLID_STRIDE;
  uint rowsY = uint(uGridDim.y) + uint(2 * GI_SOLID_PAD);
  uint k = uint(c.x) / GI_SOLID_STRIDE;
  // Bit 0 of a shifted word is cell c.x - R.
  uint shift = uint(c.x) - GI_SOLID_STRIDE * k + uint(GI_SOLID_PAD - R);
  uint base = uint(c.y + GI_SOLID_PAD) + uint(c.z + GI_SOLID_PAD) * rowsY;
  uint window = (1u << n) - 1u;
  for (int dz = -R; dz <= R; ++dz) {
    for (int dy = -R; dy <= R; ++dy) {
      uint row = base + uint(dz) * rowsY + uint(dy);
      // Bit dx + R: cell c + (dx, dy, dz) is solid.
      uint bits = (giSolid[row * wordsPerRow + k] >> shift) & window;
      // Axis x: taps (i, j) = (dy, dz), the cells at dx = 0 and either side.
      uint t = uint((dy + R)) * n + uint(dz + R);
      p.centre.x |= ((bits >> uint(R)) & 1u) << t;
      p.pos.x |= ((bits >> uint(R + 1)) & 1u) << t;
      p.neg.x |= ((bits >> uint(R - 1)) & 1u) << t;
      // Axis y: taps (dx, dz); axis z: taps (dx, dy).
      if (abs(dy) <= 1) {
        uint s = giPfSpread(bits, R) << uint(dz + R);
        if (dy < 0) p.neg.y |= s;
        else if (dy == 0) p.centre.y |= s;
        else p.pos.y |= s;
      }
      if (abs(dz) <= 1) {
        uint s = giPfSpread(bits, R) << uint(dy + R);
        if (dz < 0) p.neg.z |= s;
        else if (dz == 0) p.centre.z |= s;
        else p.pos.z |= s;
      }
    }
  }
  return p;
}

// giFilterFace for both faces along `axis` (2 * axis facing +, 2 * axis + 1
// facing -): they walk the same tangent plane.
void giPfFilterAxis(ivec3 c, uint vidx, uint axis, int R, GiPfPlanes p) {
  ivec3 up = ivec3(0);
  up[axis] = 1;
  ivec3 ta, tb;
  giTangents(up, ta, tb);
  uint fPos = 2u * axis;
  uint fNeg = fPos + 1u;
  uint openPos = p.centre[axis] & ~p.pos[axis];
  uint openNeg = p.centre[axis] & ~p.neg[axis];
  uint open = openPos | openNeg;
  vec3 sumPos = vec3(0.0), sumNeg = vec3(0.0);
  float wPos = 0.0, wNeg = 0.0;
  // Only the open taps, in the order giFilterFace walks them: a CPU device
  // runs a skipped tap's code with its lanes masked off, loads included.
  uint n = uint(2 * R + 1);
  uint rest = open;
  while (rest != 0u) {
    uint t = uint(findLSB(rest));
    rest &= rest - 1u;
    uint row = t / n;
    int i = int(row) - R;
    int j = int(t - row * n) - R;
    float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
    uint idx = giLinear(c + i * ta + j * tb);
    bool written;
    // A tap without an estimate yet is left out, as in giFilterFace.
    if (((openPos >> t) & 1u) != 0u) {
      vec3 v = giPfReadFace(idx, fPos, written);
      if (written) {
        sumPos += w * v;
        wPos += w;
      }
    }
    if (((openNeg >> t) & 1u) != 0u) {
      vec3 v = giPfReadFace(idx, fNeg, written);
      if (written) {
        sumNeg += w * v;
        wNeg += w;
      }
    }
  }
  bool writtenPos, writtenNeg;
  vec3 vPos = giPfReadFace(vidx, fPos, writtenPos);
  vec3 vNeg = giPfReadFace(vidx, fNeg, writtenNeg);
  if (wPos > 0.0) {
    vPos = sumPos / wPos;
    writtenPos = true;
  }
  if (wNeg > 0.0) {
    vNeg = sumNeg / wNeg;
    writtenNeg = true;
  }
  // The axis's two faces are four consecutive words, 16-byte aligned: one
  // store instead of four (giWriteFaceF's words, touch counts 0).
  giCacheFQuads[3u * vidx + axis] =
      uvec4(writtenPos ? packHalf2x16(vPos.rg) : 0u, writtenPos ? giPackBlueCount(vPos.b, 0.0) : 0u,
            writtenNeg ? packHalf2x16(vNeg.rg) : 0u, writtenNeg ? giPackBlueCount(vNeg.b, 0.0) : 0u);
}

void giPfFilterAll(ivec3 c, uint vidx, int R) {
  GiPfPlanes p = giPfPlanes(c, R);
  giPfFilterAxis(c, vidx, 0u, R, p);
  giPfFilterAxis(c, vidx, 1u, R, p);
  giPfFilterAxis(c, vidx, 2u, R, p);
}

void main() {
  uint width = 8u * gl_NumWorkGroups.x;
  uvec2 inv = balancedInvocation();
  uint tid = inv.x + inv.y * width;
  uint first = uint(uStep);
  if (tid >= uGiSurfCount - first) return;
  uint vidx = giSlots[first + tid];
  uint plane = uint(uGridDim.x) * uint(uGridDim.y);
  uint cz = vidx / plane;
  uint rem = vidx - cz * plane;
  uint cy = rem / uint(uGridDim.x);
  ivec3 c = ivec3(int(rem - cy * uint(uGridDim.x)), int(cy), int(cz));
  int R = int(uGiReadBlend);
  if (R <= 0 || R > GI_PF_MAX_R) {
    for (uint f = 0u; f < 6u; ++f) {
      bool written;
      vec3 v = giFilterFace(c, vidx, f, R, written);
      giWriteFaceF(vidx, f, v, written);
    }
    return;
  }
  // A literal radius lets the compiler unroll the loops and fold the bits.
  if (R == 1) {
    giPfFilterAll(c, vidx, 1);
  } else {
    giPfFilterAll(c, vidx, 2);
  }
}
