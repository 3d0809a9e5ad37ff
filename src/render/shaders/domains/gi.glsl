
// ---- Irradiance-cache domain -----------------------------------------------

layout(scalar, set = 0, binding = 68) uniform Gi {
  uint uGiRays;
  uint uGiReadBlend;
  uint uGiDbgNoQuick;
  uint uGiDbgNoGlossy;
};

layout(scalar, set = 0, binding = 69) uniform GiUpdate {
  uint uGiCursor;
  float uGiAlpha;
  uint uGiSpp;
  float uGiClamp;
  float uGiClampFloor;
  uint uGiWarmup;
  float uGiAlphaWarm;
  float uGiRearm;
  float uGiRearmDec;
  uint uGiBlend;
  float uGiFloorRel;
};

layout(scalar, set = 0, binding = 70) uniform GiSurf {
  uint uGiSurfCount;
};

// Irradiance-cache reads, also used by the primary pass's glass reflections
// at their secondary vertices.

// Per voxel and face (+X, -X, +Y, -Y, +Z, -Z) two words: half-float red and
// green, then blue and the slot's touch count.
layout(std430, set = 0, binding = 48) buffer GiCache {
  uint giCache[];
};

// The surface list: linear voxel indices of the surface voxels.
layout(std430, set = 0, binding = 49) readonly buffer GiSlots {
  uint giSlots[];
};

#ifdef D_GIF
// The prefiltered cache, same layout.
layout(std430, set = 0, binding = 56) buffer GiCacheFiltered {
  uint giCacheF[];
};
#endif

const vec3 GI_FACE_N[6] = vec3[6](vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0),
                                  vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, -1.0));

// The flat ambient shading uses with the cache off, as a share of the
// albedo: on primary surfaces and at secondary (reflection and refraction)
// vertices. A face the cache holds no estimate for reads the same light, as
// the irradiance albedo / PI turns into it.
const float GI_FLAT_AMBIENT = 0.03;
const float GI_FLAT_AMBIENT_SECONDARY = 0.05;
const vec3 GI_FLAT_IRRADIANCE = vec3(GI_FLAT_AMBIENT * PI);
const vec3 GI_FLAT_IRRADIANCE_SECONDARY = vec3(GI_FLAT_AMBIENT_SECONDARY * PI);

// Whether a face's second word (blue and touch count) belongs to a written
// slot. Creation and the scene synchronisation zero a slot's words; every
// write leaves the word non-zero (a count of 0 is stored as -0, the same
// number), so "no estimate yet" is told apart from a slot that is dark.
bool giWritten(uint word1) {
  return word1 != 0u;
}

// Blue and touch count as the second word of a written slot.
uint giPackBlueCount(float b, float n) {
  uint w = packHalf2x16(vec2(b, n));
  return (w >> 16) == 0u ? w | 0x80000000u : w;
}

// A face's irradiance from its two words (red and green; blue and count).
vec3 giUnpackFace(uint w0, uint w1) {
  return vec3(unpackHalf2x16(w0), unpackHalf2x16(w1).x);
}

vec3 giReadFace(uint vidx, uint f) {
  uint b = 12u * vidx + 2u * f;
  return giUnpackFace(giCache[b], giCache[b + 1u]);
}

// Whether face f of cell c looks into an empty cell: a slot the sweep
// updates.
bool giFaceOpen(ivec3 c, uint f) {
  return voxelAt(c + ivec3(GI_FACE_N[f])) == 0u;
}

// How a read treats a face without an estimate: it takes the face's 0
// (GI_AWAIT_NEVER), or reads the fallback while the face is open
// (GI_AWAIT_OPEN) or in any case (GI_AWAIT_ALWAYS: the face a shading point
// looks through, which it always faces even where its normal comes out
// wrong along a voxel edge). A buried face never gets an estimate.
#define GI_AWAIT_NEVER 0
#define GI_AWAIT_OPEN 1
#define GI_AWAIT_ALWAYS 2

void giWriteFace(uint vidx, uint f, vec3 v) {
  uint b = 12u * vidx + 2u * f;
  giCache[b] = packHalf2x16(v.rg);
  giCache[b + 1u] = giPackBlueCount(v.b, 0.0);
}

#ifdef D_GIF
// Stores v with touch count 0, or clears the face when no tap held an
// estimate, so the read falls back as it would on the raw cache.
void giWriteFaceF(uint vidx, uint f, vec3 v, bool written) {
  uint b = 12u * vidx + 2u * f;
  giCacheF[b] = written ? packHalf2x16(v.rg) : 0u;
  giCacheF[b + 1u] = written ? giPackBlueCount(v.b, 0.0) : 0u;
}
#endif

uint giLinear(ivec3 c) {
  return uint(c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y);
}

// Tangent axes of a face whose normal is along `up`.
void giTangents(ivec3 up, out ivec3 ta, out ivec3 tb) {
  ta = up.x != 0 ? ivec3(0, 1, 0) : ivec3(1, 0, 0);
  tb = up.z != 0 ? ivec3(0, 1, 0) : ivec3(0, 0, 1);
}

// The dominant axis of N, with N's sign on it.
ivec3 giUpAxis(vec3 N) {
  vec3 an = abs(N);
  if (an.x >= an.y && an.x >= an.z) return ivec3(N.x >= 0.0 ? 1 : -1, 0, 0);
  if (an.y >= an.z) return ivec3(0, N.y >= 0.0 ? 1 : -1, 0);
  return ivec3(0, 0, N.z >= 0.0 ? 1 : -1);
}

// A solid voxel whose face along `up` is open: a surface voxel whose slot on
// that face the update sweeps.
bool giExposed(ivec3 c, ivec3 up) {
  return voxelAt(c) != 0u && voxelAt(c + up) == 0u;
}

// The face along N's dominant axis.
uint giOwnFace(vec3 N) {
  ivec3 up = giUpAxis(N);
  return up.x != 0 ? (up.x > 0 ? 0u : 1u) : up.y != 0 ? (up.y > 0 ? 2u : 3u) : (up.z > 0 ? 4u : 5u);
}

// How close to a cell boundary, in voxels, a hit point counts as lying on it.
#define GI_EDGE_EPS 1e-3

// The voxel whose ambient cube a read at surface point P with normal N uses:
// the one a quarter voxel into the surface, so only the surface voxel's own
// cube is read. A hit on a voxel edge or corner lies on the boundary of two
// or four cells across the surface, and rounding puts it in either; the
// floor may then be a neighbour that is empty or buried under the face. The
// voxel hit is solid with its face open, so among the cells the point
// touches the first such one is taken (the floor when it qualifies, which
// keeps every unambiguous read as it was).
ivec3 giReadCell(vec3 P, vec3 N) {
  vec3 g = (P - N * (0.25 * uVoxelSize) - uGridOrigin) / uVoxelSize;
  ivec3 c = cellOf(g);
  ivec3 up = giUpAxis(N);
  // The update writes only open faces (and a scene change clears the slots
  // it buries), so a written face along N is a surface voxel facing N: one
  // load instead of two voxel reads, for nearly every read.
  if (!outsideGrid(c) && giWritten(giCache[12u * giLinear(c) + 2u * giOwnFace(N) + 1u])) return c;
  if (giExposed(c, up)) return c;
  ivec3 ta, tb;
  giTangents(up, ta, tb);
  vec3 f = g - floor(g);
  // Per tangent axis, the neighbour across a boundary the point lies on.
  float fa = dot(f, vec3(ta)), fb = dot(f, vec3(tb));
  int da = fa < GI_EDGE_EPS ? -1 : (fa > 1.0 - GI_EDGE_EPS ? 1 : 0);
  int db = fb < GI_EDGE_EPS ? -1 : (fb > 1.0 - GI_EDGE_EPS ? 1 : 0);
  if (da != 0 && giExposed(c + da * ta, up)) return c + da * ta;
  if (db != 0 && giExposed(c + db * tb, up)) return c + db * tb;
  if (da != 0 && db != 0 && giExposed(c + da * ta + db * tb, up)) return c + da * ta + db * tb;
  return c;
}

// The three faces of the ambient cube facing N.
uvec3 giCubeFaces(vec3 N) {
  return uvec3(N.x >= 0.0 ? 0u : 1u, N.y >= 0.0 ? 2u : 3u, N.z >= 0.0 ? 4u : 5u);
}

// Whether face f of cell c, second word w1, holds no estimate that a read
// waiting as `await` says waits for.
bool giAwaited(ivec3 c, uint f, uint w1, int await) {
  return !giWritten(w1) && await != GI_AWAIT_NEVER && (await == GI_AWAIT_ALWAYS || giFaceOpen(c, f));
}

// Face f of cell c (linear index vidx) from the raw cache, or from the
// filtered one when `filtered` (with D_GIF only). A face without an estimate
// that the read waits for (`await`) reads `fallback`.
vec3 giReadFaceOr(ivec3 c, uint vidx, uint f, int await, vec3 fallback, bool filtered) {
  uint b = 12u * vidx + 2u * f;
#ifdef D_GIF
  uint w1 = filtered ? giCacheF[b + 1u] : giCache[b + 1u];
#else
  uint w1 = giCache[b + 1u];
#endif
  if (giAwaited(c, f, w1, await)) return fallback;
#ifdef D_GIF
  uint w0 = filtered ? giCacheF[b] : giCache[b];
#else
  uint w0 = giCache[b];
#endif
  return giUnpackFace(w0, w1);
}

// The ambient cube of a voxel facing N, faces weighted by N * N (a face of
// weight 0 is not read); the face along N's dominant axis waits as
// `ownAwait` says, the others as `otherAwait`.
vec3 giCube(ivec3 c, vec3 N, vec3 fallback, bool filtered, int ownAwait, int otherAwait) {
  vec3 w = N * N;
  uvec3 f = giCubeFaces(N);
  uint own = giOwnFace(N);
  uint vidx = giLinear(c);
  vec3 e = vec3(0.0);
  if (w.x > 0.0) e += w.x * giReadFaceOr(c, vidx, f.x, f.x == own ? ownAwait : otherAwait, fallback, filtered);
  if (w.y > 0.0) e += w.y * giReadFaceOr(c, vidx, f.y, f.y == own ? ownAwait : otherAwait, fallback, filtered);
  if (w.z > 0.0) e += w.z * giReadFaceOr(c, vidx, f.z, f.z == own ? ownAwait : otherAwait, fallback, filtered);
  return e;
}

#ifdef D_GIF
// The tent-weighted mean of face `face` over the exposed voxels facing the
// same way in the face's tangent plane; `written` is false when none of
// them holds an estimate yet (those that do not are left out of the mean).
vec3 giFilterFace(ivec3 c, uint vidx, uint face, int R, out bool written) {
  written = giWritten(giCache[12u * vidx + 2u * face + 1u]);
  if (R <= 0) return giReadFace(vidx, face);
  ivec3 up = ivec3(GI_FACE_N[face]);
  ivec3 ta, tb;
  giTangents(up, ta, tb);
  vec3 sum = vec3(0.0);
  float wsum = 0.0;
  for (int i = -R; i <= R; ++i) {
    for (int j = -R; j <= R; ++j) {
      ivec3 cc = c + i * ta + j * tb;
      if (voxelAt(cc) == 0u || voxelAt(cc + up) != 0u) continue;
      uint tap = giLinear(cc);
      if (!giWritten(giCache[12u * tap + 2u * face + 1u])) continue;
      float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
      sum += w * giReadFace(tap, face);
      wsum += w;
    }
  }
  if (wsum > 0.0) written = true;
  return wsum > 0.0 ? sum / wsum : giReadFace(vidx, face);
}
#endif

// Irradiance at surface point P with normal N from the cache (the filtered
// one when `filtered`), optionally blended over the tangent plane; 0 while
// the cache is off. A face that holds no estimate yet (never touched, or
// cleared by a scene change) reads `fallback`; in the
// blend it is left out, and reads `fallback` only when no voxel of the
// blend holds one.
vec3 giReadAt(vec3 P, vec3 N, uint blendR, vec3 fallback, bool filtered) {
  if (uGiRays == 0u) return vec3(0.0);
  ivec3 c0 = giReadCell(P, N);
  if (outsideGrid(c0)) return vec3(0.0);
  if (blendR > 0u && !filtered) {
    ivec3 up = giUpAxis(N);
    ivec3 ta, tb;
    giTangents(up, ta, tb);
    uvec3 faces = giCubeFaces(N);
    uint own = giOwnFace(N);
    int R = int(blendR);
    // Per cube face: the weighted sum and the weight of the taps with an estimate.
    vec3 sum[3] = vec3[3](vec3(0.0), vec3(0.0), vec3(0.0));
    vec3 wsum = vec3(0.0);
    bool admitted = false;
    for (int i = -R; i <= R; ++i) {
      for (int j = -R; j <= R; ++j) {
        ivec3 c = c0 + i * ta + j * tb;
        if (!giExposed(c, up)) continue;
        admitted = true;
        float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
        uint tap = giLinear(c);
        for (int k = 0; k < 3; ++k) {
          uint b = 12u * tap + 2u * faces[k];
          uint w1 = giCache[b + 1u];
          if (giAwaited(c, faces[k], w1, faces[k] == own ? GI_AWAIT_ALWAYS : GI_AWAIT_OPEN)) continue;
          sum[k] += w * giUnpackFace(giCache[b], w1);
          wsum[k] += w;
        }
      }
    }
    if (admitted) {
      vec3 wn = N * N;
      uint vidx = giLinear(c0);
      vec3 e = vec3(0.0);
      for (int k = 0; k < 3; ++k) {
        if (wn[k] <= 0.0) continue;
        vec3 face = wsum[k] > 0.0 ? sum[k] / wsum[k]
                                  : giReadFaceOr(c0, vidx, faces[k], faces[k] == own ? GI_AWAIT_ALWAYS : GI_AWAIT_OPEN,
                                                 fallback, false);
        e += wn[k] * face;
      }
      return e;
    }
  }
  return giCube(c0, N, fallback, filtered, GI_AWAIT_ALWAYS, GI_AWAIT_OPEN);
}

vec3 giCacheIrradianceR(vec3 P, vec3 N, uint blendR, vec3 fallback) {
  return giReadAt(P, N, blendR, fallback, false);
}

vec3 giCacheIrradiance(vec3 P, vec3 N) {
  return giCacheIrradianceR(P, N, 0u, vec3(0.0));
}

// The one cache read shading uses for a surface's diffuse light (on
// surfaces and at secondary vertices); `fallback` is the caller's flat
// ambient irradiance. With the prefilter it reads one voxel of the filtered
// cache.
vec3 giCacheIrradianceShade(vec3 P, vec3 N, vec3 fallback) {
#ifdef D_GIF
  return giReadAt(P, N, 0u, fallback, true);
#else
  return giReadAt(P, N, uGiReadBlend, fallback, false);
#endif
}

// The cache read along a glossy reflection direction R from surface point P
// with normal N: the ambient cube of the surface voxel (picked as for N, so
// a point on a voxel edge reads the voxel hit) facing R, every face as it
// is stored. `known` is whether that voxel holds an estimate for its face
// along N; where it does not (voxels the sweep never visits, such as moving
// objects, and slots just cleared) the caller traces instead.
vec3 giCacheReflectionShade(vec3 P, vec3 N, vec3 R, out bool known) {
  known = false;
  if (uGiRays == 0u) return vec3(0.0);
  ivec3 c = giReadCell(P, N);
  if (outsideGrid(c)) return vec3(0.0);
  known = giWritten(giCache[12u * giLinear(c) + 2u * giOwnFace(N) + 1u]);
#ifdef D_GIF
  return giCube(c, R, vec3(0.0), true, GI_AWAIT_NEVER, GI_AWAIT_NEVER);
#else
  return giCube(c, R, vec3(0.0), false, GI_AWAIT_NEVER, GI_AWAIT_NEVER);
#endif
}
