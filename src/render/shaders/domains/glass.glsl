
// ---- Glass domain ----------------------------------------------------------

layout(scalar, set = 0, binding = 65) uniform Glass {
  float uGlassRough;
};

// Glass at or below this roughness takes the sharp path, above it the frosted
// one.
#ifndef GLASS_ROUGH_THRESHOLD
#define GLASS_ROUGH_THRESHOLD 0.08
#endif

// The exit march is a plain voxel walk: glass objects are small.
#define GLASS_EXIT_STEPS 96

// A material the glass paths refract through: not the empty handle, and
// dielectric by its model tag.
bool isGlass(uint m) {
  return m != 0u && matIsDielectric(m);
}

// Schlick's Fresnel with F0 = 0.04 at the front face.
float glassFresnel(vec3 rd, vec3 n) {
  float c = 1.0 - clamp(dot(-rd, n), 0.0, 1.0);
  float c2 = c * c;
  return 0.04 + 0.96 * (c2 * c2 * c);
}

// Walks voxel by voxel (no hierarchical skipping, which could leap over the
// exit face) from ro, a point just inside the glass, to the first voxel that
// is not glass: empty (mat 0, the exit into air) or an opaque voxel embedded
// in the glass (mat = its handle). Returns the crossing point and the face
// normal pointing back into the glass; false after GLASS_EXIT_STEPS steps
// still inside glass.
bool traceGlassExit(vec3 ro, vec3 rd, out vec3 hitPos, out vec3 hitNormal, out uint mat) {
  hitPos = ro;
  hitNormal = vec3(0.0);
  mat = 0u;
  vec3 go = (ro - uGridOrigin) / uVoxelSize;
  // The march's conversions and step: the CPU device turns float-to-int
  // conversions and run-time vector indexing into lane-by-lane code.
  ivec3 voxel = cellOf(go);
  ivec3 stp = stepOf(rd);
  vec3 tDelta = abs(1.0 / rd);
  vec3 tMax = (vec3(voxel) + max(vec3(stp), vec3(0.0)) - go) / rd;
  float t = 0.0;
  for (int i = 0; i < GLASS_EXIT_STEPS; ++i) {
    int axis;
    ddaStep(voxel, t, tMax, stp, tDelta, axis);
    // Outside the grid reads as empty.
    uint m = outsideGrid(voxel) ? 0u : voxelInside(voxel);
    if (!isGlass(m)) {
      mat = m;
      hitPos = uGridOrigin + (go + rd * t) * uVoxelSize;
      hitNormal = faceNormal(axis, rd);
      return true;
    }
  }
  return false;
}

// One GGX-shaped jitter of a direction.
vec3 roughPerturb(vec3 dir, float rough, inout uint rng) {
  float a = max(rough * rough, 1e-4);
  vec3 up = abs(dir.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 T = normalize(cross(up, dir));
  vec3 B = cross(dir, T);
  float u1 = randf(rng);
  float u2 = randf(rng);
  float phi = 2.0 * PI * u1;
  float cosT = 1.0 / sqrt(1.0 + a * a * u2 / max(1.0 - u2, 1e-6));
  float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
  return normalize(sinT * cos(phi) * T + sinT * sin(phi) * B + cosT * dir);
}

// refract, or reflect on total internal reflection.
vec3 refractOrReflect(vec3 d, vec3 n, float eta) {
  vec3 r = refract(d, n, eta);
  return dot(r, r) < 1e-6 ? reflect(d, n) : r;
}

// The primary ray through glass. Outputs the G-buffer surface (P, N, mat),
// the glass modulation (tint multiplies what lies behind, reflAdd is added)
// and the hit flag: 0 sky, 1 opaque surface (possibly behind glass), 2 sharp
// glass in front of the sky, 3 frosted glass (front face stored). True when
// an opaque surface was found.
bool tracePrimaryGlass(vec3 ro, vec3 rd, out vec3 P, out vec3 N, out uint mat, out vec3 tint, out vec3 reflAdd,
                       out float flag, inout uint rng) {
  tint = vec3(1.0);
  reflAdd = vec3(0.0);
  P = vec3(0.0);
  N = vec3(0.0);
  mat = 0u;
  flag = 0.0;

  vec3 hp, hn;
  uint hm;
  if (!traceVoxels(ro, rd, hp, hn, hm)) return false;
  if (!isGlass(hm)) {
    P = hp;
    N = hn;
    mat = hm;
    flag = 1.0;
    return true;
  }

  // Front face: Fresnel reflection and the filter of one pass through.
  Material gm = getMaterial(hm);
  float F = glassFresnel(rd, hn);
  reflAdd = F * traceRadiance(hp + hn * (0.25 * uVoxelSize), reflect(rd, hn), rng);
  tint = (1.0 - F) * mix(vec3(1.0), gm.albedo, 0.5);

  vec3 din = refractOrReflect(rd, hn, 1.0 / gm.ior);
  float grough = uGlassRough > 0.0 ? uGlassRough : gm.roughness;

  vec3 ep, en;
  uint em;
  if (grough > GLASS_ROUGH_THRESHOLD) {
    // Frosted: one jittered path through; its noise is left to the denoiser.
    vec3 dj = roughPerturb(din, grough, rng);
    vec3 trans;
    if (traceGlassExit(hp + dj * (0.5 * uVoxelSize), dj, ep, en, em)) {
      if (em != 0u) {
        trans = quickShade(ep, en, em, rng);
      } else {
        vec3 od = refractOrReflect(dj, en, gm.ior);
        od = roughPerturb(od, grough, rng);
        trans = traceRadiance(ep + od * (0.5 * uVoxelSize), od, rng);
      }
    } else {
      trans = traceRadiance(hp + dj * (0.5 * uVoxelSize), dj, rng);
    }
    reflAdd += tint * trans;
    P = hp;
    N = hn;
    mat = hm;
    flag = 3.0;
    return false;
  }

  // Sharp: refract in, march to the exit, refract out.
  vec3 contDir = din;
  vec3 exitP = hp;
  if (traceGlassExit(hp + din * (0.5 * uVoxelSize), din, ep, en, em)) {
    if (em != 0u) {
      P = ep;
      N = en;
      mat = em;
      flag = 1.0;
      return true;
    }
    exitP = ep;
    contDir = refractOrReflect(din, en, gm.ior);
  }

  vec3 op, on;
  uint om;
  if (traceOpaque(exitP + contDir * (0.5 * uVoxelSize), contDir, op, on, om)) {
    P = op;
    N = on;
    mat = om;
    flag = 1.0;
    return true;
  }
  reflAdd += tint * skyColor(contDir);
  flag = 2.0;
  return false;
}
