
// ---- Materials -------------------------------------------------------------

struct Material {
  vec3 albedo;
  float metallic;
  vec3 emission;
  float roughness;
  float transparency;
  float ior;
  uint model;
};

Material getMaterial(uint id) {
  uint b = id * 3u;
  vec4 a = matData[b];
  vec4 e = matData[b + 1u];
  vec4 x = matData[b + 2u];
  Material m;
  m.albedo = a.rgb;
  m.metallic = a.a;
  m.emission = e.rgb;
  m.roughness = e.a;
  m.transparency = x.x;
  m.ior = x.y;
  m.model = uint(x.z);
  return m;
}

vec3 matAlbedo(uint id) {
  return matData[id * 3u].rgb;
}

vec3 matEmission(uint id) {
  return matData[id * 3u + 1u].rgb;
}

float luminance(vec3 c) {
  return dot(c, vec3(0.2126, 0.7152, 0.0722));
}
