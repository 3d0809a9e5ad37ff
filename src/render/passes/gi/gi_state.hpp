// The irradiance cache's render-side state and its host logic. `GiState`
// owns the three device buffers: the cache (binding 48: per voxel and face,
// +X -X +Y -Y +Z -Z, two words of half floats: red|green, then blue|touch
// count), the surface list the update sweeps (binding 49) and the
// prefiltered copy of the cache (binding 56). The list of surface voxels is
// made once at start-up; moving objects only clear cache entries around the
// bricks they change (called by the scene synchronisation in Extract).
// Each frame `sys_prepare_gi` (Prepare) plans how many slots the update
// touches and where the sweep starts; `sys_advance_cursor` (Cleanup) moves
// the sweep on. `GiPlugin` inserts everything; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

#include "core/render_config.hpp"
#include "platform/ecs/system.hpp"
#include "platform/ecs/world.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/passes/gi/gi_open_touches.hpp"
#include "render/passes/gi/gi_prefilter_range.hpp"
#include "render/passes/gi/gi_solid_bits.hpp"
#include "render/renderer/graph.hpp"
#include "render/renderer/staging.hpp"
#include "render/scene/grid.hpp"

namespace kelvo_render {

// Words of the cache per voxel: six faces of two 32-bit words.
inline constexpr std::uint32_t kGiWordsPerVoxel = 12;
// A slot is one face of one surface voxel.
inline constexpr std::uint32_t kGiFacesPerVoxel = 6;

struct GiState {
  gpu::Subbuffer<std::uint32_t> cache;           // binding 48, zero at creation
  gpu::Subbuffer<std::uint32_t> slots;           // binding 49, one 0 when the list is empty
  gpu::Subbuffer<std::uint32_t> cache_filtered;  // binding 56, one word unless prefiltering
  // Binding 71: the update's estimates, one vec4 per touch, between its
  // trace and blend steps; grown by the node when the budget grows.
  gpu::Subbuffer<float> estimates;
  // Binding 72: the touches the update runs over (those of open faces):
  // their count, then their indices; grown by the node with the estimates.
  gpu::Subbuffer<std::uint32_t> open_touches;
  // Binding 73: the grid's solid cells as padded rows of bits
  // (gi_solid_bits), read by the prefilter.
  gpu::Subbuffer<std::uint32_t> solid;
  std::vector<std::uint8_t> open_faces;          // per list entry, gi_open_touches
  std::uint32_t surf_count = 0;                  // real list length
  std::uint32_t cursor = 0;                      // first slot of the next sweep step

  // The prefilter blurs again only what changed since its last dispatch:
  // the host copy of the list finds the entries, `reblur_pending` holds the
  // cells the scene sync changed meanwhile, and the whole list is blurred
  // when `reblur_all` is set (a new filtered cache) or the blur was made
  // with another radius or pipeline.
  std::vector<std::uint32_t> surface;
  std::vector<gi::VoxelSpan> reblur_pending;
  bool reblur_all = true;
  std::uint32_t blurred_radius = 0;
  std::weak_ptr<gpu::ComputePipeline> blurred_with;

  // Records the zero fills and the list upload into `init`; allocation
  // failures are fatal.
  static GiState create(const Stager& stager, gpu::CommandBuffer& init, const VoxelGrid& grid,
                        const kelvo_core::GiConfig& config);
};

// This frame's plan; all zero until the first one.
struct GiPrepared {
  std::uint32_t touches = 0;  // slots updated this frame
  std::uint32_t cursor = 0;
  std::uint32_t surf_count = 0;
  bool dispatched = false;
};

namespace gi {

// Linear indices (x fastest, then y, then z) of the non-empty cells that lie
// on the grid's boundary or have an empty face neighbour, ascending.
std::vector<std::uint32_t> build_gi_surface_list(const VoxelGrid& grid);

// The plan of one frame. Touches are the ray budget over the rays per touch
// (at least one), but never more than the 6 * surf_count slots: a larger
// budget would hand one slot to two invocations of the same dispatch, which
// then blend into the same words (lost updates, torn halves).
GiPrepared plan(const kelvo_core::GiConfig& config, std::uint32_t cursor, std::uint32_t surf_count);

// The sweep's next start: (cursor + touches) mod 6 * surf_count; the cursor
// unchanged when the list is empty.
std::uint32_t advance(std::uint32_t cursor, std::uint32_t touches, std::uint32_t surf_count);

// The cache word ranges [first, first + count) to zero around changed bricks:
// every brick in `bricks` and its six face neighbours (inside the brick
// grid), each cell row of them clamped to the grid; rows that meet in memory
// are merged, so fewer fills are recorded.
struct WordRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const WordRange&) const = default;
};
std::vector<WordRange> clear_ranges(glm::ivec3 dim, std::span<const glm::ivec3> bricks);

// Records the zero fills of clear_ranges into `cmd`, notes the cleared
// cells for the prefilter, re-reads the open faces around the changed
// bricks and records the copy of their rows of solid bits; nothing without a
// cache in the world.
void record_cache_clear(ecs::World& world, gpu::CommandBuffer& cmd, const VoxelGrid& grid,
                        std::span<const glm::ivec3> bricks);

// 48 = cache, 49 = slots, 56 = cache_filtered, 71 = estimates, 72 = open
// touches, 73 = solid bits, as whole storage buffers.
BindingCandidates gi_binding_candidates(const ecs::World& world);

// Prepare: GiPrepared from the live GiConfig and GiState.
void sys_prepare_gi(ecs::Sys& s);
// Cleanup: advances GiState.cursor when this frame dispatched.
void sys_advance_cursor(ecs::Sys& s);

}  // namespace gi
}  // namespace kelvo_render
