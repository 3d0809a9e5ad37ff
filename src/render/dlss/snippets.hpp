// Staging of the vendor's DLSS run-time libraries ("snippets"): before every
// feature creation the versioned Super Resolution and Ray Reconstruction
// libraries are copied from a source folder next to the executable, under
// their own names and under their plain base names. Each copy goes to a
// freshly created temporary file first and is then renamed over the
// destination, so a library that a running process has mapped is replaced,
// never rewritten in place, and no existing entry (a planted symbolic link
// among them) is ever written through. Progress goes to the standard output.
// Main thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_render::snippets {

inline constexpr std::string_view kSrBase = "libnvidia-ngx-dlss.so";
inline constexpr std::string_view kRrBase = "libnvidia-ngx-dlssd.so";
inline constexpr std::string_view kNoneStaged = "no DLSS snippets could be staged";

// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> exe_dir();

// DLSS_SNIPPET_DIR when set, else the folder fixed at build time.
std::filesystem::path snippet_source_dir();

// A versioned name of `base`: longer than it, starting with it, "." next.
bool is_snippet_file(std::string_view file_name, std::string_view base);

struct StageOutcome {
  int staged = 0;                    // files written
  std::optional<std::string> error;  // set when nothing was written
};

// Copies both libraries from `source` into `dest`, printing to `out`.
StageOutcome stage_snippets(const std::filesystem::path& source, const std::filesystem::path& dest, std::FILE* out);

// stage_snippets from snippet_source_dir() into `dest` (the executable's
// folder, or "." when it cannot be told), printing to the standard output;
// the error text when nothing was staged. A test passes a folder of its own.
std::optional<std::string> stage_snippets_next_to_exe(
    const std::filesystem::path& dest = exe_dir().value_or(std::filesystem::path(".")));

}  // namespace kelvo_render::snippets
