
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

// Unshadowed contribution of proxy light i at P. The view direction is the
// camera's, also at secondary vertices.
vec3 lightContribution(int i, vec3 P, vec3 N, uint mat) {
  vec4 pr = lightData[2 * i];
  vec4 ci = lightData[2 * i + 1];
  vec3 wi;
  float dist2, shadowDist;
  lightGeom(pr, P, wi, dist2, shadowDist);
  vec3 wo = normalize(uCamPos - P);
  return evalBRDF(N, wi, wo, getMaterial(mat)) * (ci.rgb * ci.a) / dist2;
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

// c when one shadow ray toward light i is unoccluded, else 0.
vec3 neeShade(int i, vec3 P, vec3 N, vec3 c, inout uint rng) {
  float shadowMax;
  vec3 dir = sampleProxyDir(lightData[2 * i], P, rng, shadowMax);
  if (traceShadow(P + N * (uVoxelSize * SHADOW_BIAS), dir, shadowMax)) return vec3(0.0);
  return c;
}

// Next-event estimation over the proxy lights: the uNeeDet brightest get a
// ray each, one importance-sampled ray covers the rest (unbiased for any
// split).
// One light drawn in proportion to its weight p among those not `skipped`,
// for u uniform in [0, W) with W the candidates' total weight. Only lights
// that can contribute are candidates: a zero draw or the rounding fall-back
// must never pick a light behind the surface.
int pickLight(float p[NEE_MAXL], bool skipped[NEE_MAXL], int n, float u) {
  float acc = 0.0;
  int j = -1;
  int last = -1;
  for (int i = 0; i < n; ++i) {
    if (skipped[i] || p[i] <= 0.0) continue;
    last = i;
    acc += p[i];
    if (j < 0 && u <= acc) j = i;
  }
  return j < 0 ? last : j;
}

vec3 neeDirect(vec3 P, vec3 N, uint mat, inout uint rng) {
  int n = min(uNumLights, NEE_MAXL);
  vec3 c[NEE_MAXL];
  float p[NEE_MAXL];
  bool done[NEE_MAXL];
  for (int i = 0; i < n; ++i) {
    c[i] = lightContribution(i, P, N, mat);
    p[i] = luminance(c[i]);
    done[i] = false;
  }
  vec3 sum = vec3(0.0);
  int K = clamp(uNeeDet, 0, n);
  for (int k = 0; k < K; ++k) {
    int best = -1;
    for (int i = 0; i < n; ++i) {
      if (!done[i] && p[i] > 0.0 && (best < 0 || p[i] > p[best])) best = i;
    }
    if (best < 0) break;
    done[best] = true;
    sum += neeShade(best, P, N, c[best], rng);
  }
  float W = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!done[i]) W += p[i];
  }
  if (W > 0.0) {
    int j = pickLight(p, done, n, randf(rng) * W);
    sum += neeShade(j, P, N, c[j] * W / max(p[j], 1e-20), rng);
  }
  return sum;
}

// The analytic sun: exact direction for shading, one cone-sampled ray for
// visibility, no fall-off.
vec3 sunDirect(vec3 P, vec3 N, uint mat, inout uint rng) {
  if (all(equal(uSunColor, vec3(0.0)))) return vec3(0.0);
  vec3 L = -uSunDir;
  if (dot(N, L) <= 0.0) return vec3(0.0);
  vec3 f = evalBRDF(N, L, normalize(uCamPos - P), getMaterial(mat));
  vec3 dir = coneSample(L, SUN_COS_MAX, rng);
  float maxDist = length(vec3(uGridDim)) * uVoxelSize;
  if (traceShadow(P + N * (uVoxelSize * SHADOW_BIAS), dir, maxDist)) return vec3(0.0);
  return f * uSunColor;
}

vec3 skyColor(vec3 rd) {
  return mix(uSkyHorizon, uSkyZenith, 0.5 * (rd.y + 1.0));
}

// Shading of a secondary (reflection or refraction) vertex; no caustics.
vec3 quickShade(vec3 P, vec3 N, uint mat, inout uint rng) {
  Material m = getMaterial(mat);
  // No diffuse ambient on metal, as in the shading pass.
  vec3 ambient = (uGiRays > 0u && uGiDbgNoQuick == 0u)
                     ? m.albedo * (1.0 - m.metallic) / PI * giCacheIrradianceShade(P, N)
                     : m.albedo * 0.05;
  vec3 c = m.emission + ambient;
  int n = min(uNumLights, NEE_MAXL);
  for (int i = 0; i < n; ++i) {
    c += min(neeShade(i, P, N, lightContribution(i, P, N, mat), rng), vec3(8.0));
  }
  c += min(sunDirect(P, N, mat, rng), vec3(8.0));
  return c;
}

// Radiance arriving along a ray: the sky on a miss, quickShade at a hit.
vec3 traceRadiance(vec3 ro, vec3 rd, inout uint rng) {
  vec3 hp, hn;
  uint hm;
  if (!traceVoxels(ro, rd, hp, hn, hm)) return skyColor(rd);
  return quickShade(hp, hn, hm, rng);
}
