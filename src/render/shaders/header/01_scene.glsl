
// ---- Scene buffers ---------------------------------------------------------
// The voxel grid (one material handle per cell, 0 = empty, linear order
// x + y*dim.x + z*dim.x*dim.y), the proxy lights (two vec4 each: position and
// radius, then linear colour and intensity) and the material table (three vec4
// per material: albedo + metallic, emission + roughness, transparency, ior,
// model tag).

layout(std430, set = 0, binding = 1) buffer Voxels {
  uint voxels[];
};

layout(std430, set = 0, binding = 2) buffer Lights {
  vec4 lightData[];
};

layout(std430, set = 0, binding = 3) buffer Materials {
  vec4 matData[];
};

// Material model tags, stored as a float in the third vec4's z. Shaders branch
// on the tag, never on the coefficients.
#define MODEL_LAMBERTIAN 0u
#define MODEL_METALLIC 1u
#define MODEL_DIELECTRIC 2u
#define MODEL_ISOTROPIC 3u
#define MODEL_EMISSIVE 4u

uint matModel(uint id) {
  return uint(matData[id * 3u + 2u].z);
}

// matModel(id) == MODEL_DIELECTRIC without the float-to-uint conversion,
// which the CPU device runs lane by lane: the range of tags that truncate to
// the dielectric tag. Used on every step of the glass marches.
bool matIsDielectric(uint id) {
  float tag = matData[id * 3u + 2u].z;
  return tag >= float(MODEL_DIELECTRIC) && tag < float(MODEL_DIELECTRIC + 1u);
}
