#version 460
layout(location = 0) in uint id;
layout(location = 1) in vec3 pos;
layout(push_constant) uniform PC { vec4 shift; };
layout(location = 0) flat out uint vId;
void main() { vId = id; gl_Position = vec4(pos + shift.xyz, 1.0); }
