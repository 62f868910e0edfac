// The generation conversations of a scope: listing, creation or update, and deletion with
// their tasks, each behind the project write rule where it writes.
#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

Result<GenerationConversationsResponse> GenerationService::ListGenerationConversations(
    std::string_view scope_id, std::string_view kind) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<tasks::GenerationConversationRecord> listed,
                         fields_->execution.ListGenerationConversations(scope_id, kind));
  return GenerationConversationsResponse{.conversations = std::move(listed)};
}

Result<tasks::GenerationConversationRecord> GenerationService::CreateGenerationConversation(
    const dg::CreateGenerationConversationRequest& request) const {
  PLUVO_TRY(RequireProjectWrite("", request.scope_id, request.id));
  return fields_->execution.CreateGenerationConversation(request);
}

Result<bool> GenerationService::DeleteGenerationConversation(
    std::string_view conversation_id) const {
  // The conversation's stored scope decides, not anything the caller claims.
  PLUVO_TRY(RequireProjectWrite("", "", conversation_id));
  return fields_->execution.DeleteGenerationConversation(conversation_id);
}

}  // namespace pluvo::service::generation::core
