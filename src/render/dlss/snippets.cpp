#include "render/dlss/snippets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "render/renderer/env_vars.hpp"

#ifndef KELVO_DLSS_SNIPPET_DIR
// The vendor kit's folder of Linux x86-64 release libraries; a build can
// point it elsewhere with -DKELVO_DLSS_SNIPPET_DIR=...
#define KELVO_DLSS_SNIPPET_DIR "/opt/nvidia/ngx-sdk/lib/Linux_x86_64/rel"
#endif

namespace kelvo_render::snippets {

namespace fs = std::filesystem;

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path snippet_source_dir() {
  if (std::optional<std::string> dir = env_vars::text("DLSS_SNIPPET_DIR")) return fs::path(*dir);
  return fs::path(KELVO_DLSS_SNIPPET_DIR);
}

bool is_snippet_file(std::string_view name, std::string_view base) {
  return name.size() > base.size() && name.substr(0, base.size()) == base && name[base.size()] == '.';
}

namespace {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

// Writes every byte of `from` into the open file `fd`.
bool copy_bytes(const fs::path& from, int fd, std::error_code& ec) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec = last_os_error();
    return false;
  }
  std::array<char, 1 << 16> buf;
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w;
    }
  }
  if (!ok) ec = last_os_error();
  ::close(in);
  return ok;
}

// Copies to a hidden temporary file in the destination folder, then renames
// it over `to`: a reader that has the old file mapped keeps its pages. The
// temporary file is created afresh under a name nobody else holds (mkstemp
// fails on any existing entry, a symbolic link included, and tries another
// name), so a link planted in the folder can never receive the library's
// bytes; the rename replaces a link at `to` itself rather than its target.
bool copy_via_rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::string name = ".";
  name.append(to.filename().string());
  name.append(".tmp-XXXXXX");
  std::string tmp = (to.parent_path() / name).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    ec = last_os_error();
    return false;
  }
  struct stat src {};
  bool ok = copy_bytes(from, fd, ec);
  // Keep the source's permission bits, as a plain copy would.
  if (ok && ::stat(from.c_str(), &src) == 0 && ::fchmod(fd, src.st_mode & 0777) != 0) {
    ec = last_os_error();
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    ec = last_os_error();
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
    ec = last_os_error();
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

StageOutcome stage_snippets(const fs::path& source, const fs::path& dest, std::FILE* out) {
  std::fprintf(out, "staging DLSS snippets from %s\n", source.string().c_str());
  StageOutcome outcome;
  for (std::string_view base : std::array{kSrBase, kRrBase}) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
      std::fprintf(out, "  cannot read snippet source dir\n");
      break;
    }
    std::optional<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_snippet_file(it->path().filename().string(), base)) {
        found = it->path();
        break;
      }
    }
    if (!found) {
      std::fprintf(out, "  %.*s: not found in source dir\n", static_cast<int>(base.size()), base.data());
      continue;
    }
    for (const fs::path& target : {dest / found->filename(), dest / fs::path(std::string(base))}) {
      std::error_code copy_ec;
      if (copy_via_rename(*found, target, copy_ec)) {
        ++outcome.staged;
      } else {
        std::fprintf(out, "  copy %s -> %s failed: %s\n", found->string().c_str(), target.string().c_str(),
                     copy_ec.message().c_str());
      }
    }
  }
  if (outcome.staged == 0) outcome.error = std::string(kNoneStaged);
  return outcome;
}

std::optional<std::string> stage_snippets_next_to_exe(const fs::path& dest) {
  return stage_snippets(snippet_source_dir(), dest, stdout).error;
}

}  // namespace kelvo_render::snippets
