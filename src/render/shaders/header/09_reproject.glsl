
// ---- Reprojection into the previous frame ----------------------------------

// Projects P onto the previous camera's image plane; false behind it.
bool prevCamPlane(vec3 P, out vec2 uv) {
  vec3 rel = P - uPrevCamPos;
  float z = dot(rel, uPrevCamForward);
  uv = vec2(0.0);
  if (z <= 1e-4) return false;
  uv = vec2((dot(rel, uPrevCamRight) / z) / (uPrevTanHalfFov * uPrevAspect),
            (dot(rel, uPrevCamUp) / z) / uPrevTanHalfFov);
  return true;
}

// The same, and false outside the previous camera's frustum.
bool prevCamUV(vec3 P, out vec2 uv) {
  if (!prevCamPlane(P, uv)) return false;
  if (abs(uv.x) > 1.0 || abs(uv.y) > 1.0) {
    uv = vec2(0.0);
    return false;
  }
  return true;
}

// The previous frame's pixel that P falls in. P was found through this
// frame's jittered sample, so this frame's offset is what has to come off to
// land on the pixel it belongs to: a static camera then maps every pixel onto
// itself whatever the jitter does from frame to frame. (Taking off the previous
// frame's offset instead would leave the jitter difference in, which exceeds
// half a pixel on many frame pairs and would pull history from a neighbour.)
//
// The image decides, not the frustum: the sample offset reaches up to three
// quarters of a pixel past the image edge, so a border pixel's own surface can
// lie just outside the frustum and still belong to that pixel. The test is made
// on the unrounded coordinate, so a point far off screen never meets an
// integer conversion out of range.
bool reproject(vec3 P, out ivec2 prevPix) {
  prevPix = ivec2(-1);
  vec2 uv;
  if (!prevCamPlane(P, uv)) return false;
  vec2 sp = (uv * 0.5 + 0.5) * vec2(uResolution) - gbufferSampleOffset();
  if (!(all(greaterThanEqual(sp, vec2(0.0))) && all(lessThan(sp, vec2(uResolution))))) return false;
  prevPix = ivec2(floor(sp));
  return true;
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
