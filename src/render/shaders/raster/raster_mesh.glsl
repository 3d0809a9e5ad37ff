#version 460
#extension GL_EXT_mesh_shader : require
// Mesh-shader path of the raster front-end: each workgroup expands up to 64
// quads of the greedy voxel mesh into 4 vertices and 2 triangles each.

layout(local_size_x = 64) in;
layout(triangles, max_vertices = 256, max_primitives = 128) out;

struct QuadRec {
  vec4 c0;
  vec4 c1;
  vec4 c2;
  vec4 c3;
  vec4 n;
};

layout(set = 0, binding = 0, std430) readonly buffer Quads {
  QuadRec quads[];
};

layout(push_constant) uniform PC {
  mat4 mvp;
  uint quadCount;
  uint p0;
  uint p1;
  uint p2;
};

layout(location = 0) out vec3 vWorld[];
layout(location = 1) flat out vec3 vNrm[];
layout(location = 2) flat out uint vMat[];

void main() {
  uint base = gl_WorkGroupID.x * 64u;
  uint n = min(64u, quadCount - base);
  SetMeshOutputsEXT(4u * n, 2u * n);
  uint l = gl_LocalInvocationIndex;
  if (l >= n) return;

  QuadRec q = quads[base + l];
  vec4 c[4] = vec4[4](q.c0, q.c1, q.c2, q.c3);
  uint v0 = 4u * l;
  for (uint k = 0u; k < 4u; ++k) {
    gl_MeshVerticesEXT[v0 + k].gl_Position = mvp * vec4(c[k].xyz, 1.0);
    vWorld[v0 + k] = c[k].xyz;
    vNrm[v0 + k] = q.n.xyz;
    vMat[v0 + k] = uint(q.n.w);
  }
  gl_PrimitiveTriangleIndicesEXT[2u * l] = uvec3(v0, v0 + 1u, v0 + 2u);
  gl_PrimitiveTriangleIndicesEXT[2u * l + 1u] = uvec3(v0, v0 + 2u, v0 + 3u);
}
