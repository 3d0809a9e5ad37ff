
// ---- Glossy domain ---------------------------------------------------------

layout(scalar, set = 0, binding = 66) uniform Glossy {
  int uReflSamples;
  float uGlossyCacheCutoff;
};

// Width in roughness of the band, centred on uGlossyCacheCutoff, over which
// glossy reflection blends from traced rays to the irradiance cache.
#define GLOSSY_CACHE_BAND 0.10

// Analytic fit of the pre-integrated split-sum specular table: specular
// reflectance ~ F0 * scale + bias, returned as (scale, bias).
vec2 envBRDFApprox(float NoV, float roughness) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = roughness * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * NoV)) * r.x + r.y;
  return vec2(-1.04, 1.04) * a004 + r.zw;
}

// View-dependent reflection of a surface: GGX half-vector sampling with
// nSamples rays (at least one), replaced by a cache read above the roughness
// cut-off and blended over the band around it.
vec3 glossyReflection(vec3 P, vec3 N, vec3 wo, Material m, int nSamples, inout uint rng) {
  vec3 F0 = mix(vec3(0.04), m.albedo, m.metallic);
  float a = max(m.roughness * m.roughness, 1e-3);
  float a2 = a * a;
  float NoV = max(dot(N, wo), 1e-4);

  float cacheW = 0.0;
  if (uGiRays > 0u && uGiDbgNoGlossy == 0u) {
    float hb = 0.5 * GLOSSY_CACHE_BAND;
    cacheW = smoothstep(uGlossyCacheCutoff - hb, uGlossyCacheCutoff + hb, m.roughness);
  }
  vec3 cacheSpec = vec3(0.0);
  if (cacheW > 0.0) {
    vec3 R = reflect(-wo, N);
    bool known;
    vec3 E = giCacheReflectionShade(P, N, R, known);
    vec2 sb = envBRDFApprox(NoV, m.roughness);
    cacheSpec = (F0 * sb.x + sb.y) * E / PI;
    // Where the cache holds nothing yet the reflection is traced, as with
    // the cache off.
    if (!known) cacheW = 0.0;
    if (cacheW >= 1.0) return cacheSpec;
  }

  vec3 up = abs(N.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 T = normalize(cross(up, N));
  vec3 B = cross(N, T);
  int n = max(nSamples, 1);
#ifdef STBN
  vec2 rot = stbnSample(balancedInvocation(), uFrame);
#endif
  vec3 sum = vec3(0.0);
  for (int i = 0; i < n; ++i) {
    float u1 = randf(rng);
    float u2 = randf(rng);
#ifdef STBN
    u1 = fract(u1 + rot.x);
    u2 = fract(u2 + rot.y);
#endif
    float phi = 2.0 * PI * u1;
    float cosT = sqrt((1.0 - u2) / (1.0 + (a2 - 1.0) * u2));
    float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
    vec3 H = normalize(sinT * cos(phi) * T + sinT * sin(phi) * B + cosT * N);
    vec3 L = reflect(-wo, H);
    float NoL = dot(N, L);
    if (NoL <= 0.0) continue;
    float NoH = max(dot(N, H), 1e-4);
    float VoH = max(dot(wo, H), 1e-4);
    // BRDF * cos / pdf of GGX half-vector sampling.
    vec3 w = F_Schlick(VoH, F0) * (V_SmithGGX(NoV, NoL, a2) * 4.0 * NoV * NoL) * (VoH / (NoH * NoV));
    vec3 Li = traceRadiance(P + N * (0.25 * uVoxelSize), L, rng);
    sum += min(Li * w, vec3(8.0));
  }
  vec3 traced = sum / float(n);
  return cacheW > 0.0 ? mix(traced, cacheSpec, cacheW) : traced;
}
