/*
 * Tests how the render graph orders its passes, along with the helpers that check colour use and
 * choose among repeated binding offers. Each node is added with an id, the ids it waits for, and
 * the resources it reads and writes. ordered_ids gives a dependency order in which, among the
 * nodes that are ready, the one added earliest comes first. The tests also cover unknown
 * dependencies, duplicate ids and cycles, along with a colour read that comes before any colour
 * write.
 */
#include <gtest/gtest.h>

#include "render/renderer/graph.hpp"

namespace {

using kelvo_render::RenderGraph;
using kelvo_render::Res;
namespace graph = kelvo_render::graph;

void add(RenderGraph& g, std::string id, std::vector<std::string> deps, std::vector<Res> reads = {},
         std::vector<Res> writes = {}) {
  // The node's callable is nullptr, since these graphs are only ordered here, never run.
  g.add_node(std::move(id), std::move(deps), std::move(reads), std::move(writes), nullptr);
}

// The renderer's ten passes, in the order their plugins register them.
RenderGraph standard_graph() {
  RenderGraph g;
  add(g, "photon", {"initial"}, {}, {Res::Photon});
  add(g, "gi", {"photon"}, {Res::GiCache}, {Res::GiCache});
  add(g, "autoexpose", {"denoise"}, {Res::Color, Res::RrHdr, Res::Exposure}, {Res::Exposure});
  add(g, "stash_exposure", {"autoexpose"}, {Res::Exposure}, {});
  add(g, "mask", {"gi"}, {Res::Gbuffer}, {Res::Masks});
  add(g, "raster", {}, {}, {Res::RasterVis});
  add(g, "initial", {"raster"}, {}, {Res::Gbuffer, Res::Color});
  add(g, "shade", {"mask"}, {Res::Gbuffer, Res::GiCache, Res::Photon, Res::Masks}, {Res::Color});
  add(g, "denoise", {"shade"}, {Res::Color}, {Res::Color});
  add(g, "present", {"stash_exposure"}, {Res::Color, Res::Exposure}, {Res::Output});
  return g;
}

TEST(RenderGraph, StandardPassesResolveToTheFrameOrder) {
  RenderGraph g = standard_graph();
  EXPECT_EQ(g.ordered_ids(), (std::vector<std::string>{"raster", "initial", "photon", "gi", "mask", "shade",
                                                       "denoise", "autoexpose", "stash_exposure", "present"}));
  // In this order no pass reads Color before an earlier pass has written it, so nothing is
  // reported.
  EXPECT_TRUE(graph::color_reads_before_write(g.order, g.entries).empty());

  // An injected pass after "shade" that "denoise" waits for.
  add(g, "inject", {"shade"}, {Res::Color}, {Res::Color});
  // add_dep adds a wait to an existing node, so denoise now waits for inject as well as shade,
  // which moves inject ahead of it.
  g.add_dep("denoise", "inject");
  EXPECT_EQ(g.ordered_ids(), (std::vector<std::string>{"raster", "initial", "photon", "gi", "mask", "shade",
                                                       "inject", "denoise", "autoexpose", "stash_exposure",
                                                       "present"}));
}

TEST(RenderGraph, TieBreakUnknownDepsAndDuplicateIds) {
  RenderGraph g;
  add(g, "a", {"b"});
  add(g, "c", {});
  add(g, "b", {"nobody"});  // an unknown dependency is ignored
  // Ready at start: c (1) and b (2); a becomes ready after b and is then the smallest.
  EXPECT_EQ(g.ordered_ids(), (std::vector<std::string>{"c", "b", "a"}));

  RenderGraph d;
  add(d, "x", {});
  add(d, "after_x", {"x"});
  add(d, "x", {"late"});
  add(d, "late", {});
  // "x" names the later entry, so after_x waits for it (and it waits for late);
  // add_dep changes the earlier one.
  EXPECT_EQ(d.ordered_ids(), (std::vector<std::string>{"x", "late", "x", "after_x"}));
  d.add_dep("x", "after_x");
  EXPECT_EQ(d.entries[0].deps, (std::vector<std::string>{"after_x"}));
}

// The death happens inside the block of adds, so a cycle is caught when the node that closes it is
// added, not when the order is asked for.
TEST(RenderGraphDeathTest, CyclesAreFatal) {
  EXPECT_DEATH(
      {
        RenderGraph g;
        add(g, "self", {"self"});
      },
      "render graph has a dependency cycle");
  EXPECT_DEATH(
      {
        RenderGraph g;
        add(g, "a", {"b"});
        add(g, "b", {"a"});
      },
      "render graph has a dependency cycle");
}

TEST(RenderGraph, ColorReadBeforeWriteIsReported) {
  RenderGraph g;
  add(g, "reader", {}, {Res::Color}, {});
  add(g, "writer", {"reader"}, {}, {Res::Color});
  // reader is listed because it reads Color while the only writer runs after it.
  EXPECT_EQ(graph::color_reads_before_write(g.order, g.entries), (std::vector<std::string>{"reader"}));
}

TEST(BindingSelection, LastOfferWinsUndeclaredDroppedMissingListed) {
  // Offers: fixed 0, 10, 11, 60, then a source's 60 and an undeclared 3.
  const std::vector<std::uint32_t> offered = {0, 10, 11, 60, 60, 3};
  // Binding 60 is offered at indices 3 and 4, and the later index, 4, is chosen; the offer of 3,
  // which the shader does not declare, is ignored.
  auto only60 = graph::select_bindings(offered, {60});
  EXPECT_EQ(only60.chosen, (std::vector<std::size_t>{4}));
  EXPECT_TRUE(only60.missing.empty());

  auto several = graph::select_bindings(offered, {0, 11, 45});
  EXPECT_EQ(several.chosen, (std::vector<std::size_t>{0, 2}));
  // 0 and 11 are found at indices 0 and 2, while 45 has no offer at all and is returned as
  // missing.
  EXPECT_EQ(several.missing, (std::vector<std::uint32_t>{45}));
}

}  // namespace
