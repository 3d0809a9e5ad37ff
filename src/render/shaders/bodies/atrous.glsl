// ---- À-trous iteration ---------------------------------------------------------
// One step of the full-resolution edge-stopping wavelet filter, one
// invocation per render pixel: a 5 x 5 B3-spline kernel spread uStep pixels
// apart, weighted by normal, tangent-plane depth and (SVGF) a luminance stop
// scaled by the prefiltered variance. The first iteration also writes the
// colour history; later ones may skip pixels whose variance has converged.
// Sky and sharp glass are copied and never enter a neighbour's sum.

bool inImage(ivec2 q) {
  return all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, uResolution));
}

float kernelB(int d) {
  return d == 0 ? 0.375 : (abs(d) == 1 ? 0.25 : 0.0625);
}

// The variance smoothed over the 3 x 3 block (centre 1/4, edges 1/8,
// corners 1/16), renormalised over the denoise pixels that exist.
float prefilteredVariance(ivec2 pix) {
  float sum = 0.0, wsum = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      ivec2 q = pix + ivec2(dx, dy);
      if (!inImage(q)) continue;
      uint qi = uint(pixelIndex(uvec2(q)));
      if (!gDenoise(qi)) continue;
      float v = c4Load(qi).a;
      if (isnan(v) || isinf(v)) continue;
      float w = (dx == 0 ? 2.0 : 1.0) * (dy == 0 ? 2.0 : 1.0) * 0.0625;
      sum += v * w;
      wsum += w;
    }
  }
  return sum / max(wsum, 1e-6);
}

void main() {
  ivec2 pix = uSwizzle == 1 ? swizzledPix() : ivec2(balancedInvocation());
  if (!inImage(pix)) return;
  uint idx = uint(pixelIndex(uvec2(pix)));

  vec4 self = c4Load(idx);
  if (!gDenoise(idx)) {
    c4Store(idx, self.rgb, self.a);
    if (uFirstIter == 1) histStore(idx, self.rgb);
    return;
  }

  vec3 P = gPos(idx);
  vec3 N = gNrm(idx);
  float lc = luminance(self.rgb);
  float gvar = uUseLum == 1 ? prefilteredVariance(pix) : self.a;
  float sigL = max(uSigmaL, 0.0) * sqrt(max(gvar, 0.0)) + 1e-4;
  float sigZ = max(uSigmaZ, 0.0) + 1e-6;

  if (uAdaptiveAtrous == 1 && uFirstIter == 0 && gvar < uVarEps) {
    c4Store(idx, self.rgb, self.a);
    return;
  }

  // Full precision sums, or (uFp16) half-precision sums of half-float taps
  // with each weight rounded to half; the edge stops stay 32-bit either way.
  vec3 csum = vec3(0.0);
  float vsum = 0.0, wsum = 0.0;
  f16vec3 csumH = f16vec3(0.0);
  float16_t vsumH = float16_t(0.0), wsumH = float16_t(0.0);
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      ivec2 q = pix + ivec2(dx, dy) * uStep;
      if (!inImage(q)) continue;
      uint qi = uint(pixelIndex(uvec2(q)));
      if (!gDenoise(qi)) continue;
      vec4 c = c4Load(qi);
      if (!finiteV(c)) continue;
      float d = dot(N, gNrm(qi));
      float wn = uSigmaN > 0.0 ? pow(max(d, 0.0), uSigmaN) : 1.0;
      float wz = exp(-abs(dot(P - gPos(qi), N)) / sigZ);
      float wl = uUseLum == 1 ? exp(-abs(lc - luminance(c.rgb)) / sigL) : 1.0;
      float w = kernelB(dx) * kernelB(dy) * wn * wz * wl;
      if (uFp16 != 0) {
        f16vec4 ch = c4LoadH(qi);
        float16_t wh = float16_t(w);
        csumH += ch.rgb * wh;
        vsumH += ch.a * wh * wh;
        wsumH += wh;
      } else {
        csum += c.rgb * w;
        vsum += c.a * w * w;
        wsum += w;
      }
    }
  }
  if (uFp16 != 0) {
    csum = vec3(csumH);
    vsum = float(vsumH);
    wsum = float(wsumH);
  }

  vec3 outC = self.rgb;
  float outV = self.a;
  if (wsum > 0.0 && finiteV(vec4(csum, vsum))) {
    outC = csum / wsum;
    outV = vsum / (wsum * wsum);
  } else if (!finiteV(self)) {
    outC = vec3(0.0);
    outV = 0.0;
  }
  c4Store(idx, outC, outV);
  if (uFirstIter == 1) histStore(idx, outC);
}
