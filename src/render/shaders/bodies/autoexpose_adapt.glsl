// ---- Auto-exposure adaptation ------------------------------------------------
// Reduces the histogram to a trimmed log-average luminance, derives the target
// exposure from the key value and moves the persisted exposure towards it by
// a frame-rate-independent exponential step. One workgroup; the reduction is
// serial because it is only 256 bins.

shared uint sAeCounts[256];

void main() {
  uint lid = gl_LocalInvocationIndex;
  for (uint k = 0u; k < 4u; ++k) sAeCounts[lid + 64u * k] = aeHist[lid + 64u * k];
  memoryBarrierShared();
  barrier();
  if (lid != 0u) return;

  float total = 0.0;
  for (uint b = 0u; b < 256u; ++b) total += float(sAeCounts[b]);
  // Nothing was metered: keep the exposure rather than adapt to nothing.
  if (total <= 0.0) return;

  float lowCut = uAeTrimLow * total;
  float highCut = total - uAeTrimHigh * total;
  float cum = 0.0;
  float wsum = 0.0;
  float wcount = 0.0;
  for (uint b = 0u; b < 256u; ++b) {
    float c = float(sAeCounts[b]);
    if (c > 0.0) {
      float w = max(0.0, min(cum + c, highCut) - max(cum, lowCut));
      // Near-black takes its share of the low trim but has no log luminance.
      if (w > 0.0 && b != 0u) {
        wsum += aeBinToLogLum(b) * w;
        wcount += w;
      }
    }
    cum += c;
  }

  float avgLum = wcount > 0.0 ? exp2(wsum / wcount) : 1.0;
  // min/max rather than clamp: clamp is undefined when the limits cross.
  float target = min(max(uAeKey / max(avgLum, 1e-4), uAeMinExposure), uAeMaxExposure);
  float prev = aeExposure;
  float rate = target < prev ? uAeSpeedUp : uAeSpeedDown;
  float k = clamp(1.0 - exp(-rate * uDt), 0.0, 1.0);
  aeExposure = prev + (target - prev) * k;
}
