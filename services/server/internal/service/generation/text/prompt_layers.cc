/*
 * Splits a text request into a server-chosen system instruction and a rendered context, then
 * carries both through task params. ResolvePromptLayers validates and rewrites the request in
 * place. ParamsWithLayers stores the resulting purpose and context under reserved keys, and
 * LayersFromParams reads them back, so a retry can feed them in again as already resolved text.
 * The instruction is not stored: it is set again from the purpose on the next resolve.
 */
#include "services/server/internal/service/generation/text/prompt_layers.h"

#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/inputs/text_context.h"

namespace pluvo::service::generation::text {

namespace {

namespace dg = domain::generationrecords;

// The two headings are those the rendered text context uses for its sections.
constexpr std::string_view kWorkflowInstruction =
    "你是文字写作助手，为用户的任务输出可直接使用的正文。\n"
    "\n"
    "- 上下文含有“当前内容”时，按任务改写这段内容并保留其事实和结构；否则按任务从头写作。\n"
    "- 上下文含有“上游文字”时，以它为写作依据，但不要逐字复述。\n"
    "- 保持上下文的语言和风格，输出 Markdown 正文。\n"
    "- 只输出正文，不要解释、问候、标签、代码块包裹或推理过程。";

}  // namespace

std::string_view WorkflowTextInstruction() { return kWorkflowInstruction; }

Error ResolvePromptLayers(const Context& ctx, GenerationMessageRequest* request) {
  if (request == nullptr) return Errorf("text generation payload is nil");
  // Presence of the key is enough to refuse, so an empty value fails too.
  if (request->params.contains("system_instruction")) {
    return Errorf("system_instruction 由服务端根据 textPurpose 管理");
  }
  // Written back to the request, so "  WORKFLOW_TEXT_NODE " is kept as "workflow_text_node" and
  // later comparisons can be exact.
  request->text_purpose = strings::ToLower(strings::TrimSpaceCopy(request->text_purpose));
  // A structured context wins over text resolved earlier; without one, the earlier text, such as
  // that restored on a retry, is trimmed and reused.
  std::string context = request->text_context
                            ? inputs::RenderTextContext(*request->text_context)
                            : strings::TrimSpaceCopy(request->resolved_text_context);
  const std::string& purpose = request->text_purpose;
  if (purpose.empty()) {
    // Returning here leaves resolved_text_context untouched, not even trimmed, since the local
    // copy is dropped.
    if (request->text_context) return Errorf("textContext requires textPurpose");
    return Error();
  }
  if (purpose == "prompt_optimize") {
    return Errorf("提示词优化已下线，请重新发起普通生成或 Agent 请求");
  }
  if (purpose != kPurposeWorkflowTextNode) return Errorf("unknown text purpose %q", purpose);
  // A blank prompt is filled in only when there is context to write from; with neither, it stays
  // blank.
  if (strings::TrimSpace(request->prompt).empty() && !context.empty()) {
    request->prompt = "根据提供的上下文生成正文。";
  }
  if (ctx.Done()) return Errorf("load text instruction %q: %w", purpose, ctx.Err());
  // Instruction and context are assigned after the last check, so a failed call leaves both as
  // they came in.
  request->resolved_system_instruction = std::string(kWorkflowInstruction);
  request->resolved_text_context = std::move(context);
  return Error();
}

GenerationParams ParamsWithLayers(const GenerationParams& params, std::string_view purpose,
                                  std::string_view context) {
  std::string p = strings::TrimSpaceCopy(purpose);
  std::string c = strings::TrimSpaceCopy(context);
  if (p.empty() && c.empty()) return params;
  GenerationParams out = params;
  // A blank layer is skipped, not erased: a value that params already holds under its key stays in
  // the copy.
  if (!p.empty()) out[std::string(dg::kParamTextPurpose)] = json::Value(nlohmann::ordered_json(p));
  if (!c.empty()) out[std::string(dg::kParamTextContext)] = json::Value(nlohmann::ordered_json(c));
  return out;
}

std::pair<std::string, std::string> LayersFromParams(const GenerationParams& params) {
  return {dg::StringFromGenerationParam(params, dg::kParamTextPurpose),
          dg::StringFromGenerationParam(params, dg::kParamTextContext)};
}

}  // namespace pluvo::service::generation::text
