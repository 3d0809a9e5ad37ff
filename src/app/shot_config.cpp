/*
 * Parses the screenshot and benchmark settings and derives the per-frame output names.
 * `parse_shot_frames` collects SHOT_FRAME items into a std::set, so the result is ascending with
 * no repeats. Every frame is clamped to [10, 3000], and collection stops at 10 frames.
 * `frame_shot_path` inserts "_<n>" before a file's extension, and `bench_line` formats the
 * benchmark report.
 */
#include "app/shot_config.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace kelvo {

namespace {

constexpr std::uint64_t kMinShotFrame = 10;
constexpr std::uint64_t kMaxShotFrame = 3000;
constexpr std::size_t kMaxShots = 10;

// Trims ASCII white space, the blanks people put around list items.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(ws);
  // An all-blank item becomes empty and is skipped by the caller.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::uint64_t clamp_frame(std::uint64_t v) { return std::clamp(v, kMinShotFrame, kMaxShotFrame); }

}  // namespace

bool ShotConfig::is_shot_frame(std::uint64_t n) const {
  return std::find(shot_frames.begin(), shot_frames.end(), n) != shot_frames.end();
}

namespace env {

std::vector<std::uint64_t> parse_shot_frames(std::string_view text) {
  std::set<std::uint64_t> frames;
  std::size_t start = 0;
  // `<=` lets a trailing comma yield one last empty item. The loop also ends once 10 distinct
  // frames are held, so later items are ignored.
  while (start <= text.size() && frames.size() < kMaxShots) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim_blanks(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    // Splits at the first dash. The ends are ordered and clamped before expanding, so "50-45"
    // gives 45 to 50, and "1-5" collapses to frame 10 alone.
    if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      const auto a = parse_whole<std::uint64_t>(trim_blanks(item.substr(0, dash)));
      const auto b = parse_whole<std::uint64_t>(trim_blanks(item.substr(dash + 1)));
      if (!a || !b) continue;
      const std::uint64_t lo = clamp_frame(std::min(*a, *b));
      const std::uint64_t hi = clamp_frame(std::max(*a, *b));
      for (std::uint64_t f = lo; f <= hi && frames.size() < kMaxShots; ++f) frames.insert(f);
    } else if (const auto v = parse_whole<std::uint64_t>(item)) {
      // "5" becomes 10 and "9000" becomes 3000; a repeat adds nothing to the set.
      frames.insert(clamp_frame(*v));
    }
  }
  if (frames.empty()) return {40};
  return {frames.begin(), frames.end()};
}

ShotConfig shot_config(const Lookup& lookup) {
  ShotConfig cfg;
  // An absent SHOT_FRAME keeps the default list [40].
  if (auto frames = var("SHOT_FRAME", lookup)) cfg.shot_frames = parse_shot_frames(*frames);
  cfg.screenshot = var("SCREENSHOT", lookup);
  cfg.bench = presence("BENCH", lookup);
  return cfg;
}

}  // namespace env

namespace frame {

// "out/shot.png" at frame 40 gives "out/shot_40.png", "a.tar.gz" gives "a.tar_40.gz", "shots/"
// gives "shots_40", and "/" gives "/_40".
std::string frame_shot_path(std::string_view base, std::uint64_t n, bool several) {
  if (!several) return std::string(base);

  // Split into parent directory and file name by hand. Trailing "/" and "/."
  // name no file of their own, so they are dropped first.
  std::string_view path = base;
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/."))) path.remove_suffix(path.ends_with('/') ? 1 : 2);
  const auto slash = path.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : (slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  // Without a file name (empty, "..", a bare root) the whole base is the stem.
  if (name.empty() || name == "." || name == "..") return std::string(base) + "_" + std::to_string(n);

  // A leading dot alone (".hidden") belongs to the stem; it is no extension.
  const auto dot = name.rfind('.');
  // Only the last dot counts, and a dot at index 0 does not start an extension.
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  std::string file(has_ext ? name.substr(0, dot) : name);
  file.append("_").append(std::to_string(n));
  if (has_ext) file.append(".").append(name.substr(dot + 1));
  if (parent.empty()) return file;
  std::string joined(parent);
  if (!parent.ends_with('/')) joined.push_back('/');
  return joined.append(file);
}

std::string bench_line(float frame_ms, float fps) {
  char buf[96];
  // snprintf truncates rather than overruns if the text exceeds the buffer.
  std::snprintf(buf, sizeof buf, "BENCH %.3f ms  (%.0f fps)", static_cast<double>(frame_ms),
                static_cast<double>(fps));
  return buf;
}

}  // namespace frame
}  // namespace kelvo
