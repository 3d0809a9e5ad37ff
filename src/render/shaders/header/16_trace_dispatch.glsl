
// ---- Trace dispatch --------------------------------------------------------
// The entry points the passes call; TRACE_RQ routes them to the ray-query
// trace, SHADOW_SW keeps shadow rays on the software trace.

// First non-empty voxel.
bool traceVoxels(vec3 ro, vec3 rd, out vec3 hitPos, out vec3 hitNormal, out uint mat) {
#ifdef TRACE_RQ
  return traceHierRQ(ro, rd, 1e30, 0, hitPos, hitNormal, mat);
#else
  return traceHier(ro, rd, 1e30, 0, hitPos, hitNormal, mat);
#endif
}

// First voxel that is not glass, passing through glass.
bool traceOpaque(vec3 ro, vec3 rd, out vec3 hitPos, out vec3 hitNormal, out uint mat) {
#ifdef TRACE_RQ
  return traceHierRQ(ro, rd, 1e30, 1, hitPos, hitNormal, mat);
#else
  return traceHier(ro, rd, 1e30, 1, hitPos, hitNormal, mat);
#endif
}

// True when an occluder lies within maxDist.
bool traceShadow(vec3 ro, vec3 rd, float maxDist) {
  vec3 hitPos, hitNormal;
  uint mat;
#if defined(TRACE_RQ) && !defined(SHADOW_SW)
  return traceHierRQ(ro, rd, maxDist, 2, hitPos, hitNormal, mat);
#else
  return traceHier(ro, rd, maxDist, 2, hitPos, hitNormal, mat);
#endif
}
