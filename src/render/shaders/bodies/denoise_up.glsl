// ---- Half-resolution chain: bilateral upsample -------------------------------
// One invocation per render pixel: the 3 x 3 half-resolution pixels around
// pixel / 2, weighted by view depth and normal against this pixel's own
// G-buffer. Pixels outside the denoised set, and pixels no half-size
// neighbour matches, keep the temporal pass's value already in the output.

void main() {
  uvec2 gid = balancedInvocation();
  if (gid.x >= uint(uResolution.x) || gid.y >= uint(uResolution.y)) return;
  uint idx = uint(pixelIndex(gid));
  if (!gDenoise(idx)) return;
  float z = viewZ(gPos(idx));
  vec3 N = gNrm(idx);
  ivec2 hres = halfRes();
  ivec2 centre = ivec2(gid) / 2;

  vec4 sum = vec4(0.0);
  float wsum = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      ivec2 h = clamp(centre + ivec2(dx, dy), ivec2(0), hres - 1);
      uint hi = uint(hIndex(uvec2(h)));
      if (geoHdn(hi) < 0.5) continue;
      vec4 c = c4Load(hi);
      if (!finiteTap(c)) continue;
      float w = exp(-abs(geoHz(hi) - z) / (2.0 * uVoxelSize + 1e-4)) * pow(max(dot(N, geoHn(hi)), 0.0), 32.0);
      sum += c * w;
      wsum += w;
    }
  }
  if (wsum > 0.0) c4Store(idx, sum.rgb / wsum, sum.a / wsum);
}
