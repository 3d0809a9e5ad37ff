#version 460
// Source of spirv_reflect_test_shader.h. Regenerate (glslang-tools) in this folder with
//   glslangValidator -V --target-env vulkan1.2 --vn kSpirvReflectTestShader
//                    -o spirv_reflect_test_shader.h spirv_reflect_test_shader.comp
#extension GL_EXT_ray_query : require
#extension GL_EXT_nonuniform_qualifier : require

layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;

struct Light {
  vec3 position;
  float radius;
  vec4 color;
};

layout(set = 0, binding = 0, std140) uniform Frame {
  vec3 eye;         // 0
  float time;       // 12
  float weights[3]; // 16, stride 16
  mat4 view;        // 64
  Light light;      // 128, 32 bytes
  vec2 jitter;      // 160
} frame;

layout(set = 0, binding = 1, std430) buffer Particles {
  uint count;       // 0
  vec4 data[];      // 16, stride 16
} particles;

layout(set = 0, binding = 2, rgba8) uniform writeonly image2D out_image;
layout(set = 0, binding = 3) uniform texture2D textures[4];
layout(set = 0, binding = 4) uniform sampler linear_sampler;
layout(set = 1, binding = 0) uniform sampler2D bindless[];
layout(set = 1, binding = 1, r32f) uniform imageBuffer texel_out;
layout(set = 1, binding = 2) uniform samplerBuffer texel_in;
layout(set = 2, binding = 5) uniform accelerationStructureEXT scene;

// Never used by main(): declared resources count all the same.
layout(set = 3, binding = 7, std140) uniform Unused {
  vec4 never;
} unused;

layout(push_constant, std430) uniform Push {
  mat3x4 transform; // 0, column-major: 3 columns of stride 16
  uint index;       // 48
  float scale;      // 52
} push;

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  rayQueryEXT q;
  rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xff, frame.eye, 0.0, vec3(0, 0, 1), frame.time);
  rayQueryProceedEXT(q);
  vec4 c = texture(sampler2D(textures[push.index], linear_sampler), vec2(p));
  c += texture(bindless[nonuniformEXT(push.index)], vec2(0.5));
  c += texelFetch(texel_in, int(p.x)) * push.scale;
  imageStore(texel_out, int(p.x), c);
  particles.data[p.x] = c * frame.view * push.transform[0].x;
  imageStore(out_image, ivec2(p), c + vec4(frame.weights[1], frame.light.radius, frame.jitter));
}
