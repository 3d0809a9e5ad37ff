// ---- Temporal accumulation ---------------------------------------------------
// The first denoiser pass of a frame, one invocation per render pixel. Clamps
// fireflies against the 3 x 3 neighbourhood, blends the raw irradiance with
// the reprojected history (SVGF: uTemporalDenoise 1; with 0 every frame starts
// afresh), keeps the luminance moments that give the variance which guides the
// spatial filters, and falls back to the spatial 3 x 3 variance while the
// history is short. Sky and sharp glass pass through with variance 0.

// A raw colour the filters can use: a non-finite sample (a degenerate shading
// path) counts as missing.
vec3 rawAt(uint idx) {
  vec3 c = raw3Load(idx);
  return finiteV(c) ? c : vec3(0.0);
}

bool historyPixel(uint idx, vec3 P, out uint prevIdx) {
  prevIdx = 0u;
  ivec2 pp;
#ifdef MOTION_VEC
  if (!motionLoad(idx, pp)) return false;
  if (any(lessThan(pp, ivec2(0))) || any(greaterThanEqual(pp, uResolution))) return false;
#else
  if (!reproject(P, pp)) return false;
#endif
  prevIdx = uint(pixelIndex(uvec2(pp)));
  return true;
}

void main() {
  uvec2 gid = balancedInvocation();
  if (gid.x >= uint(uResolution.x) || gid.y >= uint(uResolution.y)) return;
  ivec2 pix = ivec2(gid);
  uint idx = uint(pixelIndex(gid));

  vec3 raw = raw3Load(idx);
  bool rawFinite = finiteV(raw);
  if (!gDenoise(idx)) {
    if (!rawFinite) raw = vec3(0.0);
    float l = luminance(raw);
    c4Store(idx, raw, 0.0);
    momStore(idx, vec4(l, l * l, 1.0, 0.0));
    histStore(idx, raw);
    return;
  }

  // Neighbour statistics: the 8 neighbours for the firefly clamp, all 9 for
  // the short-history variance; non-finite samples are left out of both.
  float s1 = 0.0, s2 = 0.0, cnt = 0.0;
  vec3 csum = vec3(0.0);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      ivec2 q = pix + ivec2(dx, dy);
      if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, uResolution))) continue;
      uint qi = uint(pixelIndex(uvec2(q)));
      if (!gDenoise(qi)) continue;
      vec3 c = raw3Load(qi);
      if (!finiteV(c)) continue;
      float l = luminance(c);
      s1 += l;
      s2 += l * l;
      cnt += 1.0;
      csum += c;
    }
  }
  // A missing centre sample takes its neighbours' mean instead of blanking
  // the pixel (or, through the filters, its whole neighbourhood).
  if (!rawFinite) raw = cnt > 0.0 ? csum / cnt : vec3(0.0);
  vec3 rawUnclamped = raw;

  if (cnt > 1.0) {
    float mean = s1 / cnt;
    float sigma = sqrt(max(s2 / cnt - mean * mean, 0.0));
    float limit = mean + 2.5 * sigma;
    float l = luminance(raw);
    if (l > limit && l > 1e-4) raw *= limit / l;
  }

  float lum = luminance(raw);
  vec3 P = gPos(idx);
  vec3 N = gNrm(idx);

  bool valid = false;
  vec3 hcol = vec3(0.0);
  vec4 mom = vec4(0.0);
  if (uTemporalDenoise == 1) {
    uint pidx;
    if (historyPixel(idx, P, pidx)) {
      valid = gPrevHit(pidx) == gHit(idx) && dot(N, gPrevNrm(pidx)) > 0.9 &&
              distance(P, gPrevPos(pidx)) < 4.0 * uVoxelSize && abs(float(gPrevMat(pidx) - gMat(idx))) < 0.5;
      if (valid) {
        hcol = histLoad(pidx);
        mom = momLoad(pidx);
        valid = finiteV(hcol) && finiteV(mom);
      }
      if (!valid) {
        hcol = vec3(0.0);
        mom = vec4(0.0);
      }
    }
  }

  // A history length of 0 (or a cap below 1) would make the blend weight
  // 1/0; at least one frame is always counted.
  float histMax = float(max(uHistMax, 1));
  float n = valid ? min(max(mom.z, 0.0) + 1.0, histMax) : 1.0;
  float alpha = valid ? clamp(max(uSvgfAlpha, 1.0 / n), 0.0, 1.0) : 1.0;
  if (uAdaptive == 1 && valid) {
    alpha = clamp(max(alpha, gradAt(gid)), 0.0, 1.0);
    n = min(n, 1.0 / max(alpha, 0.001));
  }

  vec3 col = mix(hcol, raw, alpha);
  float m1 = mix(mom.x, lum, alpha);
  float m2 = mix(mom.y, lum * lum, alpha);
  float var = max(m2 - m1 * m1, 0.0);

  if (n < 4.0) {
    float lc = luminance(rawUnclamped);
    float mean = (s1 + lc) / (cnt + 1.0);
    var = max(var, (s2 + lc * lc) / (cnt + 1.0) - mean * mean);
  }

  c4Store(idx, col, var);
  momStore(idx, vec4(m1, m2, n, 0.0));
  histStore(idx, col);
}
