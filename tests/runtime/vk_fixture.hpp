// Shared set-up of the runtime's window tests: validation on, GLFW up (the
// tests run under xvfb-run; without a display they are skipped), and a check
// that no validation error was reported.
#pragma once

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/gpu.hpp"

namespace runtime_test {

class GlfwVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELVO_VALIDATION", "1", 1);
    gpu::reset_validation_counts();
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    if (glfwInit() != GLFW_TRUE) {
      const char* why = nullptr;
      glfwGetError(&why);
      FAIL() << "glfwInit failed with a display set: " << (why ? why : "no reason given");
    }
    glfw_up_ = true;
  }
  void TearDown() override {
    if (glfw_up_) glfwTerminate();
    EXPECT_EQ(gpu::validation_error_count(), 0u);
  }

 private:
  bool glfw_up_ = false;
};

// A readback buffer of one swapchain image (B, G, R, A bytes, rows top down).
struct Pixels {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &bytes[(size_t(y) * width + x) * 4]; }
};

}  // namespace runtime_test
