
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

vec3 giReadFace(uint vidx, uint f) {
  uint b = 12u * vidx + 2u * f;
  vec2 rg = unpackHalf2x16(giCache[b]);
  vec2 bn = unpackHalf2x16(giCache[b + 1u]);
  return vec3(rg, bn.x);
}

void giWriteFace(uint vidx, uint f, vec3 v) {
  uint b = 12u * vidx + 2u * f;
  giCache[b] = packHalf2x16(v.rg);
  giCache[b + 1u] = packHalf2x16(vec2(v.b, 0.0));
}

#ifdef D_GIF
vec3 giReadFaceF(uint vidx, uint f) {
  uint b = 12u * vidx + 2u * f;
  vec2 rg = unpackHalf2x16(giCacheF[b]);
  vec2 bn = unpackHalf2x16(giCacheF[b + 1u]);
  return vec3(rg, bn.x);
}

void giWriteFaceF(uint vidx, uint f, vec3 v) {
  uint b = 12u * vidx + 2u * f;
  giCacheF[b] = packHalf2x16(v.rg);
  giCacheF[b + 1u] = packHalf2x16(vec2(v.b, 0.0));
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

// The three faces of the ambient cube facing N, weighted by N * N.
vec3 giCubeRaw(uint vidx, vec3 N) {
  vec3 w = N * N;
  uint fx = N.x >= 0.0 ? 0u : 1u;
  uint fy = N.y >= 0.0 ? 2u : 3u;
  uint fz = N.z >= 0.0 ? 4u : 5u;
  return w.x * giReadFace(vidx, fx) + w.y * giReadFace(vidx, fy) + w.z * giReadFace(vidx, fz);
}

#ifdef D_GIF
vec3 giCubeFiltered(uint vidx, vec3 N) {
  vec3 w = N * N;
  uint fx = N.x >= 0.0 ? 0u : 1u;
  uint fy = N.y >= 0.0 ? 2u : 3u;
  uint fz = N.z >= 0.0 ? 4u : 5u;
  return w.x * giReadFaceF(vidx, fx) + w.y * giReadFaceF(vidx, fy) + w.z * giReadFaceF(vidx, fz);
}

// The tent-weighted mean of face `face` over the exposed voxels facing the
// same way in the face's tangent plane.
vec3 giFilterFace(ivec3 c, uint vidx, uint face, int R) {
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
      float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
      sum += w * giReadFace(giLinear(cc), face);
      wsum += w;
    }
  }
  return wsum > 0.0 ? sum / wsum : giReadFace(vidx, face);
}
#endif

// Irradiance at surface point P with normal N from the cache, optionally
// blended over the tangent plane; 0 while the cache is off.
vec3 giCacheIrradianceR(vec3 P, vec3 N, uint blendR) {
  if (uGiRays == 0u) return vec3(0.0);
  // A quarter voxel into the surface: only the surface voxel's own cube.
  vec3 sp = P - N * (0.25 * uVoxelSize);
  if (blendR > 0u) {
    vec3 an = abs(N);
    ivec3 up;
    if (an.x >= an.y && an.x >= an.z) {
      up = ivec3(N.x >= 0.0 ? 1 : -1, 0, 0);
    } else if (an.y >= an.z) {
      up = ivec3(0, N.y >= 0.0 ? 1 : -1, 0);
    } else {
      up = ivec3(0, 0, N.z >= 0.0 ? 1 : -1);
    }
    ivec3 ta, tb;
    giTangents(up, ta, tb);
    ivec3 c0 = ivec3(floor((sp - uGridOrigin) / uVoxelSize));
    int R = int(blendR);
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int i = -R; i <= R; ++i) {
      for (int j = -R; j <= R; ++j) {
        ivec3 c = c0 + i * ta + j * tb;
        if (voxelAt(c) == 0u || voxelAt(c + up) != 0u) continue;
        float w = float((R + 1 - abs(i)) * (R + 1 - abs(j)));
        sum += w * giCubeRaw(giLinear(c), N);
        wsum += w;
      }
    }
    if (wsum > 0.0) return sum / wsum;
  }
  int vidx = voxelIndex(sp);
  if (vidx < 0) return vec3(0.0);
  return giCubeRaw(uint(vidx), N);
}

vec3 giCacheIrradiance(vec3 P, vec3 N) {
  return giCacheIrradianceR(P, N, 0u);
}

// The one cache read shading uses (diffuse term, secondary vertices, glossy
// reflections).
vec3 giCacheIrradianceShade(vec3 P, vec3 N) {
#ifdef D_GIF
  if (uGiRays == 0u) return vec3(0.0);
  int vidx = voxelIndex(P - N * (0.25 * uVoxelSize));
  if (vidx < 0) return vec3(0.0);
  return giCubeFiltered(uint(vidx), N);
#else
  return giCacheIrradianceR(P, N, uGiReadBlend);
#endif
}
