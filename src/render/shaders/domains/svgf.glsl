
// ---- SVGF domain -----------------------------------------------------------

layout(scalar, set = 0, binding = 60) uniform Svgf {
  float uSvgfAlpha;
  int uHistMax;
};
