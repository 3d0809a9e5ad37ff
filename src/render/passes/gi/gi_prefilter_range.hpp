// Which entries of the irradiance cache's surface list the prefilter blurs
// again. A face's blur reads the raw cache and the solid cells within the
// blur radius R of its voxel, so it can change only where this frame's
// update touched a slot or the scene sync changed cells within that reach;
// every other entry already holds its blur. The list is sorted by linear
// voxel index (x fastest, then y, then z), and a cell within R of a voxel
// along every axis lies within R * (dimX * dimY + dimX + 1) of it in that
// index, so each change widens to one index span, and the spans map to runs
// of list entries by binary search. Pure host logic, called by the "gi" node
// and the scene sync on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

namespace kelvo_render::gi {

// Linear voxel indices [first, last], both included.
struct VoxelSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const VoxelSpan&) const = default;
};

// List entries [first, first + count).
struct EntryRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const EntryRun&) const = default;
};

// Every run costs a dispatch; past this many the closest runs are joined.
inline constexpr std::size_t kMaxReblurRuns = 4;

// How far in linear index a blur of radius R reaches: R * (dimX * dimY +
// dimX + 1); 0 for radius 0 (the blur is the face itself).
std::uint64_t blur_reach(glm::ivec3 dim, std::uint32_t radius);

// The voxels of the entries whose slots the sweep touches: slots [cursor,
// cursor + touches) of the 6 * list.size(), wrapping at the end. One span,
// or two when the touches wrap; the whole list when they cover every slot;
// none without touches or list.
std::vector<VoxelSpan> touched_spans(std::span<const std::uint32_t> list, std::uint32_t cursor,
                                     std::uint32_t touches);

// The entries whose voxel lies within `reach` of a span: sorted runs that
// neither overlap nor touch, at most kMaxReblurRuns (joining two runs also
// blurs the entries between them, which writes what they already hold).
std::vector<EntryRun> reblur_runs(std::span<const std::uint32_t> list, std::span<const VoxelSpan> spans,
                                  std::uint64_t reach);

// Adds `span` to spans kept across frames until a prefilter consumes them;
// past kMaxPendingSpans they are folded into the one span that covers them
// all, so a long wait cannot grow the list without bound.
inline constexpr std::size_t kMaxPendingSpans = 256;
void add_pending(std::vector<VoxelSpan>& pending, VoxelSpan span);

}  // namespace kelvo_render::gi
