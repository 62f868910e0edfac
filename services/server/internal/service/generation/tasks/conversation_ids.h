// Conversation ids: the default one of each scope and kind is "conversation-", the
// normalised scope, "-", the normalised kind and "-default".
//
//   DefaultConversationID("Studio Two", "Image");   // "conversation-studio-two-image-default"
//   DefaultConversationScopeIDFromID("conversation-studio-two-image-default", "image");
//   // "studio-two"
#pragma once

#include <string>
#include <string_view>

#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// Lower case; runs outside a-z, 0-9, "_" and "-" become one "-"; "-" and "_" trimmed at
// both ends; "default" when nothing is left.
[[nodiscard]] std::string NormalizeGenerationConversationIDPart(std::string_view text);
// A blank scope counts as "studio", a blank kind as "image".
[[nodiscard]] std::string DefaultConversationID(std::string_view scope_id, std::string_view kind);
[[nodiscard]] bool IsDefaultGenerationConversationID(std::string_view id);
// The normalised scope of a default id of that kind; "" for any other id.
[[nodiscard]] std::string DefaultConversationScopeIDFromID(std::string_view id,
                                                           std::string_view kind);
// From a default conversation id, else from the task's project, else "studio".
[[nodiscard]] std::string GenerationConversationScopeIDForTask(const GenerationTaskRecord& task);

}  // namespace pluvo::service::generation::tasks
