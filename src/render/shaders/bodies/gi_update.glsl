// ---- Irradiance-cache update pass ------------------------------------------
// One invocation per open slot touched this frame (a slot is one face of one
// surface voxel, swept round-robin from uGiCursor). The face traces uGiSpp
// cosine-distributed rays; a hit is shaded with its emission, direct light
// and the cache itself (so bounces build up over frames), a miss with the
// sky. The estimate of the face's irradiance is blended into the slot: fast
// while the slot warms up, slowly after, with a firefly clamp against the
// slot's value and a re-arm of the warm-up when the light really darkens.
//
// The pass runs as two dispatches: step 0 traces and keeps each estimate,
// step 1 blends them in. Tracing reads the cache at its hits, so blending in
// the same dispatch would let a read race another invocation's write: the
// result would depend on thread timing and frames would not repeat.

// Estimate of touch tid (rgb) and whether it is blended in (w > 0).
layout(std430, set = 0, binding = 71) buffer GiEstimates {
  vec4 giEst[];
};

// The touches both steps run over, listed by the host: their count, then
// their indices. Buried faces keep their value and are left out, because a
// CPU device runs all of a vector's straight-line code even for lanes that
// have returned; the list takes a block's touches face by face, so a vector
// holds one face of eight voxels and its rays share a hemisphere.
layout(std430, set = 0, binding = 72) readonly buffer GiOpenTouches {
  uint giOpenTouches[];
};

// The touch count lives in a half float, which counts whole numbers exactly
// only up to 2048; a longer warm-up would never end.
#define GI_MAX_TOUCHES 2048u
// The largest finite half float: anything above would be stored as infinity.
#define GI_HALF_MAX 65504.0

// Blends estimate `est` into slot (vidx, face).
// The slot's two words are read once: the device gathers every read of a
// writable buffer lane by lane, and cannot merge the two reads of one word.
// The count is a whole number from 0 to the warm-up, so it is compared as a
// float (a float-to-integer conversion costs many instructions there).
void giBlend(uint vidx, uint face, vec3 est) {
  uint b0 = 12u * vidx + 2u * face;
  vec2 rg = unpackHalf2x16(giCache[b0]);
  vec2 bn = unpackHalf2x16(giCache[b0 + 1u]);
  vec3 old = vec3(rg, bn.x);
  uint warmup = min(uGiWarmup, GI_MAX_TOUCHES);
  float warmupF = float(warmup);
  float nOld = warmup > 0u ? bn.y : 0.0;
  float lumOld = luminance(old);

  if (uGiClamp > 0.0) {
    float floorV = uGiClampFloor;
    if (uGiFloorRel > 0.0 && warmup > 0u && nOld >= warmupF) floorV = min(uGiClampFloor, uGiFloorRel * lumOld);
    float cap = uGiClamp * lumOld + floorV;
    float lumEst = luminance(est);
    // A cap of zero or below has nothing to measure against (an empty slot
    // without a floor): clamping would pin the slot at zero for good, or turn
    // the estimate negative, so the estimate goes in as it is.
    if (cap > 0.0 && lumEst > cap) est *= cap / lumEst;
  }

  float alpha = uGiAlpha;
  float nNew = 0.0;
  if (warmup > 0u) {
    if (nOld < warmupF) alpha = uGiAlphaWarm;
    bool dark = uGiRearm > 0.0 && luminance(est) < uGiRearm * lumOld && lumOld > uGiClampFloor;
    nNew = dark ? max(0.0, nOld - uGiRearmDec) : min(nOld + 1.0, warmupF);
  }

  vec3 v = clamp(mix(old, est, alpha), vec3(0.0), vec3(GI_HALF_MAX));
  giCache[b0] = packHalf2x16(v.rg);
  giCache[b0 + 1u] = giPackBlueCount(v.b, nNew);
}

void main() {
  uint width = 8u * gl_NumWorkGroups.x;
  uvec2 inv = balancedInvocation();
  uint i = inv.x + inv.y * width;
  if (i >= giOpenTouches[0]) return;
  uint tid = giOpenTouches[1u + i];
  uint total = 6u * uGiSurfCount;
  if (total == 0u) return;

  // The cursor lies below the total and the touches do not exceed it, so one
  // subtraction wraps the slot (the device divides lane by lane).
  uint slot = tid < total - uGiCursor ? uGiCursor + tid : tid - (total - uGiCursor);
  uint entry = slot / 6u;
  uint face = slot - 6u * entry;
  uint vidx = giSlots[entry];
  if (uStep != 0) {
    vec4 e = giEst[tid];
    if (e.w > 0.0) giBlend(vidx, face, e.rgb);
    return;
  }
  uint plane = uint(uGridDim.x) * uint(uGridDim.y);
  uint cz = vidx / plane;
  uint rem = vidx - cz * plane;
  uint cy = rem / uint(uGridDim.x);
  ivec3 c = ivec3(int(rem - cy * uint(uGridDim.x)), int(cy), int(cz));

  vec3 fn = GI_FACE_N[face];
  // A buried face spends no ray and keeps its value (the host lists none;
  // the rule stays here with the estimate it implies).
  if (voxelAt(c + ivec3(fn)) != 0u) {
    giEst[tid] = vec4(0.0);
    return;
  }

  // The face centre, a hair outside the face.
  vec3 origin = uGridOrigin + (vec3(c) + 0.5 + 0.5 * fn) * uVoxelSize + fn * (0.01 * uVoxelSize);
  vec3 sum = vec3(0.0);
  for (uint s = 0u; s < uGiSpp; ++s) {
    uint rng = seedFrom(uvec2(vidx, face), uFrame * 26699u + uGiCursor + 1u + s * 9973u);
    vec3 dir = cosineHemisphere(fn, rng);
    vec3 hp, hn;
    uint hm;
    vec3 Li;
    if (!traceVoxels(origin, dir, hp, hn, hm)) {
      Li = skyColor(dir);
    } else {
      Li = matEmission(hm) + neeDirect(hp, hn, hm, rng) + sunDirect(hp, hn, hm, rng) +
           matAlbedo(hm) / PI * giCacheIrradianceR(hp, hn, uGiBlend, GI_FLAT_IRRADIANCE);
    }
    // A cosine-distributed ray (pdf cos / PI) estimates the irradiance as PI * Li.
    sum += PI * Li;
  }
  vec3 est = sum / float(uGiSpp);
  // One bad sample must not poison the slot and, through the bounces, its
  // neighbours for good.
  bool finite = !any(isnan(est)) && !any(isinf(est));
  giEst[tid] = finite ? vec4(est, 1.0) : vec4(0.0);
}

