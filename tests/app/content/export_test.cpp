/*
 * Runs export_assets against a fresh temporary directory for each test and checks what lands under
 * assets/models. It expects nine JSON files whose bytes equal model_to_json of the matching
 * built-in models and parse back to the same voxels, and byte-identical files on a second export.
 * When a file or directory cannot be written, the export must stop there and report the relative
 * path both in its result and on stderr. Each export captures stderr, so the status line is either
 * checked or dropped. save_model is tested on its own: it must overwrite whole files and return an
 * error when the directory is missing.
 */
#include "app/content/export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/content/assets.hpp"
#include "app/content/model_json.hpp"
#include "app/content/palette.hpp"

namespace kelvo::assets {
namespace {

namespace fs = std::filesystem;

// Binary mode, so comparisons see the bytes exactly as written, with no newline translation.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Export : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test name plus the process id keeps tests and concurrent runs apart; remove_all first
    // clears any leftover from an earlier run that had the same pid.
    base = fs::temp_directory_path() /
           (std::string("kelvo_export_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(Export, WritesNineFilesThatReadBack) {
  testing::internal::CaptureStderr();
  const auto failure = export_assets(base);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failure.has_value()) << failure->path << ": " << failure->error.message();
  // The line names the relative directory, not the temporary base it was written under.
  EXPECT_EQ(err, "exported models to assets/models/\n");

  const fs::path dir = base / "assets/models";
  std::size_t files = 0;
  // is_regular_file adds 0 or 1, so subdirectories are not counted; exactly nine means no file is
  // missing or extra.
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 9u);

  // The registry is needed to read the files back, and the palette to rebuild the expected models.
  const auto [reg, p] = seed_palette();
  const std::pair<const char*, kelvo_core::Model> expected[] = {
      {"stone.json", stone_block(0, p)},
      {"grass_flat.json", grass_block(0, Slope::Flat, p)},
      {"grass_slope.json", grass_block(0, Slope::XPlus, p)},
      {"rock.json", rock(0, 12, p)},
      {"tree_round.json", tree(0, 0, p)},
      {"tree_pine.json", tree(0, 1, p)},
      {"tree_bush.json", tree(0, 2, p)},
      {"flower.json", flower(0, p.flower_red, p)},
      {"grass_blades.json", grass_blades(0, p)},
  };
  for (const auto& [name, model] : expected) {
    SCOPED_TRACE(name);
    const std::string text = slurp(dir / name);
    EXPECT_EQ(text, content::model_to_json(model));
    // Files end right after the closing brace, with no trailing newline.
    EXPECT_NE(text.back(), '\n');
    const auto back = content::model_from_json(reg, text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Comparing data checks every voxel handle, not just the text.
    EXPECT_EQ((*back).data(), model.data());
  }
}

TEST_F(Export, ReexportIsByteIdentical) {
  testing::internal::CaptureStderr();
  ASSERT_FALSE(export_assets(base).has_value());
  std::vector<std::string> first;
  for (const char* name : kExportFiles) first.push_back(slurp(base / "assets/models" / name));
  // Stderr stays captured across both exports and is released afterwards, so neither status line
  // reaches the log.
  ASSERT_FALSE(export_assets(base).has_value());
  testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < std::size(kExportFiles); ++i) {
    EXPECT_EQ(slurp(base / "assets/models" / kExportFiles[i]), first[i]) << kExportFiles[i];
  }
}

TEST_F(Export, FailureStopsAtTheFileAndSaysSo) {
  // A directory where the second file should go: the write fails even as root.
  fs::create_directories(base / "assets/models/grass_flat.json");
  testing::internal::CaptureStderr();
  const auto failure = export_assets(base);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->path, "assets/models/grass_flat.json");
  EXPECT_EQ(err, "[assets] export stopped at assets/models/grass_flat.json: " +
                     failure->error.message() + "\n");
  // The file before the failure stays; none after it is written.
  EXPECT_TRUE(fs::is_regular_file(base / "assets/models/stone.json"));
  for (const char* later : {"grass_slope.json", "rock.json", "grass_blades.json"}) {
    EXPECT_FALSE(fs::exists(base / "assets/models" / later)) << later;
  }
}

TEST_F(Export, DirectoryFailureIsReported) {
  {
    // The inner scope closes the stream, so the blocking file exists before the export runs.
    std::ofstream blocker(base / "assets");  // a file where the directory should be
  }
  testing::internal::CaptureStderr();
  const auto failure = export_assets(base);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->path, "assets/models");
  // rfind at position 0 checks only the prefix, because the system error text that follows varies.
  EXPECT_EQ(err.rfind("[assets] export stopped at assets/models: ", 0), 0u) << err;
}

TEST_F(Export, DefaultBaseIsTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(base);
  testing::internal::CaptureStderr();
  const auto failure = export_assets();
  testing::internal::GetCapturedStderr();
  // The old directory is restored before any ASSERT, since a failing ASSERT returns early and
  // would leave later tests in a directory that TearDown deletes.
  fs::current_path(old);
  ASSERT_FALSE(failure.has_value());
  EXPECT_TRUE(fs::is_regular_file(base / "assets/models/grass_blades.json"));
}

TEST(SaveModel, ReplacesContentsAndReportsErrors) {
  const fs::path path = fs::temp_directory_path() / ("kelvo_save_" + std::to_string(::getpid()));
  {
    std::ofstream old(path);
    old << std::string(1000, 'x');
  }
  const auto m = kelvo_core::Model::cuboid({1, 1, 1}, kelvo_core::MaterialHandle(3));
  // A falsy result means success. The 1000 x's are replaced by the 28-byte JSON below, with no old
  // tail left over.
  EXPECT_FALSE(content::save_model(path, m));
  EXPECT_EQ(slurp(path), R"({"dim":[1,1,1],"voxels":[3]})");
  fs::remove(path);
  // Missing parent directories are not created; the call returns an error instead.
  EXPECT_TRUE(content::save_model(path / "no" / "such" / "dir.json", m));
}

}  // namespace
}  // namespace kelvo::assets
