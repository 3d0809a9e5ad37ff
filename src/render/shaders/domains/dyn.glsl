
// ---- Dynamic-voxel domain --------------------------------------------------

layout(scalar, set = 0, binding = 58) uniform Dyn {
  uint uDynCount;
};
