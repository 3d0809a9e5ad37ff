
// ---- Photon domain ---------------------------------------------------------

#ifdef D_PHOTON
layout(scalar, set = 0, binding = 64) uniform Photon {
  int uPhotonDim;
  float uCausticStrength;
  vec4 uCausticAim;
};
#endif

#ifdef D_PHOTON
// Accumulated caustic flux per voxel, r, g, b (unscaled), voxels in linear
// grid order. Camera-independent, so it needs no reprojection.
layout(std430, set = 0, binding = 34) buffer PhotonAcc {
  float photonAcc[];
};

// A voxel's accumulated flux; 0 outside the grid or beyond the bound buffer.
vec3 photonAccAt(ivec3 c) {
  if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, uGridDim))) return vec3(0.0);
  uint b = 3u * uint(c.x + c.y * uGridDim.x + c.z * uGridDim.x * uGridDim.y);
  if (b + 2u >= uint(photonAcc.length())) return vec3(0.0);
  return vec3(photonAcc[b], photonAcc[b + 1u], photonAcc[b + 2u]);
}

// Caustic irradiance at posW (a quarter voxel inside a lit surface with
// normal N): a trilinear read over the neighbouring exposed surface cells
// facing the same way, so the deposit does not bleed into cells around a
// corner. Divided by the photons per frame and the voxel face area.
vec3 photonReadE(vec3 posW, vec3 N) {
  // Nothing to read while caustics are off; saves the eight cell lookups.
  if (uCausticStrength == 0.0) return vec3(0.0);
  vec3 a = abs(N);
  ivec3 up;
  if (a.x >= a.y && a.x >= a.z) {
    up = ivec3(N.x >= 0.0 ? 1 : -1, 0, 0);
  } else if (a.y >= a.z) {
    up = ivec3(0, N.y >= 0.0 ? 1 : -1, 0);
  } else {
    up = ivec3(0, 0, N.z >= 0.0 ? 1 : -1);
  }
  vec3 g = (posW - uGridOrigin) / uVoxelSize - 0.5;
  vec3 base = floor(g);
  vec3 f = g - base;
  vec3 eSum = vec3(0.0);
  float wSum = 0.0;
  for (int o = 0; o < 8; ++o) {
    ivec3 d = ivec3(o & 1, (o >> 1) & 1, (o >> 2) & 1);
    ivec3 c = ivec3(base) + d;
    if (voxelAt(c) == 0u || voxelAt(c + up) != 0u) continue;
    vec3 t = mix(1.0 - f, f, vec3(d));
    float w = t.x * t.y * t.z;
    eSum += w * photonAccAt(c);
    wSum += w;
  }
  if (wSum <= 0.0) {
    eSum = photonAccAt(ivec3(floor((posW - uGridOrigin) / uVoxelSize)));
    wSum = 1.0;
  }
  float dim = float(uPhotonDim);
  return eSum / wSum / (max(dim * dim, 1.0) * uVoxelSize * uVoxelSize) * uCausticStrength;
}
#endif
