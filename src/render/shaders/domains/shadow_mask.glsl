
// ---- Shadow-mask domain ----------------------------------------------------

#ifdef D_SMASK
layout(scalar, set = 0, binding = 67) uniform Mask {
  uint uMaskRefresh;
  uint uMaskDirty;
  float uMaskAlpha;
  int uMaskSlot[6];
  ivec2 uMaskDim;
  int uMaskScale;
};

// Six words per mask pixel, one per slot (slot 0 the sun, 1..5 proxy lights):
// two half floats, visibility (0 shadowed .. 1 lit) and the distance to the
// occluder the shadow ray found, MASK_SENTINEL when it found none.
#define MASK_SLOTS 6
#define MASK_SENTINEL 65504.0

// The passes of one frame ping-pong between these two; the host swaps the
// buffers after every dispatch, so a pass always reads 51 and writes 52.
layout(std430, set = 0, binding = 51) readonly buffer MaskIn {
  uint maskIn[];
};
layout(std430, set = 0, binding = 52) writeonly buffer MaskOut {
  uint maskOut[];
};

uint maskPack(float vis, float hitT) {
  return packHalf2x16(vec2(vis, min(hitT, MASK_SENTINEL)));
}

// (visibility, hitT)
vec2 maskUnpack(uint w) {
  return unpackHalf2x16(w);
}

vec2 maskLoad(int maskPixel, int slot) {
  return maskUnpack(maskIn[maskPixel * MASK_SLOTS + slot]);
}

void maskStore(int maskPixel, int slot, float vis, float hitT) {
  maskOut[maskPixel * MASK_SLOTS + slot] = maskPack(vis, hitT);
}

bool maskInside(ivec2 mp) {
  return all(greaterThanEqual(mp, ivec2(0))) && all(lessThan(mp, uMaskDim));
}

// The render texel whose geometry stands for mask pixel mp: the top-left
// texel of its block.
uint maskTexel(ivec2 mp) {
  ivec2 fp = min(mp * uMaskScale, uResolution - 1);
  return uint(pixelIndex(uvec2(fp)));
}

// Any-hit shadow ray that also reports how far away the occluder was.
float traceShadowT(vec3 ro, vec3 rd, float maxDist) {
  vec3 hitPos, hitNormal;
  uint mat;
#if defined(TRACE_RQ) && !defined(SHADOW_SW)
  bool hit = traceHierRQ(ro, rd, maxDist, 2, hitPos, hitNormal, mat);
#else
  bool hit = traceHier(ro, rd, maxDist, 2, hitPos, hitNormal, mat);
#endif
  return hit ? distance(ro, hitPos) : MASK_SENTINEL;
}

bool maskLightValid(int id) {
  return id >= 0 && id < uNumLights;
}

// The six filtered visibilities at render pixel idx. At half resolution the
// 2x2 mask pixels around it are blended bilinearly, weighted by how well
// their geometry matches this pixel's, so shadows do not bleed across edges.
void maskGather(uint idx, vec3 P, vec3 N, out float vis[MASK_SLOTS]) {
  ivec2 pix = pxCoord(idx);
  if (uMaskScale <= 1) {
    int mp = pix.y * uMaskDim.x + pix.x;
    for (int s = 0; s < MASK_SLOTS; ++s) vis[s] = maskLoad(mp, s).x;
    return;
  }
  vec2 h = (vec2(pix) + 0.5) / float(uMaskScale) - 0.5;
  ivec2 base = ivec2(floor(h));
  vec2 f = h - vec2(base);
  float sum[MASK_SLOTS];
  for (int s = 0; s < MASK_SLOTS; ++s) sum[s] = 0.0;
  float wsum = 0.0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      ivec2 q = base + ivec2(i, j);
      if (!maskInside(q)) continue;
      uint t = maskTexel(q);
      if (!gDenoise(t)) continue;
      float bw = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
      float w = bw * pow(max(dot(N, gNrm(t)), 0.0), 8.0) *
                    exp(-abs(dot(P - gPos(t), N)) / (2.0 * uVoxelSize + 1e-6)) +
                1e-4;
      int mp = q.y * uMaskDim.x + q.x;
      for (int s = 0; s < MASK_SLOTS; ++s) sum[s] += w * maskLoad(mp, s).x;
      wsum += w;
    }
  }
  if (wsum > 0.0) {
    for (int s = 0; s < MASK_SLOTS; ++s) vis[s] = sum[s] / wsum;
    return;
  }
  ivec2 q = clamp(ivec2(h + 0.5), ivec2(0), uMaskDim - 1);
  int mp = q.y * uMaskDim.x + q.x;
  for (int s = 0; s < MASK_SLOTS; ++s) vis[s] = maskLoad(mp, s).x;
}

// Direct light with the masks: the slotted lights shaded analytically times
// their filtered visibility (no shadow ray), the lights without a slot by one
// importance-sampled ray, and the sun returned on its own.
vec3 maskedDirect(uint idx, vec3 P, vec3 N, uint mat, inout uint rng, out vec3 sun) {
  float vis[MASK_SLOTS];
  maskGather(idx, P, N, vis);

  int n = min(uNumLights, NEE_MAXL);
  uint slotted = 0u;

  vec3 sum = vec3(0.0);
  for (int s = 1; s < MASK_SLOTS; ++s) {
    int id = uMaskSlot[s];
    if (!maskLightValid(id)) continue;
    sum += lightContribution(id, P, N, mat) * vis[s];
    if (id < NEE_MAXL) slotted |= 1u << id;
  }

  // The tail: one ray for the lights without a slot, picked by their
  // unshadowed luminance.
  vec3 c[NEE_MAXL];
  float p[NEE_MAXL];
  float W = 0.0;
  for (int i = 0; i < n; ++i) {
    c[i] = vec3(0.0);
    p[i] = 0.0;
    if ((slotted & (1u << i)) != 0u) continue;
    c[i] = lightContribution(i, P, N, mat);
    p[i] = luminance(c[i]);
    W += p[i];
  }
  if (W > 0.0) {
    // Slotted lights weigh nothing here, so they are never drawn.
    int j = pickLight(p, slotted, n, randf(rng) * W);
    sum += neeShade(j, P, N, c[j] * W / max(p[j], 1e-20), rng);
  }

  sun = vec3(0.0);
  vec3 L = -uSunDir;
  if (!all(equal(uSunColor, vec3(0.0))) && dot(N, L) > 0.0) {
    sun = evalBRDF(N, L, normalize(uCamPos - P), getMaterial(mat)) * uSunColor * vis[0];
  }
  return sum;
}
#endif
