
// ---- DLSS guide domain ------------------------------------------------------
// The guide images the primary pass writes for DLSS, each declared only under
// its define, so a build without DLSS declares none of these bindings.

#ifdef DLSS_MV
// Previous pixel position minus current, in pixels, jitter-free.
layout(set = 0, binding = 44, rg16f) uniform writeonly image2D dlssMvImg;

void dlssMvStore(uint idx, vec2 mv) {
  imageStore(dlssMvImg, pxCoord(idx), vec4(mv, 0.0, 0.0));
}

// The jitter-free projection of a world point into a camera's pixel space
// (continuous, pixel-centre convention, no sample offset); false behind the
// camera.
bool projectPixCam(vec3 P, vec3 cpos, vec3 cfwd, vec3 cright, vec3 cup, float tanHalf, float aspect, out vec2 pix) {
  pix = vec2(0.0);
  vec3 rel = P - cpos;
  float z = dot(rel, cfwd);
  if (z <= 1e-4) return false;
  float u = (dot(rel, cright) / z) / (tanHalf * aspect);
  float v = (dot(rel, cup) / z) / tanHalf;
  pix = (vec2(u, v) * 0.5 + 0.5) * vec2(uResolution);
  return true;
}
#endif

#ifdef D_RRN
// xyz = world normal of the primary hit, w = its material's roughness.
layout(set = 0, binding = 41, rgba16f) uniform writeonly image2D rrNormalImg;

void rrNormalStore(uint idx, vec3 n, float rough) {
  imageStore(rrNormalImg, pxCoord(idx), vec4(n, rough));
}
#endif

#ifdef D_RRD
// Linear view depth (RR_LINEAR_DEPTH) or reverse hyperbolic depth.
layout(set = 0, binding = 42, r32f) uniform writeonly image2D rrDepthImg;

void rrDepthStore(uint idx, float z) {
  imageStore(rrDepthImg, pxCoord(idx), vec4(z, 0.0, 0.0, 0.0));
}
#endif

#ifdef D_RRF
// xyz = Fresnel reflectance at normal incidence, w = 1.
layout(set = 0, binding = 43, rgba16f) uniform writeonly image2D rrSpecImg;

void rrSpecStore(uint idx, vec3 f0) {
  imageStore(rrSpecImg, pxCoord(idx), vec4(f0, 1.0));
}
#endif
