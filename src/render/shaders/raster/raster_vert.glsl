#version 460
// Vertex path of the raster front-end: a pre-expanded triangle list of the
// greedy voxel mesh, drawn into the visibility images.

layout(location = 0) in vec3 pos;
layout(location = 1) in vec3 nrm;
layout(location = 2) in uint mat;

layout(push_constant) uniform PC {
  mat4 mvp;
};

layout(location = 0) out vec3 vWorld;
layout(location = 1) flat out vec3 vNrm;
layout(location = 2) flat out uint vMat;

void main() {
  vWorld = pos;
  vNrm = nrm;
  vMat = mat;
  gl_Position = mvp * vec4(pos, 1.0);
}
