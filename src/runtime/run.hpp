// The runtime's entry point: runs the assembled App in a GLFW
// window until the window closes or the application sets ExitFlag.
//
// Main-thread resources that the start-up inserts into the App's world, in
// this order: VulkanContext (context.hpp), WindowSet (window.hpp, primary
// window a GlfwWindow with its SwapchainRenderer), Gui (gui.hpp, an
// ImguiOverlay), kelvo_render::RenderApp; then kelvo_core::PrimaryCursor (the
// primary window) and kelvo_core::GuiPointer (the overlay's pointer test).
// They are released, after a device wait, in the order RenderApp, GUI,
// windows (swapchain, surface, GLFW window), Vulkan context; then GLFW ends.
#pragma once

#include <optional>

#include "core/app.hpp"
#include "core/render_config.hpp"
#include "core/window_config.hpp"
#include "runtime/runner.hpp"

namespace kelvo_runtime {

struct RunOptions {
  // Steps 7 and 8 of the start-up (build the RenderApp, run `finalize`).
  // Off only for tests of the loop, the window and the GUI without a scene:
  // then no RenderApp is inserted and `finalize` does not run.
  bool build_renderer = true;
};

// Called once, on the main thread; returns when the loop ends. Fatal:
// "create event loop" when GLFW cannot start, and the start-up failures
// (device, window, renderer). An empty `finalize` function counts as absent.
void run(kelvo_core::App app, kelvo_core::WindowConfig window, kelvo_core::RenderConfig config,
         std::optional<Finalize> finalize, const RunOptions& options = {});

// The start-up sequence, less the `initialized` flag
// (the Runner sets it): probe, context, window, renderer and finalize (when
// options.build_renderer), GUI, Time, resources, event handlers, and the
// runner's shutdown. GLFW must be initialised.
void start_up(Runner& runner, EventLoopControl& loop, const RunOptions& options);

// Releases the start-up's resources in the safe order above.
void shut_down(ecs::World& world);

}  // namespace kelvo_runtime
