/*
 * Checks three independent rules with plain values and no fixtures: which messages count as work,
 * how a run status is cleaned up, and what a copy of display metadata looks like. The first runs
 * from a table of requests; the others state their cases one by one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/server/internal/service/agentcontracts/display_metadata.h"
#include "services/server/internal/service/agentcontracts/message_request.h"
#include "services/server/internal/service/agentcontracts/run_status.h"

namespace pluvo::service::agentcontracts {
namespace {

TEST(AgentMessageWorkTest, NeedsTextOrSomethingAttached) {
  struct Case {
    std::string name;
    AgentMessageRequest request;
    bool want;
  } cases[] = {
      {"nothing", {}, false},
      {"blank texts", {.prompt = " \n\t", .anchor_text = "  ", .selection_text = "\t"}, false},
      {"prompt", {.prompt = " hi "}, true},
      {"selection only", {.selection_text = "x"}, true},
      {"anchor only", {.anchor_text = "x"}, true},
      {"attachment only", {.attachments = {{.id = "a1"}}}, true},
      {"reference only", {.references = {{.kind = "document"}}}, true},
      // An open document alone is context, not a request.
      {"document only", {.document = AgentDocumentContext{.id = "d1"}}, false},
  };
  for (const Case& c : cases) {
    // All cases fail on this one line, so the name tells which one did.
    EXPECT_EQ(HasAgentMessageWork(c.request), c.want) << c.name;
  }
}

TEST(RunStatusTest, TrimsAndDefaultsToCompleted) {
  EXPECT_EQ(NormalizeRunStatus("  failed "), "failed");
  EXPECT_EQ(NormalizeRunStatus(""), "completed");
  EXPECT_EQ(NormalizeRunStatus(" \t"), "completed");
  // Only the ends are trimmed: letter case and unknown words pass through as given.
  EXPECT_EQ(NormalizeRunStatus("Running"), "Running");
}

TEST(DisplayMetadataTest, CopiesThroughJSON) {
  EXPECT_FALSE(CloneCoordinatorDisplayMetadata(std::nullopt).has_value());
  EXPECT_FALSE(CloneCoordinatorDisplayMetadata(DisplayMetadata{}).has_value());

  // One integer at the top level and one inside a nested array, so that the conversion is seen to
  // reach below the first level; the string and the boolean beside them must come back unchanged.
  DisplayMetadata source{
      {"count", json::Value(nlohmann::ordered_json(3))},
      {"nested", json::Value(nlohmann::ordered_json::parse(R"({"ids":[1,"a"],"ok":true})"))},
  };
  std::optional<DisplayMetadata> copy = CloneCoordinatorDisplayMetadata(source);
  ASSERT_TRUE(copy.has_value());
  const nlohmann::ordered_json& count = copy->at("count").get();
  EXPECT_TRUE(count.is_number_float());
  EXPECT_EQ(count.get<double>(), 3.0);
  const nlohmann::ordered_json& nested = copy->at("nested").get();
  EXPECT_TRUE(nested["ids"][0].is_number_float());
  EXPECT_EQ(nested["ids"][1], "a");
  EXPECT_EQ(nested["ok"], true);

  // The copy is its own: changing it leaves the source alone.
  copy->at("nested").mutable_get()["ok"] = false;
  EXPECT_EQ(source.at("nested").get()["ok"], true);
}

}  // namespace
}  // namespace pluvo::service::agentcontracts
