#version 450
// out[i] = base + i * mul, for i < count
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Out { uint data[]; } outBuf;
layout(set = 0, binding = 1) uniform Params { uint base; uint count; } params;
layout(push_constant) uniform Push { uint mul; } pc;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  outBuf.data[i] = params.base + i * pc.mul;
}
