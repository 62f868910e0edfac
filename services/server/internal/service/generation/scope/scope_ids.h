// The ids that group generation work: a scope id is "studio", another workspace context
// (such as "agent") or "project-" followed by a project id; a session id names the same
// scope the way clients do (a project by its bare id). Every input is trimmed first.
//
//   ScopeIDForSessionID("project-a1");       // "project-project-a1"
//   SessionIDFromScopeID("project-project-a1");  // "project-a1"
//   ApplyConversationOwner(&row, "project-a1");  // scope kind "project", project "a1"
#pragma once

#include <string>
#include <string_view>

#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::service::generation::scope {

// Sets scope kind, project id and context of a conversation row from its scope id.
void ApplyConversationOwner(repository::generationstore::GenerationConversationModel* row,
                            std::string_view scope_id);
// The cleaned project of a "project-" scope id (possibly empty); "" for any other scope.
[[nodiscard]] std::string GenerationProjectIDFromScopeID(std::string_view scope_id);
// The cleaned project id when it is not empty, else the project of the scope id.
[[nodiscard]] std::string GenerationProjectIDForRequest(std::string_view project_id,
                                                        std::string_view scope_id);
[[nodiscard]] std::string ScopeIDForSessionID(std::string_view session_id);
[[nodiscard]] std::string SessionIDFromScopeID(std::string_view scope_id);

}  // namespace pluvo::service::generation::scope
