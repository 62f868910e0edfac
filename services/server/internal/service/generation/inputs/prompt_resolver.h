// PromptResolver: replaces prompt-library references by the entries' texts. A request's
// supplements that name an entry take the entry's id, name and text; pack template links
// in a prompt ("@[label](prompt-pack://id)", or with the target in angle brackets) become
// the entries' prompts. Both record the pack releases the texts came from, and every
// failure is classified as invalid input.
//
//   PromptResolver resolver(library);     // library may be null: no prompt library
//   PLUVO_TRY(resolver.ResolveReferences(ctx, &request));
//   PLUVO_ASSIGN_OR_RETURN(ExpandedPrompt out, resolver.ExpandTemplate(ctx, "p1", prompt));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/inputs/prompt_source.h"

namespace pluvo::service::generation::inputs {

// "缺少生成请求", "提示词库不可用", "提示词库不支持项目技能包范围", "提示词内容为空" and
// "无效的提示词包引用".
const Error& ErrMissingGenerationRequest();
const Error& ErrPromptLibraryUnavailable();
const Error& ErrPromptLibraryWithoutProjectScope();
const Error& ErrPromptEntryEmpty();
const Error& ErrInvalidPromptPackReference();

struct ExpandedPrompt {
  std::string prompt;
  std::vector<domain::generationrecords::ContentSourceRef> source_refs;
};

class PromptResolver {
 public:
  explicit PromptResolver(std::shared_ptr<PromptSource> source) : source_(std::move(source)) {}

  // Resolves the request's prompt supplements in place and appends their pack releases to
  // its source references. A supplement without an entry id keeps its own text.
  [[nodiscard]] Error ResolveReferences(
      const Context& ctx, domain::generationrecords::GenerationMessageRequest* request) const;
  // The prompt with every pack template link replaced by its entry's prompt, each distinct
  // entry looked up once; a prompt without links comes back unchanged.
  [[nodiscard]] Result<ExpandedPrompt> ExpandTemplate(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view prompt) const;

 private:
  // The entry, or nothing when the id is blank (or, without a source, when the fallback
  // text stands in for it).
  Result<std::optional<PromptEntry>> ResolveReference(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view entry_id,
                                                      std::string_view fallback_prompt) const;

  std::shared_ptr<PromptSource> source_;
};

}  // namespace pluvo::service::generation::inputs
