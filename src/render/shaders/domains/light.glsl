
// ---- Light domain ----------------------------------------------------------

layout(scalar, set = 0, binding = 63) uniform Light {
  int uNumLights;
  vec3 uSkyHorizon;
  vec3 uSkyZenith;
  vec3 uSunDir;
  vec3 uSunColor;
  int uNeeDet;
};

// Direct light: proxy lights, the sun and the sky. The shading pass uses
// these, and so do the primary pass's glass reflections at their secondary
// vertices.

#define NEE_MAXL 16
// Cosine of the sun's visibility cone half-angle (1 degree).
#define SUN_COS_MAX 0.9998477
#ifndef SHADOW_BIAS
#define SHADOW_BIAS (0.02)
#endif

// Geometry of proxy light pr (xyz centre, w radius) seen from P.
void lightGeom(vec4 pr, vec3 P, out vec3 wi, out float dist2, out float shadowDist) {
  vec3 toL = pr.xyz - P;
  dist2 = dot(toL, toL);
  float d = sqrt(dist2);
  wi = toL / d;
  shadowDist = d - 0.5 * uVoxelSize;
}

// Unshadowed contribution of proxy light i at P, for a surface of material m
// seen from direction wo.
vec3 lightContribution(int i, vec3 P, vec3 N, vec3 wo, Material m) {
  vec4 pr = lightData[2 * i];
  vec4 ci = lightData[2 * i + 1];
  vec3 wi;
  float dist2, shadowDist;
  lightGeom(pr, P, wi, dist2, shadowDist);
  return evalBRDF(N, wi, wo, m) * (ci.rgb * ci.a) / dist2;
}

// The view direction is the camera's, also at secondary vertices.
vec3 viewDir(vec3 P) {
  return normalize(uCamPos - P);
}

vec3 lightContribution(int i, vec3 P, vec3 N, uint mat) {
  return lightContribution(i, P, N, viewDir(P), getMaterial(mat));
}

// Uniform in the cone of cos-half-angle cosMax around wi.
vec3 coneSample(vec3 wi, float cosMax, inout uint rng) {
  float cosT = mix(cosMax, 1.0, randf(rng));
  float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
  float phi = 6.2831853 * randf(rng);
  vec3 t = normalize(cross(abs(wi.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0), wi));
  vec3 b = cross(wi, t);
  return normalize(t * cos(phi) * sinT + b * sin(phi) * sinT + wi * cosT);
}

// A direction toward the light's sphere, and how far the shadow ray may go:
// it stops at the sphere's near side so the emitter never shadows itself.
vec3 sampleProxyDir(vec4 pr, vec3 P, inout uint rng, out float shadowMax) {
  vec3 wi;
  float dist2, shadowDist;
  lightGeom(pr, P, wi, dist2, shadowDist);
  float sinMax = clamp(pr.w / sqrt(dist2), 0.0, 0.999);
  shadowMax = max(shadowDist - pr.w, 0.0);
  return coneSample(wi, sqrt(1.0 - sinMax * sinMax), rng);
}

// Advances rng past the two numbers coneSample draws, so that skipping a ray
// whose result is known leaves every later draw of the pixel unchanged.
void skipConeSample(inout uint rng) {
  pcg(rng);
  pcg(rng);
}

// c when one shadow ray toward light i is unoccluded, else 0.
vec3 neeShade(int i, vec3 P, vec3 N, vec3 c, inout uint rng) {
  // A zero contribution (light behind the surface or the viewer) is zero
  // either way: no ray.
  if (all(equal(c, vec3(0.0)))) {
    skipConeSample(rng);
    return vec3(0.0);
  }
  float shadowMax;
  vec3 dir = sampleProxyDir(lightData[2 * i], P, rng, shadowMax);
  if (traceShadow(P + N * (uVoxelSize * SHADOW_BIAS), dir, shadowMax)) return vec3(0.0);
  return c;
}

// One light drawn in proportion to its weight p among those whose bit in
// `skipped` is clear, for u uniform in [0, W) with W the candidates' total
// weight. Only lights that can contribute are candidates: a zero draw or the
// rounding fall-back must never pick a light behind the surface.
int pickLight(float p[NEE_MAXL], uint skipped, int n, float u) {
  float acc = 0.0;
  int j = -1;
  int last = -1;
  for (int i = 0; i < n; ++i) {
    if ((skipped & (1u << i)) != 0u || p[i] <= 0.0) continue;
    last = i;
    acc += p[i];
    if (j < 0 && u <= acc) j = i;
  }
  return j < 0 ? last : j;
}

// Next-event estimation over the proxy lights: the uNeeDet brightest get a
// ray each, one importance-sampled ray covers the rest (unbiased for any
// split). The caller reads the material and the view direction once per
// vertex; every light term below reuses them.
vec3 neeDirect(vec3 P, vec3 N, vec3 wo, Material m, inout uint rng) {
  int n = min(uNumLights, NEE_MAXL);
  // Only the luminances are kept, and the brightest light's contribution,
  // which the first deterministic ray needs; any other picked light's
  // contribution is computed again (the same value). Arrays of vectors indexed
  // per lane live in memory on a CPU device, and the chosen lights are few.
  float p[NEE_MAXL];
  int first = -1;
  float firstP = 0.0;
  vec3 firstC = vec3(0.0);
  for (int i = 0; i < n; ++i) {
    vec3 c = lightContribution(i, P, N, wo, m);
    p[i] = luminance(c);
    if (p[i] > 0.0 && (first < 0 || p[i] > firstP)) {
      first = i;
      firstP = p[i];
      firstC = c;
    }
  }
  uint doneMask = 0u;
  vec3 sum = vec3(0.0);
  int K = clamp(uNeeDet, 0, n);
  if (K > 0 && first >= 0) {
    doneMask = 1u << first;
    sum += neeShade(first, P, N, firstC, rng);
    for (int k = 1; k < K; ++k) {
      int best = -1;
      float bestP = 0.0;
      for (int i = 0; i < n; ++i) {
        if ((doneMask & (1u << i)) == 0u && p[i] > 0.0 && (best < 0 || p[i] > bestP)) {
          best = i;
          bestP = p[i];
        }
      }
      if (best < 0) break;
      doneMask |= 1u << best;
      sum += neeShade(best, P, N, lightContribution(best, P, N, wo, m), rng);
    }
  }
  float W = 0.0;
  for (int i = 0; i < n; ++i) {
    if ((doneMask & (1u << i)) == 0u) W += p[i];
  }
  if (W > 0.0) {
    int j = pickLight(p, doneMask, n, randf(rng) * W);
    sum += neeShade(j, P, N, lightContribution(j, P, N, wo, m) * W / max(p[j], 1e-20), rng);
  }
  return sum;
}

vec3 neeDirect(vec3 P, vec3 N, uint mat, inout uint rng) {
  return neeDirect(P, N, viewDir(P), getMaterial(mat), rng);
}

// The analytic sun: exact direction for shading, one cone-sampled ray for
// visibility, no fall-off.
vec3 sunDirect(vec3 P, vec3 N, vec3 wo, Material m, inout uint rng) {
  if (all(equal(uSunColor, vec3(0.0)))) return vec3(0.0);
  vec3 L = -uSunDir;
  if (dot(N, L) <= 0.0) return vec3(0.0);
  vec3 f = evalBRDF(N, L, wo, m);
  if (all(equal(f, vec3(0.0)))) {
    skipConeSample(rng);
    return vec3(0.0);
  }
  vec3 dir = coneSample(L, SUN_COS_MAX, rng);
  float maxDist = length(vec3(uGridDim)) * uVoxelSize;
  if (traceShadow(P + N * (uVoxelSize * SHADOW_BIAS), dir, maxDist)) return vec3(0.0);
  return f * uSunColor;
}

vec3 sunDirect(vec3 P, vec3 N, uint mat, inout uint rng) {
  return sunDirect(P, N, viewDir(P), getMaterial(mat), rng);
}

vec3 skyColor(vec3 rd) {
  return mix(uSkyHorizon, uSkyZenith, 0.5 * (rd.y + 1.0));
}

// Shading of a secondary (reflection or refraction) vertex; no caustics.
vec3 quickShade(vec3 P, vec3 N, uint mat, inout uint rng) {
  Material m = getMaterial(mat);
  vec3 wo = viewDir(P);
  // The ambient is the only indirect light a secondary vertex gets (it has
  // no reflection of its own), so metal keeps it here too: without it a
  // metal seen in a reflection or through glass goes black wherever no light
  // reaches it directly.
  vec3 ambient = (uGiRays > 0u && uGiDbgNoQuick == 0u)
                     ? m.albedo / PI * giCacheIrradianceShade(P, N, GI_FLAT_IRRADIANCE_SECONDARY)
                     : m.albedo * GI_FLAT_AMBIENT_SECONDARY;
  vec3 c = m.emission + ambient;
  int n = min(uNumLights, NEE_MAXL);
  for (int i = 0; i < n; ++i) {
    c += min(neeShade(i, P, N, lightContribution(i, P, N, wo, m), rng), vec3(8.0));
  }
  c += min(sunDirect(P, N, wo, m, rng), vec3(8.0));
  return c;
}

// Radiance arriving along a ray: the sky on a miss, quickShade at a hit.
vec3 traceRadiance(vec3 ro, vec3 rd, inout uint rng) {
  vec3 hp, hn;
  uint hm;
  if (!traceVoxels(ro, rd, hp, hn, hm)) return skyColor(rd);
  return quickShade(hp, hn, hm, rng);
}
