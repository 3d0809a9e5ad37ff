
// ---- Random numbers, Halton sequence, jitter -------------------------------
// One PCG state per invocation (seeded in the next section). The camera
// jitter walks the base-2/base-3 Halton sequence, cycling with the DLSS phase
// count when one is set; the host computes the same offsets.

uint pcg(inout uint state) {
  state = state * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// Uniform in [0, 1).
float randf(inout uint state) {
  return float(pcg(state)) * (1.0 / 4294967296.0);
}

float radicalInverse(uint i, uint b) {
  float f = 1.0;
  float r = 0.0;
  float fb = float(b);
  while (i > 0u) {
    f = f / fb;
    r = r + f * float(i % b);
    i = i / b;
  }
  return r;
}

uint haltonIdx(uint f) {
  return uJitterPhases > 0u ? (f % uJitterPhases) + 1u : f + 1u;
}

vec2 jitterAt(uint f) {
#ifdef NO_JITTER
  return vec2(0.0);
#else
  uint i = haltonIdx(f);
  return vec2(radicalInverse(i, 2u), radicalInverse(i, 3u)) - 0.5;
#endif
}

// This frame's sub-pixel camera offset in [-0.5, 0.5]^2.
vec2 cameraJitter() {
  return jitterAt(uFrame);
}

// The fixed rotated-grid sub-sample of the primary ray. DLSS needs the
// reported offset to be exactly the jitter, so it has none.
#ifdef DLSS_UPSCALE
const vec2 GBUF_SS0 = vec2(0.0, 0.0);
#else
const vec2 GBUF_SS0 = vec2(-0.25, -0.25);
#endif

// Where, relative to the pixel centre, this frame's primary ray was traced.
vec2 gbufferSampleOffset() {
  return cameraJitter() + GBUF_SS0;
}

vec2 prevGbufferSampleOffset() {
  return jitterAt(uFrame - 1u) + GBUF_SS0;
}
