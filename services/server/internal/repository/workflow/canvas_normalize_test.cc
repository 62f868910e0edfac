// Older canvas shapes brought to the current one: which rewrites run, in which order, and
// that a failure comes back as the rewrite reported it.
#include "services/server/internal/repository/workflow/canvas_normalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::repository::workflow {
namespace {

using ::testing::ElementsAre;

// Three items, so the split must produce three nodes from this one.
constexpr std::string_view kCollection =
    R"({"id":"img","kind":"image","position":{"x":0,"y":0},)"
    R"("value":{"items":[{"url":"a.png"},{"url":"b.png"},{"url":"c.png"}]}})";
// Placed at x 1000, away from the collection, so the nodes derived from each can be told apart by
// position.
constexpr std::string_view kFlowNode =
    R"({"id":"f1","kind":"flow","position":{"x":1000,"y":0},"config":{"flow":{"packId":"p",)"
    R"("slug":"s","outputs":[{"key":"cover","label":"Cover","type":"image"}]}}})";

// Nodes are joined as raw text and edges start out empty, so an edge in a result was added by a
// rewrite.
std::string CanvasText(int version, const std::vector<std::string_view>& nodes) {
  std::string out = "{\"schemaVersion\":" + std::to_string(version) + ",\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + std::string(nodes[i]);
  return out + "],\"edges\":[]}";
}

// "kind@x,y" per node, in node order.
std::vector<std::string> Placed(const nlohmann::json& canvas) {
  std::vector<std::string> out;
  for (const auto& node : canvas["nodes"]) {
    out.push_back(node["kind"].get<std::string>() + "@" +
                  std::to_string(node["position"]["x"].get<int>()) + "," +
                  std::to_string(node["position"]["y"].get<int>()));
  }
  return out;
}

TEST(NormalizeCanvasTest, CurrentCanvasesComeBackByteForByte) {
  // The first text has spacing that parsing and writing it again would lose. The second shows that
  // an old version number alone is no reason for a change: version 1 stays when there is nothing
  // to rewrite.
  for (const std::string& text :
       {std::string(" { \"edges\" : [], \"schemaVersion\" : 3, \"nodes\" : [] } "),
        CanvasText(1, {R"({"id":"t","kind":"text","value":{"text":"<b>"}})"})}) {
    SCOPED_TRACE(text);
    auto out = NormalizeCanvas(text);
    PLUVO_ASSERT_OK(out);
    EXPECT_EQ(*out, text);
  }
}

TEST(NormalizeCanvasTest, SplitsCollectionsBeforeAddingFlowOutputs) {
  // Only this order works: the split accepts versions 1 and 2 alone, and adding outputs
  // raises the canvas to version 3.
  auto out = NormalizeCanvas(CanvasText(2, {kCollection, kFlowNode}));
  PLUVO_ASSERT_OK(out);
  const nlohmann::json canvas = nlohmann::json::parse(*out);
  EXPECT_EQ(canvas["schemaVersion"], 3);
  // Split items are stacked 640 apart below the original position, at y 0, 640 and 1280. The
  // output node stands 580 to the right of its flow node, 1000 + 580 = 1580, at the same height.
  EXPECT_THAT(Placed(canvas), ElementsAre("image@0,0", "image@0,640", "image@0,1280", "flow@1000,0",
                                          "image@1580,0"));
  // The first item keeps the id of the collection it came from.
  EXPECT_EQ(canvas["nodes"][0]["id"], "img");
  // Each split node holds its item directly as its value, no longer inside an items list.
  EXPECT_EQ(canvas["nodes"][2]["value"], nlohmann::json({{"url", "c.png"}}));
  ASSERT_EQ(canvas["edges"].size(), 1u);
  // The port name is "out:" followed by the output's key.
  EXPECT_EQ(canvas["edges"][0]["sourcePort"], "out:cover");

  auto split_only = NormalizeCanvas(CanvasText(2, {kCollection}));
  PLUVO_ASSERT_OK(split_only);
  // Without a flow node no output is added, so the version stays at 2.
  EXPECT_EQ(nlohmann::json::parse(*split_only)["schemaVersion"], 2);
}

TEST(NormalizeCanvasTest, FailuresAreTheRewritesOwn) {
  // Version 3 fails here because it contains a collection; the same version with no nodes passes
  // in the test above.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {CanvasText(3, {kCollection}),
       "unsupported workflow canvas version; original data preserved"},
      {CanvasText(4, {}), "unsupported workflow version; original data preserved"},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = NormalizeCanvas(c.text);
    ASSERT_FALSE(out.ok());
    // An empty message means that any failure will do, as for the text that is not JSON.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace pluvo::repository::workflow
