// ---- Half-resolution chain: downsample ---------------------------------------
// One invocation per half-resolution pixel: a bilateral 2 x 2 average around
// the reference texel (the block's first, clamped to the image), weighted by
// view depth and normal, over texels of the reference's kind (denoised or
// not). Stores the half-size colour and the geometry key the blur and the
// upsample compare against.

void main() {
  uvec2 hp = balancedInvocation();
  ivec2 hres = halfRes();
  if (hp.x >= uint(hres.x) || hp.y >= uint(hres.y)) return;
  ivec2 last = uResolution - 1;
  ivec2 base = ivec2(hp) * 2;
  uint ref = uint(pixelIndex(uvec2(min(base, last))));
  float rz = viewZ(gPos(ref));
  vec3 rn = gNrm(ref);
  bool rdn = gDenoise(ref);

  vec4 sum = vec4(0.0);
  float wsum = 0.0;
  for (int dy = 0; dy <= 1; ++dy) {
    for (int dx = 0; dx <= 1; ++dx) {
      uint t = uint(pixelIndex(uvec2(min(base + ivec2(dx, dy), last))));
      if (gDenoise(t) != rdn) continue;
      vec4 c = c4Load(t);
      if (!finiteTap(c)) continue;
      float w = exp(-abs(viewZ(gPos(t)) - rz) / (2.0 * uVoxelSize + 1e-4)) * pow(max(dot(rn, gNrm(t)), 0.0), 32.0);
      sum += c * w;
      wsum += w;
    }
  }
  vec4 outC = wsum > 0.0 ? sum / wsum : c4Load(ref);
  uint hi = uint(hIndex(hp));
  c4Store(hi, outC.rgb, outC.a);
  geoHStore(hi, rz, rn, rdn);
}
