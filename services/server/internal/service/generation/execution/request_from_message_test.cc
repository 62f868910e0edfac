/*
 * Checks the request built from a message, using in-memory records only. One case follows an image
 * route with a blank model, reserved params and a title; the other keeps one message and switches
 * the route's kind to see which fields are filled.
 */
#include "services/server/internal/service/generation/execution/request_from_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pluvo::service::generation::execution {
namespace {

TEST(GenerationRequestFromMessageTest, ReservedParamsStayBehindAndTheTitleRidesInTheOptions) {
  domain::generationrecords::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = "r1";
  message.project_id = "p1";
  message.project_name = "Project";
  message.prompt = "a cat";
  // Blank but not empty, so the route's model is used only if trimming comes before the emptiness
  // check.
  message.model = "  ";
  message.asset_title = " Hero ";
  message.params["size"] = json::Value(nlohmann::ordered_json("1024"));
  message.params["_quorvel_plugin_execution"] = json::Value(nlohmann::ordered_json("gpx-x"));
  // Without the trailing underscore this key falls outside the reserved prefix, so it must
  // survive.
  message.params["_quorvel"] = json::Value(nlohmann::ordered_json("short key stays"));
  generationengine::ModelRoute route;
  route.kind = "image";
  route.model = " route-model ";

  generationengine::Request request =
      GenerationRequestFromMessage({"https://x/a.png"}, message, route);
  EXPECT_EQ(request.model, "route-model");
  EXPECT_EQ(request.project_name, "Project");
  EXPECT_EQ(request.reference_urls, std::vector<std::string>{"https://x/a.png"});
  // Three params went in; only "_quorvel_plugin_execution" is dropped.
  EXPECT_EQ(request.params.size(), 2u);
  EXPECT_TRUE(request.params.contains("size"));
  EXPECT_TRUE(request.params.contains("_quorvel"));
  ASSERT_TRUE(request.options.contains("_quorvel_asset_title"));
  EXPECT_EQ(request.options.at("_quorvel_asset_title").get(), "Hero");
  EXPECT_EQ(request.output_format, "png");
  EXPECT_EQ(request.response_format, "url");
  // The watermark is optional: an explicit false differs from the unset value that text and audio
  // routes leave.
  EXPECT_EQ(request.watermark, std::optional<bool>(false));
}

TEST(GenerationRequestFromMessageTest, TheRouteKindChoosesTheOutputFieldsOrTheTextLayers) {
  // The message's kind is left unset, so only the route can be choosing the fields.
  domain::generationrecords::GenerationMessageRequest message;
  message.model = " asked ";
  message.resolved_system_instruction = "be brief";
  message.resolved_text_context = "## 当前内容\n\nx";
  generationengine::ModelRoute route;

  route.kind = "text";
  generationengine::Request text = GenerationRequestFromMessage({}, message, route);
  EXPECT_EQ(text.model, "asked");
  EXPECT_EQ(text.system_instruction, "be brief");
  EXPECT_EQ(text.context, "## 当前内容\n\nx");
  EXPECT_EQ(text.output_format, "");
  EXPECT_FALSE(text.watermark.has_value());
  // No asset title was given, so no empty title entry may appear in the options.
  EXPECT_TRUE(text.options.empty());

  route.kind = "audio";
  generationengine::Request audio = GenerationRequestFromMessage({}, message, route);
  // The message still carries "be brief"; an audio route leaves it out of the request.
  EXPECT_EQ(audio.system_instruction, "");
  EXPECT_EQ(audio.output_format, "");
  EXPECT_FALSE(audio.watermark.has_value());
}

}  // namespace
}  // namespace pluvo::service::generation::execution
