// Voxel models: a small dense box of material handles that an
// entity carries as a component and the grid stamps into the world.
// The data is shared: copying a `Model` shares it, and `set` copies it
// first when another holder still shares it (copy on write). Built and changed
// on the main thread; the reference count is atomic, so the ECS may move and
// copy models freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/materials.hpp"

namespace kelvo_core {

struct VoxelData {
  glm::ivec3 dim{0};
  // One handle per voxel at x + dim.x * (y + dim.y * z); 0 is empty.
  std::vector<MaterialHandle> voxels;
  bool operator==(const VoxelData&) const = default;
};

// Voxel counts may not exceed the signed 32-bit range: the grid and the GPU
// index voxels with i32 arithmetic.
inline constexpr std::int64_t kMaxModelVoxels = 2147483647;

// dim.x * dim.y * dim.z in 64-bit arithmetic, so the limit check cannot wrap.
std::int64_t voxel_count(glm::ivec3 dims);

// Why `data` cannot be a model, or nothing when it can: dims not positive, a
// voxel count beyond kMaxModelVoxels, or a voxel list of the wrong length. The
// text is "step: detail", ready for `kelvo::fatal` or a returned error.
std::optional<std::string> check_voxel_data(const VoxelData& data);

class Model {
 public:
  // A 0 x 0 x 0 placeholder that holds no voxels: every `idx`/`get` gives
  // nothing and every `set` is ignored. Exists so that records holding a model
  // can be default-constructed; the grid resolves it to nothing.
  Model();

  // A model of the given size with every voxel 0. Fatal "model dims must be
  // positive" when a component is not above 0, and fatal when the voxel count
  // exceeds kMaxModelVoxels.
  static Model create(glm::ivec3 dims);

  // Wraps trusted data unchanged; fatal when `check_voxel_data` finds a fault, so no accessor can ever
  // read beyond the list. Readers of untrusted input call `check_voxel_data`
  // first and return its error.
  static Model from_data(VoxelData data);

  // create(dims), then set every voxel to f(x, y, z), z outer, then y, x inner.
  template <class F>
  static Model from_fn(glm::ivec3 dims, F&& f) {
    Model m = create(dims);
    for (std::int32_t z = 0; z < dims.z; ++z)
      for (std::int32_t y = 0; y < dims.y; ++y)
        for (std::int32_t x = 0; x < dims.x; ++x) m.set(x, y, z, f(x, y, z));
    return m;
  }

  static Model cuboid(glm::ivec3 dims, MaterialHandle mat);
  // A cube of edge max(size, 1) holding the spherical shell inner² < d² <= r².
  // An infinite thickness (either sign) makes a solid ball.
  static Model shell_sphere(std::int32_t size, MaterialHandle mat, float thickness);
  static Model sphere(std::int32_t size, MaterialHandle mat);
  static Model empty_sphere(std::int32_t size, MaterialHandle mat, float thickness);

  glm::ivec3 dim() const { return data_->dim; }
  std::optional<std::size_t> idx(std::int32_t x, std::int32_t y, std::int32_t z) const;
  std::optional<MaterialHandle> get(std::int32_t x, std::int32_t y, std::int32_t z) const;
  // Outside the box: no write, no copy, no error.
  void set(std::int32_t x, std::int32_t y, std::int32_t z, MaterialHandle handle);

  // Read access to the shared data (dims and the voxel list in storage order).
  const VoxelData& data() const { return *data_; }
  const std::vector<MaterialHandle>& voxels() const { return data_->voxels; }
  // Whether both models hold the same shared data (not merely equal content).
  bool shares_data_with(const Model& other) const { return data_ == other.data_; }
  long use_count() const { return data_.use_count(); }

 private:
  explicit Model(std::shared_ptr<VoxelData> data) : data_(std::move(data)) {}

  std::shared_ptr<VoxelData> data_;
};

}  // namespace kelvo_core
