// ---- Shadow-mask trace -----------------------------------------------------
// One invocation per mask pixel: one cone-sampled shadow ray for the sun and
// for each proxy slot due this frame (round robin, or at once when its light
// changed), blended into the reprojected history of that slot.

// The occluder distance and visibility of one slot's shadow ray from P.
vec2 traceSlot(int s, vec3 P, vec3 N, inout uint rng) {
  vec3 ro = P + N * (uVoxelSize * SHADOW_BIAS);
  if (s == 0) {
    vec3 L = -uSunDir;
    if (all(equal(uSunColor, vec3(0.0))) || dot(N, L) <= 0.0) return vec2(1.0, MASK_SENTINEL);
    vec3 dir = coneSample(L, SUN_COS_MAX, rng);
    float t = traceShadowT(ro, dir, length(vec3(uGridDim)) * uVoxelSize);
    return vec2(t < MASK_SENTINEL ? 0.0 : 1.0, t);
  }
  int id = uMaskSlot[s];
  if (!maskLightValid(id)) return vec2(1.0, MASK_SENTINEL);
  vec4 pr = lightData[2 * id];
  if (dot(N, normalize(pr.xyz - P)) <= 0.0) return vec2(1.0, MASK_SENTINEL);
  float shadowMax;
  vec3 dir = sampleProxyDir(pr, P, rng, shadowMax);
  float t = traceShadowT(ro, dir, shadowMax);
  return vec2(t < MASK_SENTINEL ? 0.0 : 1.0, t);
}

// The occluder distance after blending a new ray into the history. Only two
// real distances are averaged: the "no occluder" value would pull the mean
// to thousands of units, and the filter would then open its widest penumbra
// on the lit side of every shadow edge and blur shadow into the light.
float maskBlendHitT(float histT, float rayT, float alpha) {
  if (rayT >= MASK_SENTINEL) return histT;
  if (histT >= MASK_SENTINEL) return rayT;
  return mix(histT, rayT, alpha);
}

// The mask pixel that held this surface last frame, or -1.
int maskHistoryPixel(uint fidx, vec3 P, vec3 N) {
  ivec2 pp;
#ifdef MOTION_VEC
  if (!motionLoad(fidx, pp)) return -1;
  if (any(lessThan(pp, ivec2(0))) || any(greaterThanEqual(pp, uResolution))) return -1;
#else
  if (!reproject(P, pp)) return -1;
#endif
  uint pidx = uint(pixelIndex(uvec2(pp)));
  if (gPrevHit(pidx) != gHit(fidx)) return -1;
  if (dot(gPrevNrm(pidx), N) <= 0.9) return -1;
  if (distance(gPrevPos(pidx), P) >= 4.0 * uVoxelSize) return -1;
  if (abs(float(gPrevMat(pidx) - gMat(fidx))) >= 0.5) return -1;
  ivec2 hp = min(pp / uMaskScale, uMaskDim - 1);
  return hp.y * uMaskDim.x + hp.x;
}

void main() {
  ivec2 mpix = ivec2(balancedInvocation());
  if (!maskInside(mpix)) return;
  int mp = mpix.y * uMaskDim.x + mpix.x;
  uint fidx = maskTexel(mpix);
  if (!gDenoise(fidx)) {
    for (int s = 0; s < MASK_SLOTS; ++s) maskStore(mp, s, 1.0, MASK_SENTINEL);
    return;
  }
  vec3 P = gPos(fidx);
  vec3 N = gNrm(fidx);
  uint rng = seedFrom(uvec2(mpix), uFrame * 32u + 7u + uPassSeed);

  int hist = maskHistoryPixel(fidx, P, N);
  uint R = max(uMaskRefresh, 1u);
  uint phase = (uFrame * R) % 5u;

  for (int s = 0; s < MASK_SLOTS; ++s) {
    if (s > 0 && uMaskSlot[s] < 0) {
      maskStore(mp, s, 1.0, MASK_SENTINEL);
      continue;
    }
    bool dirty = ((uMaskDirty >> uint(s)) & 1u) != 0u;
    bool refresh = s == 0 || (uint(s - 1) + 5u - phase) % 5u < R || dirty;
    bool reset = hist < 0 || dirty;
    vec2 h = hist >= 0 ? maskLoad(hist, s) : vec2(1.0, MASK_SENTINEL);
    if (refresh || reset) {
      vec2 r = traceSlot(s, P, N, rng);
      if (reset) {
        maskStore(mp, s, r.x, r.y);
      } else {
        maskStore(mp, s, mix(h.x, r.x, uMaskAlpha), maskBlendHitT(h.y, r.y, uMaskAlpha));
      }
    } else {
      maskStore(mp, s, h.x, h.y);
    }
  }
}
