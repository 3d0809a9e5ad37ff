#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/renderer/capture.hpp"
#include "render/renderer/scratch.hpp"
#include "render/render_fixture.hpp"

namespace {

using namespace kelvo_render;
using render_test::RenderTest;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CaptureTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    dir = std::filesystem::temp_directory_path() /
          ("kelvo_capture_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    RenderTest::TearDown();
  }
  std::filesystem::path dir;
};

TEST_F(CaptureTest, ScreenshotWritesTheCapturedTargetAsPpm) {
  make_app(2, 1);
  auto target = make_image(2, 1);  // B8G8R8A8, as the swapchain images
  set_output(2, 1, {30, 20, 10, 255, 3, 2, 1, 255});
  app->request_capture();
  frame(target);
  const Capture& cap = app->world.resource<Capture>();
  EXPECT_FALSE(cap.pending);
  ASSERT_TRUE(cap.buf.has_value());
  EXPECT_EQ(cap.buf->size(), 2u * 1u * 4u);

  const auto path = dir / "shot.ppm";
  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "wrote screenshot: " + path.string() + " (2x1)\n");
  EXPECT_EQ(slurp(path), "P3\n2 1\n255\n30 20 10 3 2 1 \n");
}

TEST_F(CaptureTest, NoScreenshotWithoutACaptureOfTheCurrentFrame) {
  make_app(2, 1);
  auto target = make_image(2, 1);
  const auto path = dir / "none.ppm";

  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "screenshot: no captured frame (request_capture not called?)\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  app->request_capture();
  frame(target);
  // The next request's frame is skipped: the old capture must not be written
  // under the new name.
  app->request_capture();
  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("screenshot: no captured frame", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A later frame captures again (the request still stands) and writes.
  frame(target);
  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(path));

  // A frame without a request leaves the capture stale.
  std::filesystem::remove(path);
  frame(target);
  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("screenshot: no captured frame", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A listed frame whose image could not be acquired neither requests nor
// renders, so the render frame number stands still; the capture written for
// the frame before must not be written again under the new frame's name.
TEST_F(CaptureTest, ACaptureIsWrittenOnlyOnce) {
  make_app(2, 1);
  auto target = make_image(2, 1);
  app->request_capture();
  frame(target);
  testing::internal::CaptureStderr();
  app->screenshot((dir / "out_40.ppm").string());
  app->screenshot((dir / "out_41.ppm").string());  // frame 41: acquisition failed
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(dir / "out_40.ppm"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out_41.ppm"));
  EXPECT_NE(err.find("screenshot: no captured frame for frame 1 (last capture is of frame 1, written already); "),
            std::string::npos)
      << err;
  // The next listed frame that renders captures and writes again.
  app->request_capture();
  frame(target);
  testing::internal::CaptureStderr();
  app->screenshot((dir / "out_42.ppm").string());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(dir / "out_42.ppm"));
}

// A file that cannot be written stops the program with the system's reason,
// and a long path is cut short in the message.
TEST_F(CaptureTest, WriteFailureNamesTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {(dir / "missing" / "shot.ppm").string(), "write ppm: No such file or directory \\("},
      {(dir / std::string(4000, 'x')).string() + ".ppm", "write ppm: File name too long \\(.*\\.\\.\\.\\)\n*$"},
  };
  for (const Case& c : cases) {
    // A capture of its own rather than a render app: the death test's child
    // runs the test again up to here, and this keeps that cheap.
    EXPECT_DEATH(
        {
          Capture capture;
          auto target = make_image(2, 1);
          (void)gpu::run_one_time(device, [&](gpu::CommandBuffer& cmd) { capture.record(cmd, target, 0); });
          capture.screenshot(device, c.path, 0);
        },
        testing::ContainsRegex(c.reason))
        << c.path.substr(0, 80);
  }
}

TEST_F(CaptureTest, SecondOfTwoCapturesWinsAndSizeFollowsTheCopiedImage) {
  make_app(2, 2);
  auto small = make_image(2, 2);
  set_output(2, 2, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  app->request_capture();
  frame(small);
  // A target of another size than the output size the renderer knows: the
  // capture is sized from the image it copies.
  auto big = make_image(3, 2);
  set_output(2, 2, {9, 9, 9, 255, 9, 9, 9, 255, 9, 9, 9, 255, 9, 9, 9, 255});
  app->request_capture();
  frame(big);
  const Capture& cap = app->world.resource<Capture>();
  EXPECT_EQ(cap.buf->size(), 3u * 2u * 4u);
  const auto path = dir / "second.ppm";
  testing::internal::CaptureStderr();
  app->screenshot(path.string());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(path), "P3\n3 2\n255\n9 9 9 9 9 9 9 9 9 \n9 9 9 9 9 9 9 9 9 \n");
}

TEST_F(RenderTest, BlitFlipsTheOutputVerticallyIntoTheTarget) {
  make_app(2, 2);
  // Output row 0 (the bottom of the view) red, row 1 green.
  set_output(2, 2, {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255});
  auto target = make_image(2, 2);
  frame(target);
  // B8G8R8A8 target, rows top first: green on top, red below.
  EXPECT_EQ(read_image(target), (std::vector<uint8_t>{0, 255, 0, 255, 0, 255, 0, 255,  //
                                                      0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST_F(RenderTest, BlitScalesTheRenderSizeOutputToTheWholeTarget) {
  kelvo_core::RenderConfig config;
  config.spec.render_scale = 0.5f;
  make_app(4, 2, config);
  EXPECT_EQ(app->resolution(), std::make_pair(2u, 1u));
  set_output(2, 1, {200, 100, 50, 255, 200, 100, 50, 255});
  auto target = make_image(4, 2);
  frame(target);
  const std::vector<uint8_t> px = read_image(target);
  ASSERT_EQ(px.size(), 4u * 2u * 4u);
  for (size_t i = 0; i < px.size(); i += 4) {
    EXPECT_EQ(px[i], 50);
    EXPECT_EQ(px[i + 1], 100);
    EXPECT_EQ(px[i + 2], 200);
  }
}

}  // namespace
