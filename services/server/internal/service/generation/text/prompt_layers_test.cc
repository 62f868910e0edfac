/*
 * Checks how text requests are resolved and how their purpose and context survive storage in task
 * params. The resolve tests build a request, run it through ResolvePromptLayers and compare the
 * fields it rewrites, with errors matched by their whole message. The last test calls the two
 * params helpers alone, without a resolve before them.
 */
#include "services/server/internal/service/generation/text/prompt_layers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/inputs/text_context.h"

namespace pluvo::service::generation::text {
namespace {

// Wraps a value in the type that GenerationParams holds.
json::Value Json(nlohmann::ordered_json value) { return json::Value(std::move(value)); }

// Each case spoils an otherwise plain request in one way and names the exact refusal expected.
TEST(PromptLayersTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::function<void(GenerationMessageRequest&)> setup;
    const char* error;
  } cases[] = {
      {"client instruction, even empty",
       [](GenerationMessageRequest& r) {
         r.text_purpose = "workflow_text_node";
         // The purpose is valid here, so the refusal can come only from the key being present,
         // whatever its value.
         r.params["system_instruction"] = Json("");
       },
       "system_instruction 由服务端根据 textPurpose 管理"},
      {"context without purpose",
       [](GenerationMessageRequest& r) {
         r.text_context =
             domain::generationrecords::GenerationTextContext{.current_content = "draft"};
       },
       "textContext requires textPurpose"},
      {"retired purpose", [](GenerationMessageRequest& r) { r.text_purpose = "prompt_optimize"; },
       "提示词优化已下线，请重新发起普通生成或 Agent 请求"},
      {"unknown purpose", [](GenerationMessageRequest& r) { r.text_purpose = " Poem "; },
       "unknown text purpose \"poem\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationMessageRequest request;
    request.prompt = "write";
    // Runs on a fresh request, so no case inherits fields set by another.
    c.setup(request);
    Error err = ResolvePromptLayers(Context::Background(), &request);
    // The message for " Poem " quotes "poem", which shows that the purpose is trimmed and
    // lower-cased before it is looked up.
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(request.resolved_system_instruction, "");
  }
  EXPECT_EQ(ResolvePromptLayers(Context::Background(), nullptr).Message(),
            "text generation payload is nil");
}

// The spaces around " kept " must survive: without a purpose the trimmed copy of the context is
// not written back.
TEST(PromptLayersTest, NoPurposeAndNoContextChangesNothing) {
  GenerationMessageRequest request;
  request.prompt = "write";
  request.resolved_text_context = " kept ";
  PLUVO_ASSERT_OK(ResolvePromptLayers(Context::Background(), &request));
  EXPECT_EQ(request.prompt, "write");
  EXPECT_EQ(request.resolved_system_instruction, "");
  EXPECT_EQ(request.resolved_text_context, " kept ");
}

// Covers three requests in turn: a structured context with no prompt, a resolved context with the
// user's own prompt, and a context already cancelled.
TEST(PromptLayersTest, WorkflowPurposeAppliesTheInstructionAndRendersTheContext) {
  GenerationMessageRequest request;
  request.text_purpose = "  WORKFLOW_TEXT_NODE ";
  domain::generationrecords::GenerationTextContext context{.current_content = "第一章草稿"};
  request.text_context = context;
  PLUVO_ASSERT_OK(ResolvePromptLayers(Context::Background(), &request));
  EXPECT_EQ(request.text_purpose, "workflow_text_node");
  // The prompt was left empty, so the stock prompt for a request with context takes its place.
  EXPECT_EQ(request.prompt, "根据提供的上下文生成正文。");
  EXPECT_EQ(request.resolved_system_instruction, WorkflowTextInstruction());
  EXPECT_EQ(request.resolved_text_context, inputs::RenderTextContext(context));

  // The instruction names the headings the rendered context uses.
  std::string_view instruction = WorkflowTextInstruction();
  // The model is told to look for these headings by name, so renaming one in the renderer without
  // changing the instruction would break the link between them.
  EXPECT_NE(instruction.find("“当前内容”"), std::string_view::npos);
  EXPECT_NE(instruction.find("“上游文字”"), std::string_view::npos);
  EXPECT_NE(request.resolved_text_context.find("当前内容"), std::string::npos);

  GenerationMessageRequest own_prompt;
  own_prompt.text_purpose = "workflow_text_node";
  own_prompt.prompt = "写一段开场";
  // Stands for text restored from task params: there is no text_context, so this value is trimmed
  // and kept.
  own_prompt.resolved_text_context = "  restored on retry  ";
  PLUVO_ASSERT_OK(ResolvePromptLayers(Context::Background(), &own_prompt));
  EXPECT_EQ(own_prompt.prompt, "写一段开场");
  EXPECT_EQ(own_prompt.resolved_text_context, "restored on retry");

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  GenerationMessageRequest late;
  // The purpose has to be valid, because cancellation is checked after the purpose is accepted.
  late.text_purpose = "workflow_text_node";
  late.prompt = "x";
  Error err = ResolvePromptLayers(ended, &late);
  // The error wraps the cancellation cause, so it is matched by identity and not by its text.
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
}

TEST(PromptLayersTest, LayersRoundTripThroughTaskParams) {
  GenerationParams params;
  params["size"] = Json("1k");
  // Both layers are blank after trimming, so the params come back equal, with no reserved keys
  // added.
  EXPECT_EQ(ParamsWithLayers(params, "  ", ""), params);

  GenerationParams with = ParamsWithLayers(params, " workflow_text_node ", " ctx ");
  EXPECT_EQ(LayersFromParams(with),
            std::make_pair(std::string("workflow_text_node"), std::string("ctx")));
  EXPECT_EQ(with.at("size").get(), "1k");
  // The input map must stay as it was, since the layers go into a copy.
  EXPECT_FALSE(params.contains("_quorvel_text_purpose"));

  GenerationParams only_context = ParamsWithLayers(params, "", "ctx");
  EXPECT_FALSE(only_context.contains("_quorvel_text_purpose"));

  // A number under the reserved key reads as empty and is not turned into "7".
  GenerationParams numeric;
  numeric["_quorvel_text_purpose"] = Json(7);
  EXPECT_EQ(LayersFromParams(numeric).first, "");
}

}  // namespace
}  // namespace pluvo::service::generation::text
