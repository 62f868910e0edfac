// The generation server's data forms beside the MCP records: the plan a user submitted on a
// generation_plan card, the request one confirmed intent item stands for, and the conversions
// of the MCP records into the generation service's requests and of its answers back.
//
//   PLUVO_ASSIGN_OR_RETURN(SubmittedGenerationPlan plan, SubmittedGenerationPlanFromRecord(card));
//   GenerationMessageInput expected = ExpectedGenerationMessageInput(item, snapshot, plan);
//   domain::generationrecords::GenerationMessageRequest request =
//       GenerationMessageRequestFromMCP("p1", expected);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/mcpservers/generationtools/canonical.h"
#include "services/server/internal/mcpservers/generationtools/tool_records.h"
#include "services/server/internal/service/selections/records.h"

namespace pluvo::mcpservers::generationtools {

// What the one generation_settings field of a submitted card confirmed.
struct SubmittedGenerationPlan {
  std::string kind;  // "image" or "video"
  std::string route_id;
  GenerationParams params;
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationPromptSupplementInput> prompt_supplements;
};

// The plan of a submitted card; each fault is an error naming it.
[[nodiscard]] Result<SubmittedGenerationPlan> SubmittedGenerationPlanFromRecord(
    const service::selections::Record& card);

// The snapshot the decision keeps for the item (matched trimmed); empty when none.
[[nodiscard]] ReferenceSnapshot GenerationReferenceSnapshotForItem(
    const std::optional<service::selections::Decision>& decision, std::string_view item_id);

// The request the confirmed item authorises: the item's target and prompt, the plan's route,
// parameters and supplements, and every confirmed reference; no family, version, provider or
// model, so a request naming one never matches.
[[nodiscard]] GenerationMessageInput ExpectedGenerationMessageInput(
    const service::selections::GenerationPlanIntentItem& item, const ReferenceSnapshot& snapshot,
    const SubmittedGenerationPlan& plan);

// An item that targets a document's character, scene, prop or storyboard section: its prompt
// and resource type come from the card, not from the agent.
[[nodiscard]] bool UsesConfirmedDocumentResourcePrompt(
    const service::selections::GenerationPlanIntentItem& item);

[[nodiscard]] domain::generationrecords::GenerationMessageRequest GenerationMessageRequestFromMCP(
    std::string_view project_id, const GenerationMessageInput& input);
// Batch-level kind, session and scope stay on the batch; the service applies them to items.
[[nodiscard]] domain::generationrecords::GenerationBatchRequest GenerationBatchRequestFromMCP(
    const GenerationBatchInput& batch, std::string_view project_id);

// The answer with its assets narrowed to the tool's form; a batch answer is the service's own
// record and needs no conversion.
[[nodiscard]] GenerationMessageOutput GenerationMessageOutputFromService(
    const domain::generationrecords::GenerationMessageResponse& response);

}  // namespace pluvo::mcpservers::generationtools
