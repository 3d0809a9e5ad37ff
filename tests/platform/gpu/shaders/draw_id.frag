#version 460
layout(location = 0) flat in uint vId;
layout(location = 0) out uint oId;
void main() { oId = vId; }
