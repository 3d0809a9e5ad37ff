#include "app/content/export.hpp"

#include <cstdio>
#include <functional>
#include <type_traits>

#include "app/content/assets.hpp"
#include "app/content/model_json.hpp"
#include "app/content/palette.hpp"

namespace kelvo::assets {

using kelvo_core::Model;

namespace {

constexpr const char* kModelDir = "assets/models";

std::optional<ExportFailure> run_export(const std::filesystem::path& base) {
  const auto [registry, palette] = seed_palette();
  (void)registry;  // the export only needs the handles

  const std::filesystem::path dir = base / kModelDir;
  std::error_code ec;
  // create_directories makes missing parents with mode 0777 before the umask;
  // an existing directory is fine, an existing file in the way is an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return ExportFailure{kModelDir, ec};

  // One generator per file of kExportFiles, seed number 0 throughout.
  const std::function<Model()> generators[] = {
      [&] { return stone_block(0, palette); },
      [&] { return grass_block(0, Slope::Flat, palette); },
      [&] { return grass_block(0, Slope::XPlus, palette); },
      [&] { return rock(0, 12, palette); },
      [&] { return tree(0, 0, palette); },
      [&] { return tree(0, 1, palette); },
      [&] { return tree(0, 2, palette); },
      [&] { return flower(0, palette.flower_red, palette); },
      [&] { return grass_blades(0, palette); },
  };
  static_assert(std::extent_v<decltype(generators)> == std::extent_v<decltype(kExportFiles)>);

  for (std::size_t i = 0; i < std::size(kExportFiles); ++i) {
    const std::string rel = std::string(kModelDir) + "/" + kExportFiles[i];
    if (auto err = content::save_model(base / rel, generators[i]())) return ExportFailure{rel, err};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExportFailure> export_assets(const std::filesystem::path& base) {
  auto failure = run_export(base);
  if (failure) {
    std::fprintf(stderr, "[assets] export stopped at %s: %s\n", failure->path.c_str(),
                 failure->error.message().c_str());
  } else {
    std::fprintf(stderr, "exported models to assets/models/\n");
  }
  return failure;
}

}  // namespace kelvo::assets
