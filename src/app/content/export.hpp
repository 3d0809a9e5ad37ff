// The asset export: when EXPORT_ASSETS is set, `build_app` calls
// `assets::export_assets` before the App exists, which writes the nine built-in
// models as JSON under "assets/models" and returns; the program then starts
// normally whatever happened. Main thread, once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kelvo::assets {

// Where the export stopped: the path (relative to the base, as printed) and why.
struct ExportFailure {
  std::string path;
  std::error_code error;
};

// The file names under "assets/models", in writing order.
inline constexpr const char* kExportFiles[] = {
    "stone.json",     "grass_flat.json", "grass_slope.json", "rock.json",         "tree_round.json",
    "tree_pine.json", "tree_bush.json",  "flower.json",      "grass_blades.json",
};

// Creates `base`/assets/models with its parents (an empty base means the
// working directory), then writes the nine files in order, stopping at the
// first I/O error. Prints "exported models to assets/models/" on success and
// one line
// "[assets] export stopped at <path>: <error>" on failure, so a failed export
// is never silent. Returns the failure, if any; the caller carries on.
std::optional<ExportFailure> export_assets(const std::filesystem::path& base = {});

}  // namespace kelvo::assets
