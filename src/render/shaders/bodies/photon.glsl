
// ---- Photon trace ----------------------------------------------------------
// One invocation per photon of a uPhotonDim x uPhotonDim launch grid. Photons
// leave the sun and the proxy lights in proportion to their power, refract
// through voxel glass at both faces and deposit their flux into the first
// opaque voxel they reach after glass. Photons that never crossed glass
// deposit nothing: direct and indirect light are the other passes' work.

// Inclusive prefix sums of the proxy lights' luminous power; the entry
// uNumLights - 1 is the total.
layout(std430, set = 0, binding = 35) readonly buffer LightCdf {
  float lightCdf[];
};

// The first light whose prefix sum exceeds target.
int pickLight(float target) {
  int lo = 0;
  int hi = uNumLights - 1;
  while (lo < hi) {
    int mid = (lo + hi) >> 1;
    if (lightCdf[mid] > target) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

vec3 uniformSphereDir(inout uint rng) {
  float z = 1.0 - 2.0 * randf(rng);
  float r = sqrt(max(0.0, 1.0 - z * z));
  float phi = 2.0 * PI * randf(rng);
  return vec3(r * cos(phi), r * sin(phi), z);
}

// Internal reflections followed inside one glass object before the photon
// counts as lost.
#define GLASS_TIR_BOUNCES 4

// Follows a photon from ro along rd through up to four stretches of air and
// glass. True when it lands in an opaque voxel after crossing glass, with the
// point inside that voxel and the flux that arrives there. The deposit is made
// by the caller, in one place: photons of a vector that land after different
// numbers of stretches then share one pass of the deposit's atomics instead of
// one pass per stretch.
bool followPhoton(vec3 ro, vec3 rd, vec3 flux, out vec3 landing, out vec3 landed) {
  landing = vec3(0.0);
  landed = vec3(0.0);
  bool throughGlass = false;
  for (int seg = 0; seg < 4; ++seg) {
    vec3 hp, hn;
    uint hm;
    if (!traceVoxels(ro, rd, hp, hn, hm)) return false;
    if (!isGlass(hm)) {
      landing = hp - hn * (0.25 * uVoxelSize);
      landed = flux;
      return throughGlass;
    }
    Material gm = getMaterial(hm);
    vec3 filt = mix(vec3(1.0), gm.albedo, 0.5);
    vec3 din = refractOrReflect(rd, hn, 1.0 / gm.ior);
    vec3 dir = din;
    vec3 from = hp;
    vec3 march = hp + din * (0.5 * uVoxelSize);
    for (int bounce = 0;; ++bounce) {
      vec3 ep, en;
      uint em;
      if (!traceGlassExit(march, dir, ep, en, em)) {
        // Lost inside the glass: on from the entry point, unbent.
        dir = din;
        from = hp;
        break;
      }
      if (em != 0u) {
        // An opaque voxel embedded in the glass takes the photon.
        landing = ep - en * (0.25 * uVoxelSize);
        landed = flux * filt;
        return true;
      }
      vec3 outDir = refract(dir, en, gm.ior);
      if (dot(outDir, outDir) >= 1e-6) {
        dir = outDir;
        from = ep;
        break;
      }
      // Total internal reflection keeps the photon inside: the march goes on
      // from the face (restarting the trace there would take the glass for a
      // new entry from air, at a face the traversal makes up).
      if (bounce == GLASS_TIR_BOUNCES) return false;
      dir = reflect(dir, en);
      march = ep + dir * (1e-3 * uVoxelSize);
    }
    flux *= filt;
    throughGlass = true;
    rd = dir;
    ro = from + dir * (0.5 * uVoxelSize);
  }
  return false;
}

void main() {
  uvec2 gid = balancedInvocation();
  if (gid.x >= uint(uPhotonDim) || gid.y >= uint(uPhotonDim)) return;
  uint rng = seedFrom(gid, uFrame * 9u + uPassSeed);

  vec3 gmin = uGridOrigin;
  vec3 gmax = gmin + vec3(uGridDim) * uVoxelSize;
  vec3 ctr = 0.5 * (gmin + gmax);
  float R = 0.5 * length(gmax - gmin);

  float sunW = all(equal(uSunColor, vec3(0.0))) ? 0.0 : luminance(uSunColor) * PI * R * R;
  float voxelW = uNumLights > 0 ? lightCdf[uNumLights - 1] : 0.0;
  float totalW = sunW + voxelW;
  if (!(totalW > 0.0)) return;
  float u = randf(rng) * totalW;

  vec3 ro, rd, flux;
  if (u < sunW) {
    // A disk facing the sun, R up-sun of its centre, over the glass when
    // there is an aim sphere, else over the whole grid.
    vec3 w = normalize(uSunDir);
    vec3 t = normalize(cross(abs(w.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0), w));
    vec3 bt = cross(w, t);
    bool aimed = uCausticAim.w > 0.0;
    vec3 D = aimed ? uCausticAim.xyz : ctr;
    float rd0 = aimed ? uCausticAim.w : R;
    float rho = rd0 * sqrt(randf(rng));
    float phi = 2.0 * PI * randf(rng);
    ro = D - w * R + t * (rho * cos(phi)) + bt * (rho * sin(phi));
    rd = w;
    flux = uSunColor * (PI * rd0 * rd0) * totalW / sunW;
  } else {
    int j = pickLight(u - sunW);
    vec4 pr = lightData[2 * j];
    vec4 ci = lightData[2 * j + 1];
    vec3 power = ci.rgb * ci.a;
    float p = luminance(power);
    if (uCausticAim.w > 0.0) {
      // From the side of the light's sphere that faces the glass, into the
      // cone that holds the aim sphere.
      vec3 A = uCausticAim.xyz;
      float ra = uCausticAim.w;
      vec3 s = uniformSphereDir(rng);
      if (dot(s, A - pr.xyz) < 0.0) s = -s;
      vec3 S = pr.xyz + s * pr.w;
      vec3 d = A - S;
      float dist = length(d);
      vec3 wdir = d / max(dist, 1e-6);
      float sinA = clamp(ra / max(dist, ra), 0.0, 1.0);
      float cosA = sqrt(max(0.0, 1.0 - sinA * sinA));
      rd = coneSample(wdir, cosA, rng);
      flux = power * ((1.0 - cosA) * 0.5) * totalW / max(p, 1e-8);
      ro = S + rd * (1.5 * uVoxelSize);
    } else {
      rd = uniformSphereDir(rng);
      ro = pr.xyz + rd * (1.5 * uVoxelSize);
      flux = power * totalW / max(p, 1e-8);
    }
  }
  // No 1 / photon-count factor here: the read applies it, so integer
  // deposits stay above the fixed-point floor.

  vec3 landing, landed;
  if (followPhoton(ro, rd, flux, landing, landed)) depositPhoton(landing, landed);
}
