// ---- Shadow-mask filter ----------------------------------------------------
// One à-trous step over the masks: each slot is blurred by a Gaussian as wide
// as its estimated penumbra, with geometric edge stops, so that a contact
// shadow stays crisp and a distant occluder's soft shadow loses its noise.

const float MASK_KERNEL[3] = float[3](0.375, 0.25, 0.0625);

// The penumbra radius in world units of slot s at P for an occluder hitT away.
float maskPenumbra(int s, vec3 P, float hitT) {
  if (hitT >= MASK_SENTINEL) return 0.0;
  if (s == 0) return 0.017455 * hitT;  // tan(1 degree): the sun's disc
  int id = uMaskSlot[s];
  if (!maskLightValid(id)) return 0.0;
  vec4 pr = lightData[2 * id];
  float d = distance(P, pr.xyz);
  return pr.w * hitT / max(d - hitT, 0.001);
}

void main() {
  ivec2 mpix = ivec2(balancedInvocation());
  if (!maskInside(mpix)) return;
  int mp = mpix.y * uMaskDim.x + mpix.x;
  uint fidx = maskTexel(mpix);
  if (!gDenoise(fidx)) {
    for (int s = 0; s < MASK_SLOTS; ++s) maskOut[mp * MASK_SLOTS + s] = maskIn[mp * MASK_SLOTS + s];
    return;
  }
  vec3 P = gPos(fidx);
  vec3 N = gNrm(fidx);
  float z = max(dot(P - uCamPos, uCamForward), 0.001);
  float pixelWorld = 2.0 * z * uTanHalfFov / float(uMaskDim.y);

  // The smallest occluder distance around, for pixels whose own ray was lit:
  // the penumbra's lit side still needs the width of the shadow next to it.
  float nbMin[MASK_SLOTS];
  for (int s = 0; s < MASK_SLOTS; ++s) nbMin[s] = MASK_SENTINEL;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      ivec2 q = mpix + ivec2(dx, dy);
      if (!maskInside(q) || !gDenoise(maskTexel(q))) continue;
      int qp = q.y * uMaskDim.x + q.x;
      for (int s = 0; s < MASK_SLOTS; ++s) {
        if (s > 0 && uMaskSlot[s] < 0) continue;  // stored as lit below, whatever it held
        nbMin[s] = min(nbMin[s], maskLoad(qp, s).y);
      }
    }
  }

  bool slotActive[MASK_SLOTS];
  float sigma2[MASK_SLOTS];
  float hitT[MASK_SLOTS];
  vec2 self[MASK_SLOTS];
  bool anyActive = false;
  for (int s = 0; s < MASK_SLOTS; ++s) {
    slotActive[s] = false;
    sigma2[s] = 0.25;
    self[s] = maskLoad(mp, s);
    hitT[s] = self[s].y >= MASK_SENTINEL ? nbMin[s] : self[s].y;
    if (s > 0 && uMaskSlot[s] < 0) {
      maskStore(mp, s, 1.0, MASK_SENTINEL);
      continue;
    }
    float r = clamp(maskPenumbra(s, P, hitT[s]) / max(pixelWorld, 1e-6), 0.0, 40.0);
    if (r < 0.5) {
      maskStore(mp, s, self[s].x, self[s].y);
      continue;
    }
    slotActive[s] = true;
    sigma2[s] = max(r * r * 0.25, 0.25);
    anyActive = true;
  }
  if (!anyActive) return;

  // The Gaussian is separable: per slot, its value at 0, 1 and 2 steps
  // along an axis, so a tap costs a product instead of an exponential.
  float vsum[MASK_SLOTS];
  float wsum[MASK_SLOTS];
  vec3 gauss[MASK_SLOTS];
  float st = float(uStep);
  // Rings whose Gaussian weight is below 1e-6 for every active slot cannot
  // move the result; at the wider steps a narrow penumbra needs only the
  // centre and its eight neighbours, or the centre alone.
  int reach = 0;
  for (int s = 0; s < MASK_SLOTS; ++s) {
    vsum[s] = 0.0;
    wsum[s] = 0.0;
    float k = -st * st / (2.0 * sigma2[s]);
    gauss[s] = vec3(1.0, exp(k), exp(4.0 * k));
    if (!slotActive[s]) continue;
    if (gauss[s].z > 1e-6) reach = 2;
    else if (gauss[s].y > 1e-6) reach = max(reach, 1);
  }
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      ivec2 off = ivec2(dx, dy) * uStep;
      ivec2 q = mpix + off;
      if (!maskInside(q)) continue;
      uint t = maskTexel(q);
      if (!gDenoise(t)) continue;
      float wgeo = MASK_KERNEL[abs(dx)] * MASK_KERNEL[abs(dy)] * pow(max(dot(N, gNrm(t)), 0.0), uSigmaN) *
                   exp(-abs(dot(P - gPos(t), N)) / (uSigmaZ + 1e-6));
      if (wgeo <= 0.0) continue;
      int qp = q.y * uMaskDim.x + q.x;
      for (int s = 0; s < MASK_SLOTS; ++s) {
        if (!slotActive[s]) continue;
        float w = wgeo * gauss[s][abs(dx)] * gauss[s][abs(dy)];
        vsum[s] += maskLoad(qp, s).x * w;
        wsum[s] += w;
      }
    }
  }
  for (int s = 0; s < MASK_SLOTS; ++s) {
    if (!slotActive[s]) continue;
    maskStore(mp, s, wsum[s] > 0.0 ? vsum[s] / wsum[s] : self[s].x, hitT[s]);
  }
}
