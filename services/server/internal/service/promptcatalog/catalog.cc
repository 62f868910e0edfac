/*
 * Turns what a loader returns into a checked list in which each entry with a body carries its byte
 * count and SHA-256 digest. FromSystemPrompts is one such loader: it describes the two system
 * instructions but leaves size and digest unset, because List is the place that fills them. The
 * only state is the loader itself, so nothing is cached between calls.
 */
#include "services/server/internal/service/promptcatalog/catalog.h"

#include <set>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentapp/prompts/instruction.h"

namespace pluvo::service::promptcatalog {

Service NewService(Loader load) { return Service(std::move(load)); }

Result<std::vector<Entry>> Service::List(const Context& ctx) const {
  // Checked before the loader runs, so an ended context costs no loading.
  if (ctx.Done()) return ctx.Err();
  if (!load_) return Errorf("prompt catalog unavailable");
  PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> loaded, load_(ctx));

  // A copy through JSON, so stamping never changes what the loader keeps.
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(loaded));
  std::vector<Entry> entries;
  PLUVO_TRY(json::UnmarshalComplete(encoded, &entries));

  std::set<std::string> seen;
  for (Entry& entry : entries) {
    // Blankness is judged on the trimmed id but repetition on the raw one: "a" and "a " may stand
    // side by side, two entries "a" may not.
    if (strings::TrimSpace(entry.id).empty() || !seen.insert(entry.id).second) {
      return Errorf("duplicate/empty prompt ID %s", entry.id);
    }
    if (!entry.content.has_value()) {
      // Without a body there is nothing to measure, so numbers supplied by the loader are cleared.
      entry.bytes.reset();
      entry.digest.reset();
      continue;
    }
    if (strings::TrimSpace(*entry.content).empty()) {
      return Errorf("empty prompt body %s", entry.id);
    }
    entry.bytes = static_cast<int64_t>(entry.content->size());
    entry.digest = crypto::Sha256Hex(*entry.content);
  }
  return entries;
}

Result<std::vector<Entry>> FromSystemPrompts(const Context& ctx) {
  struct Scope {
    const char* name;
    const char* title;
    bool project;
  };
  static constexpr Scope kScopes[] = {
      {"global", "全局 Agent 系统指令", false},
      {"project", "项目 Agent 系统指令", true},
  };
  std::vector<Entry> out;
  for (const Scope& scope : kScopes) {
    PLUVO_ASSIGN_OR_RETURN(pluvo::agent::PromptSegment segment,
                           agentapp::prompts::Load(ctx, scope.project, 0));
    Entry entry;
    entry.id = segment.id.String();
    entry.title = scope.title;
    entry.description = "每轮完整加载，不拆分章节或拼接指令片段。";
    entry.agent_scopes = {scope.name};
    entry.section = std::string(kSectionAgentRule);
    entry.sources = {segment.source};
    entry.semantic_role = segment.role.String();
    entry.transport = "agent.privilegedInstructions";
    entry.condition = std::string("当前会话范围为 ") + scope.name + " 时。";
    entry.conditional = false;
    entry.view_hint =
        "正文与运行时使用同一文件；平台、项目、权限和 Skill 索引另作为运行上下文提供。";
    // Taken last, since the move empties the segment's content.
    entry.content = std::move(segment.content);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pluvo::service::promptcatalog
