/*
 * Converts between scope ids, session ids and project ids, and writes a scope's owner onto a
 * conversation row. A scope starting with "project-" names a project; other text is a workspace
 * scope, with "studio" standing in for blank input.
 */
#include "services/server/internal/service/generation/scope/scope_ids.h"

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::generation::scope {
namespace {

constexpr std::string_view kProjectPrefix = "project-";
constexpr std::string_view kStudio = "studio";

std::string TrimmedOrStudio(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  return std::string(trimmed.empty() ? kStudio : trimmed);
}

}  // namespace

void ApplyConversationOwner(repository::generationstore::GenerationConversationModel* row,
                            std::string_view scope_id) {
  // An owned copy, so scope stays valid even if scope_id points into row->context, which is
  // overwritten next.
  const std::string scope = TrimmedOrStudio(scope_id);
  row->context = scope;
  row->scope_kind = "workspace";
  // Clears any earlier owner first; it stays unset when the cleaned project id is empty.
  row->project_id.reset();
  if (scope.starts_with(kProjectPrefix)) {
    row->context = std::string(kStudio);
    row->scope_kind = "project";
    std::string project = GenerationProjectIDFromScopeID(scope);
    if (!project.empty()) row->project_id = std::move(project);
  }
}

std::string GenerationProjectIDFromScopeID(std::string_view scope_id) {
  std::string_view scope = strings::TrimSpace(scope_id);
  if (!scope.starts_with(kProjectPrefix)) return "";
  return domain::CleanProjectID(scope.substr(kProjectPrefix.size()));
}

std::string GenerationProjectIDForRequest(std::string_view project_id, std::string_view scope_id) {
  // An explicit project id wins; the scope is consulted only when cleaning leaves nothing of it.
  std::string project = domain::CleanProjectID(project_id);
  if (!project.empty()) return project;
  return GenerationProjectIDFromScopeID(scope_id);
}

std::string ScopeIDForSessionID(std::string_view session_id) {
  std::string_view session = strings::TrimSpace(session_id);
  if (session.empty()) return std::string(kStudio);
  std::string cleaned = domain::CleanProjectID(session);
  // A cleaned id "project-7" becomes "project-project-7", because SessionIDFromScopeID takes one
  // prefix off again. Other sessions are returned trimmed but not cleaned.
  if (cleaned.starts_with(kProjectPrefix)) return std::string(kProjectPrefix) + cleaned;
  return std::string(session);
}

std::string SessionIDFromScopeID(std::string_view scope_id) {
  const std::string scope = TrimmedOrStudio(scope_id);
  if (!scope.starts_with(kProjectPrefix)) return scope;
  return domain::CleanProjectID(std::string_view(scope).substr(kProjectPrefix.size()));
}

}  // namespace pluvo::service::generation::scope
