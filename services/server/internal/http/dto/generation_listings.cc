/*
 * Turns a conversation or a preference record from the inner layers into the record the HTTP layer
 * answers with. Both functions copy member by member, keep no state and do not depend on each
 * other. They neither check nor fill in values, so an empty member stays empty in the result.
 */
#include "services/server/internal/http/dto/generation_listings.h"

namespace pluvo::http::dto {

GenerationConversationRecord GenerationConversationRecordFromDomain(
    const service::generation::tasks::GenerationConversationRecord& conversation) {
  // The source's session_id becomes id here; the other members keep their names. Members are
  // listed one by one, so a new one reaches the answer only when it is added to this list.
  return GenerationConversationRecord{.id = conversation.session_id,
                                      .scope_id = conversation.scope_id,
                                      .kind = conversation.kind,
                                      .title = conversation.title,
                                      .task_count = conversation.task_count,
                                      .latest_prompt = conversation.latest_prompt,
                                      .created_at = conversation.created_at,
                                      .updated_at = conversation.updated_at};
}

GenerationPreferenceRecord GenerationPreferenceRecordFromDomain(
    const domain::generation::GenerationPreferenceRecord& preference) {
  return GenerationPreferenceRecord{.session_id = preference.session_id,
                                    .family_ids = preference.family_ids,
                                    .route_ids = preference.route_ids,
                                    .version_ids = preference.version_ids,
                                    .route_params = preference.route_params,
                                    .style_preset_id = preference.style_preset_id,
                                    .created_at = preference.created_at,
                                    .updated_at = preference.updated_at};
}

}  // namespace pluvo::http::dto
