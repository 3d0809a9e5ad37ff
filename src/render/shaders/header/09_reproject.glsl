
// ---- Reprojection into the previous frame ----------------------------------

// Projects P with the previous camera; false behind it or outside its frustum.
bool prevCamUV(vec3 P, out vec2 uv) {
  vec3 rel = P - uPrevCamPos;
  float z = dot(rel, uPrevCamForward);
  uv = vec2(0.0);
  if (z <= 1e-4) return false;
  float u = (dot(rel, uPrevCamRight) / z) / (uPrevTanHalfFov * uPrevAspect);
  float v = (dot(rel, uPrevCamUp) / z) / uPrevTanHalfFov;
  if (abs(u) > 1.0 || abs(v) > 1.0) return false;
  uv = vec2(u, v);
  return true;
}

// The previous frame's pixel that P falls in. P was found through this
// frame's jittered sample, so this frame's offset is what has to come off to
// land on the pixel it belongs to: a static camera then maps every pixel onto
// itself whatever the jitter does from frame to frame. (Taking off the previous
// frame's offset instead would leave the jitter difference in, which exceeds
// half a pixel on many frame pairs and would pull history from a neighbour.)
bool reproject(vec3 P, out ivec2 prevPix) {
  prevPix = ivec2(-1);
  vec2 uv;
  if (!prevCamUV(P, uv)) return false;
  vec2 sp = (uv * 0.5 + 0.5) * vec2(uResolution) - gbufferSampleOffset();
  prevPix = ivec2(floor(sp));
  return all(greaterThanEqual(prevPix, ivec2(0))) && all(lessThan(prevPix, uResolution));
}

// A continuous pixel-centre coordinate for a bilinear history fetch. The
// history is stored on integer pixels without jitter, so this frame's sample
// offset is removed: gbufferSampleOffset(), passed in because the caller has
// it already and its Halton walk is a loop the CPU device reruns for every
// batch of lanes.
bool reprojectF(vec3 P, vec2 sampleOffset, out vec2 prevCoord) {
  prevCoord = vec2(0.0);
  vec2 uv;
  if (!prevCamUV(P, uv)) return false;
  prevCoord = (uv * 0.5 + 0.5) * vec2(uResolution) - sampleOffset - 0.5;
  return true;
}

bool reprojectF(vec3 P, out vec2 prevCoord) {
  return reprojectF(P, gbufferSampleOffset(), prevCoord);
}
