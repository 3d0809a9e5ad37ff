#version 460
#extension GL_EXT_ray_query : require
// One ray per invocation along +z from (x, 0.5, -1), x = 0.25 + invocation;
// writes 1 when it meets an AABB candidate, else 0.
layout(local_size_x = 4) in;
layout(set = 0, binding = 36) uniform accelerationStructureEXT uTlas;
layout(set = 0, binding = 1) buffer Hits { uint hit[]; } hits;
void main() {
  uint i = gl_GlobalInvocationID.x;
  rayQueryEXT q;
  rayQueryInitializeEXT(q, uTlas, gl_RayFlagsOpaqueEXT, 0xFF, vec3(0.25 + float(i), 0.5, -1.0), 0.0,
                        vec3(0.0, 0.0, 1.0), 100.0);
  uint found = 0;
  while (rayQueryProceedEXT(q)) {
    if (rayQueryGetIntersectionTypeEXT(q, false) == gl_RayQueryCandidateIntersectionAABBEXT) {
      found = 1;
      rayQueryGenerateIntersectionEXT(q, 1.0);
    }
  }
  hits.hit[i] = found;
}
