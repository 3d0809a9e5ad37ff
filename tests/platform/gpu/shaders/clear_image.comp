#version 450
// Writes `color` to every pixel of an rgba8 storage image; the top half
// (y < h/2) gets `color`, the bottom half `color2`.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 21, rgba8) uniform writeonly image2D outImage;
layout(push_constant) uniform Push { vec4 color; vec4 color2; } pc;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 s = imageSize(outImage);
  if (p.x >= s.x || p.y >= s.y) return;
  imageStore(outImage, p, p.y < s.y / 2 ? pc.color : pc.color2);
}
