/*
 * Builds and edits dense voxel grids that copies of a Model share. create and from_data stop
 * fatally on non-positive dims or more than kMaxModelVoxels voxels, and from_data also stops on a
 * size mismatch. The shape helpers fill a grid through from_fn. Voxels are stored x-fastest, and
 * set copies a grid that another Model still holds before writing.
 */
#include "core/model.hpp"

#include <algorithm>
#include <cmath>

#include "platform/fatal.hpp"

namespace kelvo_core {

namespace {

std::string dims_text(glm::ivec3 d) {
  return std::to_string(d.x) + " x " + std::to_string(d.y) + " x " + std::to_string(d.z);
}

}  // namespace

std::int64_t voxel_count(glm::ivec3 dims) {
  // Widened to 64 bits before multiplying, so 2048^3 gives 2^33, which the limit check catches,
  // instead of wrapping in i32.
  return static_cast<std::int64_t>(dims.x) * dims.y * dims.z;
}

std::optional<std::string> check_voxel_data(const VoxelData& data) {
  const glm::ivec3 d = data.dim;
  // Checked before the count, because two negative dims, e.g. (-1, -1, 1), multiply to a positive
  // 1.
  if (d.x <= 0 || d.y <= 0 || d.z <= 0) {
    return "model dims must be positive: dims " + dims_text(d);
  }
  const std::int64_t count = voxel_count(d);
  if (count > kMaxModelVoxels) {
    return "model voxel count exceeds 2^31 - 1: dims " + dims_text(d) + " give " +
           std::to_string(count) + " voxels";
  }
  if (static_cast<std::int64_t>(data.voxels.size()) != count) {
    return "model voxel count does not match its dims: dims " + dims_text(d) + " need " +
           std::to_string(count) + " voxels, the data has " + std::to_string(data.voxels.size());
  }
  return std::nullopt;
}

Model::Model() : data_(std::make_shared<VoxelData>()) {}

Model Model::create(glm::ivec3 dims) {
  if (dims.x <= 0 || dims.y <= 0 || dims.z <= 0) kelvo::fatal("model dims must be positive");
  const std::int64_t count = voxel_count(dims);
  if (count > kMaxModelVoxels) {
    kelvo::fatal("model voxel count exceeds 2^31 - 1",
                 "dims " + dims_text(dims) + " give " + std::to_string(count) + " voxels");
  }
  auto data = std::make_shared<VoxelData>();
  data->dim = dims;
  data->voxels.assign(static_cast<std::size_t>(count), MaterialHandle(0));
  return Model(std::move(data));
}

Model Model::from_data(VoxelData data) {
  if (auto fault = check_voxel_data(data)) kelvo::fatal(*fault);
  return Model(std::make_shared<VoxelData>(std::move(data)));
}

Model Model::cuboid(glm::ivec3 dims, MaterialHandle mat) {
  return from_fn(dims, [mat](std::int32_t, std::int32_t, std::int32_t) { return mat; });
}

Model Model::shell_sphere(std::int32_t size, MaterialHandle mat, float thickness) {
  // Sizes below 1 become 1, so a non-positive size still yields a one-voxel grid.
  const std::int32_t n = std::max(size, 1);
  const float r = static_cast<float>(n) * 0.5f;
  // -1 is below any squared distance, so an infinite thickness fills the whole ball.
  float inner2 = -1.0f;
  if (!std::isinf(thickness)) {
    const float inner = std::max(r - thickness, 0.0f);
    inner2 = inner * inner;
  }
  const float r2 = r * r;
  return from_fn(glm::ivec3(n), [&](std::int32_t x, std::int32_t y, std::int32_t z) {
    const float dx = (static_cast<float>(x) + 0.5f) - r;
    const float dy = (static_cast<float>(y) + 0.5f) - r;
    const float dz = (static_cast<float>(z) + 0.5f) - r;
    const float d2 = dx * dx + dy * dy + dz * dz;
    // E.g. size 4, thickness 1: r = 2 and inner2 = 1. Voxel (1,1,0) has d2 = 2.75 and fills; voxel
    // (1,1,1) has d2 = 0.75 and stays hollow.
    return (inner2 < d2 && d2 <= r2) ? mat : MaterialHandle(0);
  });
}

Model Model::sphere(std::int32_t size, MaterialHandle mat) {
  return shell_sphere(size, mat, INFINITY);
}

Model Model::empty_sphere(std::int32_t size, MaterialHandle mat, float thickness) {
  return shell_sphere(size, mat, thickness);
}

// x varies fastest: in dims (4, 3, 2), voxel (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21.
std::optional<std::size_t> Model::idx(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const glm::ivec3 d = data_->dim;
  // Any coordinate outside [0, dim) gives nothing, so get returns nothing and set does nothing.
  if (x < 0 || y < 0 || z < 0 || x >= d.x || y >= d.y || z >= d.z) return std::nullopt;
  // Within the box the index is below the voxel count, which fits in i32.
  return static_cast<std::size_t>(x + d.x * (y + d.y * z));
}

std::optional<MaterialHandle> Model::get(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const auto i = idx(x, y, z);
  if (!i) return std::nullopt;
  return data_->voxels[*i];
}

void Model::set(std::int32_t x, std::int32_t y, std::int32_t z, MaterialHandle handle) {
  const auto i = idx(x, y, z);
  if (!i) return;
  // Copy on write: other holders keep the content they had.
  if (data_.use_count() != 1) data_ = std::make_shared<VoxelData>(*data_);
  // After the copy this model is the grid's only holder, so no other Model sees the write.
  data_->voxels[*i] = handle;
}

}  // namespace kelvo_core
