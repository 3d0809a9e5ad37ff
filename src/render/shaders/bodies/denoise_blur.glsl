// ---- Half-resolution chain: blur -----------------------------------------------
// One invocation per half-resolution pixel, run twice (uStep 1, then 2): the
// 5 x 5 B3-spline kernel with normal, view-depth and luminance stops, the
// luminance stop scaled by the pixel's own variance. Pixels outside the
// denoised set copy themselves and are never taps.

float kernelB(int d) {
  return d == 0 ? 0.375 : (abs(d) == 1 ? 0.25 : 0.0625);
}

void main() {
  uvec2 hp = balancedInvocation();
  ivec2 hres = halfRes();
  if (hp.x >= uint(hres.x) || hp.y >= uint(hres.y)) return;
  uint hi = uint(hIndex(hp));
  vec4 self = c4Load(hi);
  if (geoHdn(hi) < 0.5) {
    c4Store(hi, self.rgb, self.a);
    return;
  }
  float rz = geoHz(hi);
  vec3 rn = geoHn(hi);
  float lc = luminance(self.rgb);
  float sigL = max(uSigmaL, 0.0) * sqrt(max(self.a, 0.0)) + 1e-4;
  float sigZ = max(uSigmaZ, 0.0) + 1e-6;

  vec3 csum = vec3(0.0);
  float vsum = 0.0, wsum = 0.0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      ivec2 q = ivec2(hp) + ivec2(dx, dy) * uStep;
      if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, hres))) continue;
      uint qi = uint(hIndex(uvec2(q)));
      if (geoHdn(qi) < 0.5) continue;
      vec4 c = c4Load(qi);
      if (!finiteTap(c)) continue;
      float d = dot(rn, geoHn(qi));
      float wn = uSigmaN > 0.0 ? pow(max(d, 0.0), uSigmaN) : 1.0;
      float wz = exp(-abs(geoHz(qi) - rz) / sigZ);
      float wl = exp(-abs(lc - luminance(c.rgb)) / sigL);
      float w = kernelB(dx) * kernelB(dy) * wn * wz * wl;
      csum += c.rgb * w;
      vsum += c.a * w * w;
      wsum += w;
    }
  }
  if (wsum > 0.0) {
    c4Store(hi, csum / wsum, vsum / (wsum * wsum));
  } else {
    bool ok = finiteTap(self);
    c4Store(hi, ok ? self.rgb : vec3(0.0), ok ? self.a : 0.0);
  }
}
