
// ---- Software trace: hierarchical DDA --------------------------------------
// Works in grid units (one unit = one voxel). The ray steps voxel by voxel
// with an incremental DDA (no division per step) and reads the block's leap
// size (from the occupancy pyramid) only when it crosses into a new 4^3
// block; an empty block of 4, 16 or 64 voxels is crossed in one leap.

// Whether a trace stops at material handle m. Mode 0: any voxel. Mode 1:
// anything but glass. Otherwise (shadows): any non-emissive voxel; glass
// occludes (caustics deliver the focused light separately) and emitters never
// shadow themselves.
bool traceStops(uint m, int stopMode) {
  if (m == 0u) return false;
  if (stopMode == 0) return true;
  if (stopMode == 1) return matModel(m) != MODEL_DIELECTRIC;
  vec3 e = matData[m * 3u + 1u].rgb;
  return e.r + e.g + e.b <= 0.0;
}

// Slab test of go + t * gd against the grid box [0, uGridDim].
bool gridEntry(vec3 go, vec3 gd, out float tEnter, out float tExit) {
  vec3 inv = 1.0 / gd;
  vec3 t0 = (vec3(0.0) - go) * inv;
  vec3 t1 = (vec3(uGridDim) - go) * inv;
  vec3 tn = min(t0, t1);
  vec3 tf = max(t0, t1);
  tEnter = max(max(tn.x, tn.y), tn.z);
  tExit = min(min(tf.x, tf.y), tf.z);
  return tExit >= max(tEnter, 0.0);
}

// Edge in voxels of the coarsest empty block holding voxel c (1 when its 4^3
// block is occupied). c lies inside the grid, so its block does too and the
// lookup needs no bounds test.
int hierStep(ivec3 c) {
#ifdef NO_SKIP
  return 1;
#else
  ivec3 dim1 = (uGridDim + 3) >> 2;
  ivec3 c1 = c >> 2;
  return int(leapSize[c1.x + dim1.x * (c1.y + c1.z * dim1.y)]);
#endif
}

// ivec3(sign(d)) without the lane-by-lane conversion.
ivec3 stepOf(vec3 d) {
  return ivec3(greaterThan(d, vec3(0.0))) - ivec3(lessThan(d, vec3(0.0)));
}

// The material handle of a cell known to lie inside the grid.
uint voxelInside(ivec3 c) {
  return voxels[c.x + uGridDim.x * (c.y + c.z * uGridDim.y)];
}

// Parameter distances to the next boundary per axis. An axis the ray does not
// move along never crosses one: its distance is huge rather than the -inf or
// NaN that 0/0 and x/0 give, so the DDA never picks (and never stalls on) it.
vec3 ddaDist(vec3 d, vec3 gd) {
  return mix(d, vec3(1e30), equal(gd, vec3(0.0)));
}

// One DDA step into the neighbouring voxel across the nearest face. Both
// traces step with this, so their tie-breaks agree exactly.
void ddaStep(inout ivec3 voxel, inout float t, inout vec3 tMax, ivec3 stp, vec3 tDelta, out int axis) {
  if (tMax.x < tMax.y && tMax.x < tMax.z) {
    voxel.x += stp.x;
    t = tMax.x;
    tMax.x += tDelta.x;
    axis = 0;
  } else if (tMax.y < tMax.z) {
    voxel.y += stp.y;
    t = tMax.y;
    tMax.y += tDelta.y;
    axis = 1;
  } else {
    voxel.z += stp.z;
    t = tMax.z;
    tMax.z += tDelta.z;
    axis = 2;
  }
}

// The unit vector on `axis` facing against gd.
vec3 faceNormal(int axis, vec3 gd) {
  vec3 n = vec3(0.0);
  n[axis] = -sign(gd[axis]);
  return n;
}

// The axis of the face a hit at grid point p in `voxel` is reported through.
// A ray that passes exactly through a voxel edge or corner crosses two or
// three faces at one distance, and a leap or brick entry names just one of
// them, which can be a face buried against a neighbour that would have
// stopped the ray. The face the ray really came through opens onto a cell it
// passed, so a tied face that does is taken instead (both traces share this,
// so their normals agree).
int openHitAxis(ivec3 voxel, vec3 p, vec3 gd, int axis, int stopMode) {
  for (int k = 0; k < 3; ++k) {
    int a = (axis + k) % 3;
    if (gd[a] == 0.0) continue;
    // The face against the ray on axis a, and whether p lies on it.
    int face = gd[a] > 0.0 ? voxel[a] : voxel[a] + 1;
    if (k > 0 && abs(p[a] - float(face)) > 1e-3) continue;
    ivec3 nb = voxel;
    nb[a] -= gd[a] > 0.0 ? 1 : -1;
    if (outsideGrid(nb) || !traceStops(voxelInside(nb), stopMode)) return a;
  }
  return axis;
}

// First voxel along the ray (world origin ro, direction rd) within maxDist
// world units that stops the trace under stopMode. hitPos is the ray's entry
// point into that voxel, hitNormal the face it entered through.
bool traceHier(vec3 ro, vec3 rd, float maxDist, int stopMode, out vec3 hitPos, out vec3 hitNormal, out uint mat) {
  hitPos = vec3(0.0);
  hitNormal = vec3(0.0);
  mat = 0u;
  vec3 go = (ro - uGridOrigin) / uVoxelSize;
  // Normalised exactly as the ray-query trace does, so axis ties break alike.
  vec3 gd = normalize(rd);
  float tEnter, tExit;
  if (!gridEntry(go, gd, tEnter, tExit)) return false;
  float tEnd = min(tExit, maxDist / uVoxelSize);
  float t = max(tEnter, 0.0) + 1e-4;
  vec3 p = go + gd * t;
  ivec3 voxel = cellOf(p);
  ivec3 stp = stepOf(gd);
  vec3 invd = 1.0 / gd;
  vec3 tDelta = abs(invd);
  vec3 up = max(vec3(stp), vec3(0.0));
  vec3 tMax = ddaDist(t + (vec3(voxel) + up - p) / gd, gd);
  // A ray that starts outside the grid enters its first voxel through the
  // grid face it crossed.
  int lastAxis = 0;
  if (tEnter > 0.0) {
    vec3 tn = min(-go * invd, (vec3(uGridDim) - go) * invd);
    tn = mix(tn, vec3(-1e30), equal(gd, vec3(0.0)));
    lastAxis = (tn.x >= tn.y && tn.x >= tn.z) ? 0 : (tn.y >= tn.z ? 1 : 2);
  }
  ivec3 curBlock = ivec3(0x7fffffff);

  for (int i = 0; i < 512; ++i) {
    if (t > tEnd || outsideGrid(voxel)) return false;
    ivec3 blk = voxel >> 2;
    if (blk != curBlock) {
      curBlock = blk;
      int S = hierStep(voxel);
      if (S > 1) {
        // Leap to the exit of the empty block.
        ivec3 cellMin = voxel & ~(S - 1);
        vec3 te = ddaDist((vec3(cellMin) + up * float(S) - go) / gd, gd);
        lastAxis = (te.x <= te.y && te.x <= te.z) ? 0 : (te.y <= te.z ? 1 : 2);
        t = min(min(te.x, te.y), te.z) + 1e-4;
        p = go + gd * t;
        voxel = cellOf(p);
        tMax = ddaDist(t + (vec3(voxel) + up - p) / gd, gd);
        continue;
      }
#ifdef TRACE_PARITY
      // Restart the DDA at the block's padded entry, as the ray-query trace
      // does per brick.
      ivec3 vo = curBlock * 4;
      vec3 bmin = vec3(vo) - 1e-3;
      vec3 bmax = vec3(vo) + 4.0 + 1e-3;
      vec3 tin3 = min((bmin - go) * invd, (bmax - go) * invd);
      t = max(max(max(tin3.x, tin3.y), tin3.z), 1e-4);
      p = go + gd * t;
      voxel = clamp(ivec3(floor(p)), vo, vo + 3);
      tMax = ddaDist(t + (vec3(voxel) + up - p) * invd, gd);
      lastAxis = (tin3.x >= tin3.y && tin3.x >= tin3.z) ? 0 : (tin3.y >= tin3.z ? 1 : 2);
#endif
    }
    uint m = voxelInside(voxel);
    if (traceStops(m, stopMode)) {
      mat = m;
      hitNormal = faceNormal(openHitAxis(voxel, go + gd * t, gd, lastAxis, stopMode), gd);
      hitPos = uGridOrigin + (go + gd * t) * uVoxelSize;
      return true;
    }
    ddaStep(voxel, t, tMax, stp, tDelta, lastAxis);
  }
  return false;
}
