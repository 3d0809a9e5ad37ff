// Staging of the vendor's run-time files with real temporary folders, and the
// data folder's permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "render/dlss/dlss_state.hpp"
#include "render/dlss/snippets.hpp"

namespace {

namespace fs = std::filesystem;
namespace snip = kelvo_render::snippets;

// A missing file leaves the stream failed from the start, so the result is an empty string rather
// than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream creates or truncates the file and is flushed and closed at the end of the
// statement, so later reads see the text.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class Snippets : public ::testing::Test {
 protected:
  // The folder is keyed by process id and test name so concurrent runs and separate tests never
  // share files. Anything left by an earlier run under the same name is removed first.
  void SetUp() override {
    root = fs::temp_directory_path() / ("kelvo_snippets_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
  }
  void TearDown() override {
    // Write access on dst is restored first because some tests take it away, and remove_all cannot
    // delete entries inside a folder it cannot write.
    fs::permissions(root / "dst", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  // Runs the staging and returns what it printed.
  std::string stage(const fs::path& src, const fs::path& dst, snip::StageOutcome& outcome) {
    // The stream gets one byte less than the zeroed buffer, so the captured text always ends in a
    // NUL and can be returned as a C string; output beyond that length is dropped.
    char buf[4096] = {};
    std::FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    outcome = snip::stage_snippets(src, dst, f);
    // Closing flushes the stream into buf; reading buf before this could miss text still held in
    // the stream's own buffer.
    std::fclose(f);
    return buf;
  }
  fs::path root;
};

// The rows show that a name matches only when it begins with the base followed by a dot, and a dot
// with nothing after it still counts. The bare base, a different library name, a trailing x and a
// leading character all fail.
TEST(SnippetMatch, OnlyVersionedNamesOfTheSameBase) {
  struct Case {
    const char* name;
    std::string_view base;
    bool match;
  };
  for (const Case& c : {Case{"libnvidia-ngx-dlss.so.310.3.0", snip::kSrBase, true},
                        Case{"libnvidia-ngx-dlss.so", snip::kSrBase, false},
                        Case{"libnvidia-ngx-dlss.so.", snip::kSrBase, true},
                        Case{"libnvidia-ngx-dlssd.so.310.3.0", snip::kSrBase, false},
                        Case{"libnvidia-ngx-dlssd.so.310.3.0", snip::kRrBase, true},
                        Case{"libnvidia-ngx-dlss.sox", snip::kSrBase, false},
                        Case{"xlibnvidia-ngx-dlss.so.1", snip::kSrBase, false}}) {
    EXPECT_EQ(snip::is_snippet_file(c.name, c.base), c.match) << c.name << " vs " << c.base;
  }
}

// Each row sets up src, stages from root/src_rel to root/dst_rel, then checks the staged count,
// substrings of the printed output and the files present in the destination.
TEST_F(Snippets, FolderTable) {
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path& src, const fs::path& dst)> setup;
    fs::path src_rel, dst_rel;
    int staged;
    std::vector<std::string> lines;  // expected in the output
    std::vector<std::string> files;  // expected in dst
  };
  // "Both versioned" stages four files, a versioned copy and an unversioned name for each library.
  // The RR-only row stages two and still succeeds. A regular file named plain at the root serves
  // as a destination that is not a folder.
  const std::vector<Case> cases = {
      {"both versioned",
       [](const fs::path& s, const fs::path&) {
         write(s / "libnvidia-ngx-dlss.so.310.3.0", "sr");
         write(s / "libnvidia-ngx-dlssd.so.310.3.0", "rr");
       },
       "src", "dst", 4, {"staging DLSS snippets from "},
       {"libnvidia-ngx-dlss.so.310.3.0", "libnvidia-ngx-dlss.so", "libnvidia-ngx-dlssd.so.310.3.0",
        "libnvidia-ngx-dlssd.so"}},
      {"only unversioned names",
       [](const fs::path& s, const fs::path&) {
         write(s / "libnvidia-ngx-dlss.so", "sr");
         write(s / "libnvidia-ngx-dlssd.so", "rr");
       },
       "src", "dst", 0,
       {"  libnvidia-ngx-dlss.so: not found in source dir\n", "  libnvidia-ngx-dlssd.so: not found in source dir\n"},
       {}},
      {"only the RR library: the SR base does not take it",
       [](const fs::path& s, const fs::path&) { write(s / "libnvidia-ngx-dlssd.so.1.0", "rr"); }, "src", "dst", 2,
       {"  libnvidia-ngx-dlss.so: not found in source dir\n"},
       {"libnvidia-ngx-dlssd.so.1.0", "libnvidia-ngx-dlssd.so"}},
      {"missing source folder", [](const fs::path&, const fs::path&) {}, "nowhere", "dst", 0,
       {"  cannot read snippet source dir\n"}, {}},
      {"source is a file", [](const fs::path&, const fs::path&) {}, "src/file", "dst", 0,
       {"  cannot read snippet source dir\n"}, {}},
      {"destination is not a folder",
       [](const fs::path& s, const fs::path&) {
         write(s / "libnvidia-ngx-dlss.so.2", "sr");
         write(s.parent_path() / "plain", "");
       },
       "src", "plain", 0, {"  copy ", " failed: "}, {}},
  };
  // Both folders are emptied and rebuilt for each row, so no row sees another row's files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "src");
    fs::remove_all(root / "dst");
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    // The file row needs src/file to exist so the source path names a regular file; otherwise it
    // would repeat the missing-folder row.
    if (c.src_rel == "src/file") write(root / "src/file", "x");
    c.setup(root / "src", root / "dst");
    snip::StageOutcome outcome;
    const std::string out = stage(root / c.src_rel, root / c.dst_rel, outcome);
    EXPECT_EQ(outcome.staged, c.staged) << out;
    // An error is reported exactly when nothing was staged, and it is always the same fixed
    // message; a partial staging counts as success.
    EXPECT_EQ(outcome.error.has_value(), c.staged == 0);
    if (c.staged == 0) {
      EXPECT_EQ(*outcome.error, "no DLSS snippets could be staged");
    }
    for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const std::string& f : c.files) EXPECT_TRUE(fs::exists(root / c.dst_rel / f)) << f;
  }
  // Permission cases: a root user reads and writes anything, so they only
  // mean something for other users.
  if (root_user) return;
  fs::remove_all(root / "src");
  fs::create_directories(root / "src");
  write(root / "src" / "libnvidia-ngx-dlss.so.3", "sr");
  // Keeping read and search but dropping write means no file can be created in dst, so staging
  // must fail and report zero staged.
  fs::permissions(root / "dst", fs::perms::owner_read | fs::perms::owner_exec);
  snip::StageOutcome outcome;
  std::string out = stage(root / "src", root / "dst", outcome);
  EXPECT_EQ(outcome.staged, 0);
  EXPECT_NE(out.find("failed: "), std::string::npos) << out;
  fs::permissions(root / "dst", fs::perms::owner_all);
  // With no permissions on src its listing fails. Access is restored right after staging and
  // before the checks, so TearDown can still delete src.
  fs::permissions(root / "src", fs::perms::none);
  out = stage(root / "src", root / "dst", outcome);
  fs::permissions(root / "src", fs::perms::owner_all);
  EXPECT_EQ(outcome.staged, 0);
  EXPECT_NE(out.find("  cannot read snippet source dir\n"), std::string::npos) << out;
}

// Staging must write a new file and move it over the old name. A reader that already holds the old
// file keeps its bytes, and the name gets a new inode.
TEST_F(Snippets, ACopyReplacesTheOldFileRatherThanRewritingIt) {
  write(root / "src" / "libnvidia-ngx-dlss.so.9", "new library");
  write(root / "dst" / "libnvidia-ngx-dlss.so", "old library");
  // A process that has the old file open (as a mapped library is) keeps
  // reading the old bytes.
  std::ifstream held(root / "dst" / "libnvidia-ngx-dlss.so");
  struct stat before {};
  ASSERT_EQ(::stat((root / "dst" / "libnvidia-ngx-dlss.so").c_str(), &before), 0);
  snip::StageOutcome outcome;
  stage(root / "src", root / "dst", outcome);
  EXPECT_EQ(outcome.staged, 2);
  EXPECT_EQ(slurp(root / "dst" / "libnvidia-ngx-dlss.so"), "new library");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "old library");
  struct stat after {};
  ASSERT_EQ(::stat((root / "dst" / "libnvidia-ngx-dlss.so").c_str(), &after), 0);
  // An overwrite in place would keep the inode, and the held stream would then read the new bytes.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "dst")) ++entries;
  // Two entries, the versioned copy and the unversioned name, so no temporary file remains.
  EXPECT_EQ(entries, 2);
}

// Symbolic links sit at both final names and at the temporary names a process-id-only scheme would
// use. Staging must replace such links instead of writing through them: victim keeps its text, the
// dangling link's target is never created, and both names end up as regular files.
TEST_F(Snippets, PlantedLinksNeverReceiveTheLibrary) {
  write(root / "src" / "libnvidia-ngx-dlss.so.9", "new library");
  write(root / "victim", "precious");
  const fs::path dst = root / "dst";
  // Links at the final names, and at the temporary names a staging keyed by
  // the process id alone would pick; one of them dangles, and its target must
  // not come into being.
  for (const char* name : {"libnvidia-ngx-dlss.so.9", "libnvidia-ngx-dlss.so"}) {
    // Builds ".<name>.tmp-<pid>" for each of the two file names.
    std::string tmp = ".";
    tmp.append(name).append(".tmp-").append(std::to_string(::getpid()));
    fs::create_symlink(root / "victim", dst / tmp);
  }
  fs::create_symlink(root / "victim", dst / "libnvidia-ngx-dlss.so");
  fs::create_symlink(root / "absent", dst / "libnvidia-ngx-dlss.so.9");
  snip::StageOutcome outcome;
  const std::string out = stage(root / "src", dst, outcome);
  EXPECT_EQ(outcome.staged, 2) << out;
  EXPECT_EQ(slurp(root / "victim"), "precious");
  // symlink_status on the target path itself reports whether anything at all was created at
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "absent")));
  // Each destination is now a file of its own holding the library.
  for (const char* name : {"libnvidia-ngx-dlss.so.9", "libnvidia-ngx-dlss.so"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / name))) << name;
    EXPECT_EQ(slurp(dst / name), "new library") << name;
  }
}

// With the umask cleared, the requested mode reaches the disk unmasked. Requiring 0755 on a, b and
// ngx_data therefore means every level, including the intermediate ones, is given exactly that
// mode.
TEST_F(Snippets, DataFolderIsNotWorldWritable) {
  const mode_t old = ::umask(0);
  kelvo_render::dlss_hook::create_private_dirs(root / "a" / "b" / "ngx_data");
  ::umask(old);
  for (const fs::path& p : {root / "a", root / "a" / "b", root / "a" / "b" / "ngx_data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
}

}  // namespace
