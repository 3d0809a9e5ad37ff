// The GUI overlay as the runtime and the frame systems use it: it sees every
// window event first, builds a frame of widgets, and draws them over a
// swapchain image after a GPU future. The Dear ImGui implementation is
// ImguiOverlay (imgui_overlay.hpp).
//
// One frame, from the frame systems' side:
//   Hud stage:     gui.run_frame([&] { ImGui::Begin("KELVO"); ...; ImGui::End(); });
//                  (or gui.new_frame(); ImGui calls...; the draw finishes the frame)
//   Present stage: future = gui.draw_after(std::move(future), acquired.index);
//                  renderer.present(std::move(future));
// A frame without run_frame/new_frame draws nothing: draw_after hands the
// future back unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/gpu/future.hpp"
#include "runtime/events.hpp"

namespace kelvo_runtime {

class GuiOverlay {
 public:
  virtual ~GuiOverlay() = default;
  // Updates the GUI's input state; whether it used the event is not reported,
  // so the GUI never hides an event from the application.
  virtual void on_window_event(const WindowEvent& event) = 0;
  // Whether the pointer is over one of the GUI's areas.
  virtual bool pointer_over_gui() const = 0;

  // Starts a GUI frame: widgets may be built until the frame is drawn.
  virtual void new_frame() {}
  // new_frame, `build` (the widgets), and the end of the frame; the shapes are
  // kept until draw_after.
  virtual void run_frame(const std::function<void()>& build) {
    new_frame();
    build();
  }
  // Records the frame's shapes over swapchain image `image_index` (loaded, not
  // cleared) into a command buffer that runs after `after`, and returns the
  // chained future. Without a built frame it returns `after` unchanged.
  virtual gpu::GpuFuture draw_after(gpu::GpuFuture after, std::uint32_t image_index) {
    (void)image_index;
    return after;
  }
};

// Main-thread resource of the application world.
struct Gui {
  std::unique_ptr<GuiOverlay> overlay;
};

}  // namespace kelvo_runtime
