
// ---- Dynamic-voxel domain --------------------------------------------------

layout(scalar, set = 0, binding = 58) uniform Dyn {
  uint uDynCount;
};

// Per-instance motion boxes, three vec4 each: world min, world max, this
// frame's world displacement (w unused). Always bound; one zero vec4 when
// there are no instances.
layout(std430, set = 0, binding = 57) readonly buffer DynObb {
  vec4 dynObb[];
};

// The displacement of the first dynamic instance whose box holds P (bounds
// inclusive); zero when none does. The count is capped by the buffer so a
// stale count can never read past it.
vec3 dynObjectDelta(vec3 P) {
  uint n = min(uDynCount, uint(dynObb.length()) / 3u);
  for (uint i = 0u; i < n; ++i) {
    vec3 lo = dynObb[3u * i].xyz;
    vec3 hi = dynObb[3u * i + 1u].xyz;
    if (all(greaterThanEqual(P, lo)) && all(lessThanEqual(P, hi))) return dynObb[3u * i + 2u].xyz;
  }
  return vec3(0.0);
}
