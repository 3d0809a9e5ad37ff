
// ---- Ray-query trace -------------------------------------------------------
// The hardware walks the brick boxes; each candidate brick is marched voxel by
// voxel (at most 16 steps) with the same DDA and stop rule as traceHier. The
// nearest hit is committed as a generated intersection so farther bricks are
// culled; shadow rays stop at the first occluder.

#ifdef D_TLAS
bool traceHierRQ(vec3 ro, vec3 rd, float maxDist, int stopMode, out vec3 hitPos, out vec3 hitNormal, out uint mat) {
  hitPos = vec3(0.0);
  hitNormal = vec3(0.0);
  mat = 0u;
  const float tMinW = 1e-4;
  vec3 dn = normalize(rd);
  float tmax = min(maxDist, 1e5);
  // A query whose range is empty (or NaN) is undefined; nothing can be hit.
  if (!(tmax >= tMinW)) return false;
  uint flags = stopMode == 2 ? gl_RayFlagsTerminateOnFirstHitEXT : gl_RayFlagsNoneEXT;
  rayQueryEXT rq;
  rayQueryInitializeEXT(rq, uTlas, flags, 0xFFu, ro, tMinW, dn, tmax);

  vec3 go = (ro - uGridOrigin) / uVoxelSize;
  vec3 gd = dn;
  vec3 invd = 1.0 / gd;
  ivec3 stp = stepOf(gd);
  vec3 tDelta = abs(invd);
  vec3 up = max(vec3(stp), vec3(0.0));
  // What one step along each axis adds to a cell's index: the march keeps
  // its cell's index up to date with one add instead of recomputing it.
  ivec3 indexStep = stp * ivec3(1, uGridDim.x, uGridDim.x * uGridDim.y);
  // Voxels are entered no later than maxDist, as in traceHier: a brick that
  // straddles the end of a shadow ray must not report what lies beyond it.
  float tEndGrid = tmax / uVoxelSize;
  // The committed distance so far; generated hits must stay inside
  // [tMinW, tCommit].
  float tCommit = tmax;

  uint bestMat = 0u;
  uint bestBrick = 0xFFFFFFFFu;
  int bestAxis = 0;
  ivec3 bestVoxel = ivec3(0);
  float bestTGrid = 1e30;
  bool hit = false;

  while (rayQueryProceedEXT(rq)) {
    if (rayQueryGetIntersectionTypeEXT(rq, false) != gl_RayQueryCandidateIntersectionAABBEXT) continue;
    uint pk = brickPacked[rayQueryGetIntersectionPrimitiveIndexEXT(rq, false)];
    ivec3 vo = ivec3(uvec3(pk & 1023u, (pk >> 10) & 1023u, (pk >> 20) & 1023u)) * 4;
    // Padded so grazing rays do not clip the brick and fall through to a
    // farther voxel.
    vec3 bmin = vec3(vo) - 1e-3;
    vec3 bmax = vec3(vo) + 4.0 + 1e-3;
    vec3 ta = (bmin - go) * invd;
    vec3 tb = (bmax - go) * invd;
    vec3 tin3 = min(ta, tb);
    vec3 tout3 = max(ta, tb);
    float tin = max(max(max(tin3.x, tin3.y), tin3.z), 1e-4);
    float tout = min(min(tout3.x, tout3.y), tout3.z);
    if (tin > tout) continue;

    // The padding only decides which bricks are entered: the march starts,
    // and reports its entry face, from the brick's true faces.
    vec3 tex3 = min((vec3(vo) - go) * invd, (vec3(vo) + 4.0 - go) * invd);
    tex3 = mix(tex3, vec3(-1e30), equal(gd, vec3(0.0)));
    float t = clamp(max(max(max(tex3.x, tex3.y), tex3.z), 1e-4), tin, tout);
    vec3 p = go + gd * t;
    // p lies in the padded brick, where cellOf is exact; a NaN p (a ray in
    // the plane of a padded face) takes cell 0 as the plain conversion does.
    ivec3 voxel = clamp(mix(cellOf(p), ivec3(0), isnan(p)), vo, vo + 3);
    vec3 tMaxv = ddaDist(t + (vec3(voxel) + up - p) * invd, gd);
    int axis = (tex3.x >= tex3.y && tex3.x >= tex3.z) ? 0 : (tex3.y >= tex3.z ? 1 : 2);
    // The brick's cells inside the grid, as an extent from vo (which lies in
    // the grid): one unsigned compare per axis leaves the brick or the grid.
    uvec3 extent = uvec3(min(vo + 4, uGridDim) - vo);
    bool terminated = false;
    int index = voxel.x + uGridDim.x * (voxel.y + voxel.z * uGridDim.y);
    for (int s = 0; s < 16; ++s) {
      if (t > bestTGrid || t > tout + 1e-4 || t > tEndGrid) break;
      if (any(greaterThanEqual(uvec3(voxel - vo), extent))) break;
      uint m = voxels[index];
      if (traceStops(m, stopMode)) {
        if (stopMode == 2) {
          bestTGrid = t;
          bestMat = m;
          bestAxis = axis;
          bestVoxel = voxel;
          hit = true;
          rayQueryTerminateEXT(rq);
          terminated = true;
        } else if (t < bestTGrid || (t == bestTGrid && pk < bestBrick)) {
          // Two bricks can hold stopping voxels entered at the same
          // distance (the ray crosses their shared edge); the lower brick
          // wins, so the hit does not depend on the order the tree visits
          // them in.
          bestBrick = pk;
          bestTGrid = t;
          bestMat = m;
          bestAxis = axis;
          bestVoxel = voxel;
          hit = true;
          tCommit = clamp(t * uVoxelSize, tMinW, tCommit);
          rayQueryGenerateIntersectionEXT(rq, tCommit);
        }
        break;
      }
      ddaStep(voxel, t, tMaxv, stp, tDelta, axis);
      index += axis == 0 ? indexStep.x : (axis == 1 ? indexStep.y : indexStep.z);
    }
    if (terminated) break;
  }

  if (!hit) return false;
  mat = bestMat;
  hitNormal = faceNormal(openHitAxis(bestVoxel, go + gd * bestTGrid, gd, bestAxis, stopMode), gd);
  hitPos = uGridOrigin + (go + gd * bestTGrid) * uVoxelSize;
  return true;
}
#endif
