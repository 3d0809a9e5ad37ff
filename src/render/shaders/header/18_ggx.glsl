
// ---- GGX reflectance -------------------------------------------------------

float D_GGX(float NoH, float a2) {
  float d = NoH * NoH * (a2 - 1.0) + 1.0;
  return a2 / (PI * d * d);
}

// Height-correlated Smith visibility with 1 / (4 NoV NoL) folded in.
float V_SmithGGX(float NoV, float NoL, float a2) {
  float gvv = NoL * sqrt(NoV * NoV * (1.0 - a2) + a2);
  float gvl = NoV * sqrt(NoL * NoL * (1.0 - a2) + a2);
  return 0.5 / max(gvv + gvl, 1e-5);
}

vec3 F_Schlick(float VoH, vec3 F0) {
  float f = clamp(1.0 - VoH, 0.0, 1.0);
  float f2 = f * f;
  return F0 + (1.0 - F0) * (f2 * f2 * f);
}

// Diffuse + specular reflectance times the cosine of the incoming direction.
vec3 evalBRDF(vec3 N, vec3 wi, vec3 wo, Material m) {
  float NoL = dot(N, wi);
  float NoV = dot(N, wo);
  if (NoL <= 0.0 || NoV <= 0.0) return vec3(0.0);
  vec3 H = normalize(wi + wo);
  float NoH = max(dot(N, H), 0.0);
  float VoH = max(dot(wo, H), 0.0);
  float a = max(m.roughness * m.roughness, 1e-3);
  float a2 = a * a;
  vec3 F0 = mix(vec3(0.04), m.albedo, m.metallic);
  vec3 F = F_Schlick(VoH, F0);
  vec3 specular = D_GGX(NoH, a2) * V_SmithGGX(NoV, NoL, a2) * F;
  vec3 diffuse = (1.0 - F) * (1.0 - m.metallic) * m.albedo / PI;
  return (diffuse + specular) * NoL;
}
