#version 460
// Fragment stage of the raster front-end: world normal, and world position
// with the material handle (0 is left by the clear where nothing was drawn).

layout(location = 0) in vec3 vWorld;
layout(location = 1) flat in vec3 vNrm;
layout(location = 2) flat in uint vMat;

layout(location = 0) out vec4 oNrm;
layout(location = 1) out vec4 oPos;

void main() {
  oNrm = vec4(normalize(vNrm), 0.0);
  oPos = vec4(vWorld, float(vMat));
}
