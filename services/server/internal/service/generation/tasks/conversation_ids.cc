/*
 * Builds default conversation ids and takes them apart again, as pure text work without state.
 * Building and splitting pass the kind through the same normaliser, so an id made for a kind can
 * be split with that kind in any letter case. The scope for a task comes from splitting its
 * conversation id first and falls back to its project.
 */
#include "services/server/internal/service/generation/tasks/conversation_ids.h"

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::generation::tasks {
namespace {

constexpr std::string_view kPrefix = "conversation-";
constexpr std::string_view kSuffix = "-default";

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string NormalizeGenerationConversationIDPart(std::string_view text) {
  const std::string lower = strings::ToLower(strings::TrimSpace(text));
  // Only replaced characters are collapsed; a literal "-" is kept and ends the run. "Studio Two"
  // gives "studio-two", but "a - b" gives "a---b".
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    if (Allowed(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of("-_");
  if (begin == std::string::npos) return "default";
  size_t end = out.find_last_not_of("-_");
  return out.substr(begin, end - begin + 1);
}

std::string DefaultConversationID(std::string_view scope_id, std::string_view kind) {
  std::string_view scope = strings::TrimSpace(scope_id);
  std::string_view k = strings::TrimSpace(kind);
  // Blanks are replaced before normalising, which would otherwise turn them into "default". A
  // scope of "__" is not blank and does become "default".
  return std::string(kPrefix) +
         NormalizeGenerationConversationIDPart(scope.empty() ? "studio" : scope) + "-" +
         NormalizeGenerationConversationIDPart(k.empty() ? "image" : k) + std::string(kSuffix);
}

bool IsDefaultGenerationConversationID(std::string_view id) {
  std::string_view trimmed = strings::TrimSpace(id);
  // Looks at the two ends only, so a default id of whatever kind passes; splitting off the scope
  // needs the kind as well.
  return trimmed.size() >= 13 && trimmed.starts_with(kPrefix) && trimmed.ends_with(kSuffix);
}

std::string DefaultConversationScopeIDFromID(std::string_view id, std::string_view kind) {
  std::string_view trimmed = strings::TrimSpace(id);
  // For kind "image" the suffix is "-image-default", 14 characters. Cutting it from
  // "studio-two-image-default" leaves "studio-two", so hyphens inside the scope do no harm. A
  // blank kind is not read as "image" here.
  const std::string suffix =
      "-" + NormalizeGenerationConversationIDPart(kind) + std::string(kSuffix);
  if (!trimmed.starts_with(kPrefix)) return "";
  std::string_view rest = trimmed.substr(kPrefix.size());
  if (!rest.ends_with(suffix)) return "";
  return std::string(rest.substr(0, rest.size() - suffix.size()));
}

std::string GenerationConversationScopeIDForTask(const GenerationTaskRecord& task) {
  const std::string from_default = DefaultConversationScopeIDFromID(
      strings::TrimSpace(task.conversation_id), strings::TrimSpace(task.kind));
  if (!from_default.empty()) {
    std::string scope = strings::TrimSpaceCopy(from_default);
    return scope.empty() ? "studio" : scope;
  }
  // Reached when the id is no default id of the task's own kind. A video task of project "p 1" in
  // "conversation-studio-image-default" gets "project-p-1".
  if (std::string project = domain::CleanProjectID(task.project_id); !project.empty()) {
    return "project-" + project;
  }
  return "studio";
}

}  // namespace pluvo::service::generation::tasks
