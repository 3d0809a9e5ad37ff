// The GLSL text the program carries: every file under src/render/shaders/,
// embedded at build time (cmake/KelvoShaders.cmake) and looked up here by its
// path relative to that folder. Three kinds of piece:
//   header/NN_name.glsl   sections of the shared header, joined in file-name
//                         order (the order matters: later sections call earlier
//                         ones): 00 introduction, 01 scene buffers, 02 G-buffer
//                         declarations, 03 acceleration structure and bricks,
//                         04 side buffers, 05 uniforms, 06 random numbers and
//                         jitter, 07 seeding, blue noise and pixels,
//                         08 swizzle, 09 reprojection, 10 G-buffer layout,
//                         11 occupancy, 12 exposure, 13 voxel access,
//                         14 software trace, 15 ray-query trace, 16 trace
//                         dispatch, 17 materials, 18 GGX;
//   domains/<name>.glsl   self-contained declaration blocks a pass body lists;
//   bodies/<name>.glsl    one pass's main.
// A piece that has no file is empty text. Read-only after start; any thread.
#pragma once

#include <span>
#include <string_view>

namespace kelvo_render::shaders {

struct Piece {
  std::string_view name;  // e.g. "domains/gi.glsl"
  std::string_view text;
};

// Every embedded piece, sorted by name (defined in the generated source).
std::span<const Piece> pieces();

// The text of a piece by name; empty when there is no such file.
std::string_view piece(std::string_view name);

// The shared header: every "header/" piece, concatenated in name order with
// nothing in between. Built once, on first use.
std::string_view header();

}  // namespace kelvo_render::shaders
