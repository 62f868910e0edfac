/*
 * Checks which params pass from a client to a provider and back to a client. One helper supplies a
 * map mixing two ordinary keys with many reserved ones, and the tests run it through the provider
 * filter and the client view of a task. The prefix rule itself is tested on single keys.
 */
#include "services/server/internal/service/generation/execution/reserved_params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;

json::Value Text(const char* text) { return json::Value(nlohmann::ordered_json(text)); }

// Every reserved key a client could send, next to model parameters.
GenerationParams ClientParamsWithEveryReservedKey() {
  GenerationParams params;
  params["size"] = Text("1k");
  params["quality"] = Text("high");
  // The last key has no constant here: it shows that the filter goes by prefix and not by a list
  // of known names.
  for (std::string_view key :
       {dg::kParamPluginExecution, dg::kParamPluginResult, dg::kParamPluginAsync,
        dg::kParamPluginTextStream, dg::kParamAssetTitle, dg::kParamReferenceItems,
        dg::kParamReferenceBindings, dg::kParamTextPurpose, dg::kParamTextContext,
        dg::kParamRequestDetails, dg::kParamPresentation, std::string_view("_quorvel_future")}) {
    params[std::string(key)] = Text("client");
  }
  return params;
}

TEST(ProviderParamsTest, ReservedKeysFromTheClientNeverReachTheProvider) {
  GenerationParams params = ClientParamsWithEveryReservedKey();
  // Replaces the plain text with a nested object, so a structured value is shown to be dropped
  // like a string.
  params[std::string(dg::kParamPluginResult)] =
      json::Value(nlohmann::ordered_json{{"version", 1}, {"response", {{"status", "succeeded"}}}});

  // With an empty title the server adds nothing, so the output must equal the two ordinary params
  // exactly.
  GenerationParams out = ProviderParams(params, "");
  GenerationParams want;
  want["size"] = Text("1k");
  want["quality"] = Text("high");
  EXPECT_EQ(out, want);
  // The message's map is left as it was: writers copy before they change.
  EXPECT_TRUE(params.contains(std::string(dg::kParamPluginResult)));
}

// The client's map already holds the title key with the value "client". In the blank cases its
// absence shows that this value was dropped; in the first case "Hero shot" shows that the server's
// title took its place.
TEST(ProviderParamsTest, TheServerAddsOnlyItsOwnTrimmedAssetTitle) {
  struct Case {
    const char* name;
    const char* title;
    bool present;
  } cases[] = {
      {"title", "  Hero shot ", true},
      {"blank", "   ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationParams out = ProviderParams(ClientParamsWithEveryReservedKey(), c.title);
    auto it = out.find(std::string(dg::kParamAssetTitle));
    ASSERT_EQ(it != out.end(), c.present);
    if (c.present) {
      EXPECT_EQ(it->second.get(), "Hero shot");
    }
  }
}

// The match is case-sensitive, starts at the first character and needs the trailing underscore.
// The bare prefix itself counts as reserved.
TEST(ProviderParamsTest, OnlyTheExactPrefixIsReserved) {
  EXPECT_TRUE(IsReservedParam("_quorvel_"));
  EXPECT_TRUE(IsReservedParam("_quorvel_anything"));
  EXPECT_FALSE(IsReservedParam("quorvel_plugin_result"));
  EXPECT_FALSE(IsReservedParam("_Quorvel_plugin_result"));
  EXPECT_FALSE(IsReservedParam("_quorvel"));
  EXPECT_FALSE(IsReservedParam(""));
}

TEST(ProviderParamsTest, ClientViewShowsNoReservedKeyButThePresentation) {
  tasks::GenerationTaskRecord task;
  task.id = "task-1";
  task.model = "model-a";
  task.params = ClientParamsWithEveryReservedKey();
  // Overwrites the client's text with a presentation object, the one reserved entry that the view
  // may show.
  task.params[std::string(dg::kParamPresentation)] =
      json::Value(nlohmann::ordered_json{{"model", "model-a"}, {"label", "Model A"}});

  tasks::GenerationTaskRecord view = tasks::ForClient(task);
  // This loop would pass on an empty view too, so the checks after it require the presentation and
  // an ordinary param to be present.
  for (const auto& [key, value] : view.params) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(!IsReservedParam(key) || key == dg::kParamPresentation);
  }
  EXPECT_TRUE(view.params.contains(std::string(dg::kParamPresentation)));
  EXPECT_TRUE(view.params.contains("size"));
}

}  // namespace
}  // namespace pluvo::service::generation::execution
