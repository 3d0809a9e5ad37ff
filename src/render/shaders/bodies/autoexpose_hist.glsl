// ---- Auto-exposure histogram -------------------------------------------------
// Counts a subset of the pixels present is about to tone-map into 256 log2
// luminance bins. Each workgroup first fills a shared histogram, so global
// atomics are at most one per populated bin per workgroup.

shared uint sAeHist[256];

void main() {
  uint lid = gl_LocalInvocationIndex;
  for (uint k = 0u; k < 4u; ++k) sAeHist[lid + 64u * k] = 0u;
  memoryBarrierShared();
  barrier();

  // Every invocation reaches both barriers; only the sampling is skipped.
  uvec2 pix = balancedInvocation();
#ifdef D_AEHIST_RR
  // A stride of 0 would divide by zero; it means every pixel.
  uint stride = uint(max(uAeStride, 1));
  bool take = all(lessThan(ivec2(pix), uAeTargetRes)) && pix.x % stride == 0u && pix.y % stride == 0u;
#else
  // One pixel in four: the image loads dominate the cost of this pass.
  bool take = all(lessThan(ivec2(pix), uResolution)) && (pix.x & 1u) == 0u && (pix.y & 1u) == 0u;
#endif
  if (take) {
#ifdef D_AEHIST_RR
    vec3 c = imageLoad(rrHdrOutImg, ivec2(pix)).rgb;
#else
    vec3 c = finalAtPixel(ivec2(pix));
#endif
    float lum = dot(c, vec3(0.2126, 0.7152, 0.0722));
    atomicAdd(sAeHist[aeLumToBin(lum)], 1u);
  }
  memoryBarrierShared();
  barrier();

  for (uint k = 0u; k < 4u; ++k) {
    uint i = lid + 64u * k;
    uint n = sAeHist[i];
    if (n != 0u) atomicAdd(aeHist[i], n);
  }
}
