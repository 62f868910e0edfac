/*
 * Turns one of two embedded Markdown texts into a developer prompt segment after a fixed chain of
 * checks: presence, UTF-8, emptiness, then size. A failed check on the text returns an error
 * naming the scope, so a returned segment holds non-empty text within its budget.
 */
#include "services/server/internal/service/agentapp/prompts/instruction.h"

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/agentapp/prompts/embedded.h"

namespace pluvo::service::agentapp::prompts {

Result<pluvo::agent::PromptSegment> Load(const Context& ctx, bool project_scope, int64_t budget) {
  if (ctx.Done()) return ctx.Err();
  const std::string name = project_scope ? "project" : "global";
  const std::optional<std::string_view> file = embedded::File(name + ".md");
  if (!file) {
    return Errorf("loading %s system instruction: %w", name, Errorf("%s.md is not embedded", name));
  }
  if (!utf8::Valid(*file)) return Errorf("%s system instruction is not UTF-8", name);
  // Line endings are unified and outer space cut before the checks below, so a blank file counts
  // as empty and the budget measures what the segment holds.
  const std::string text = strings::TrimSpaceCopy(strings::ReplaceAll(*file, "\r\n", "\n"));
  if (text.empty()) return Errorf("%s system instruction is empty", name);
  // The budget counts bytes: 400 Chinese characters at three bytes each make 1200 and fail a
  // budget of 1000. A negative budget stays the limit, so the message reports it.
  const int64_t limit = budget == 0 ? kDefaultInstructionBudget : budget;
  if (budget < 0 || static_cast<int64_t>(text.size()) > limit) {
    return Errorf("%s system instruction exceeds byte budget: %d / %d", name,
                  static_cast<int64_t>(text.size()), limit);
  }
  return pluvo::agent::PromptSegment{
      .id = pluvo::agent::PromptSegmentID("system/" + name),
      .role = "developer",
      // A name clients read, kept as they know it: not where this file lies in the tree.
      .source = "services/server/internal/service/agent/prompts/" + name + ".md",
      .precedence = "product",
      .content = text,
      .sensitive = true,
  };
}

}  // namespace pluvo::service::agentapp::prompts
