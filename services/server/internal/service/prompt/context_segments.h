// The context segments the studio adds to an agent turn: "context/runtime" (platform,
// scope, project, permission and the skill index), "context/resources" (the resources
// authorised for the turn), "context/selected-references", "context/reference-index" (the
// @ links of the project's characters, scenes, props, references and storyboards) and
// "context/prompt-pack-entries". All are sensitive, so snapshots keep only their digests.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<pluvo::agent::PromptSegment> segments,
//                          prompt::BuildAgentContextSegments(request));
//   PLUVO_ASSIGN_OR_RETURN(pluvo::agent::PromptSegment runtime,
//                          prompt::BuildRuntimeContext(ctx, skills, request));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::prompt {

namespace contracts = ::pluvo::service::agentcontracts;

inline constexpr size_t kMaxResourceManifestBytes = 65'536;
inline constexpr size_t kMaxReferenceIndexItems = 120;
// The skill index's share of the prompt's 256 KiB: a quarter, so that the instructions, the
// turn's resources and the message keep the rest however many skills are installed.
inline constexpr size_t kMaxSkillIndexBytes = 65'536;

struct SkillDescriptor {
  std::string name;
  std::string description;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &SkillDescriptor::name),
                      json::Field("description", &SkillDescriptor::description));
};

// The index lists the skills in name order while they fit kMaxSkillIndexBytes; when some do
// not, it counts them and says how the agent reaches them.
[[nodiscard]] Result<pluvo::agent::PromptSegment> BuildRuntimeContext(
    const Context& ctx, const std::vector<SkillDescriptor>& skills,
    const contracts::AgentRunRequest& request);

// Reads only the request; any failure gives no segments.
[[nodiscard]] Result<std::vector<pluvo::agent::PromptSegment>> BuildAgentContextSegments(
    const contracts::AgentRunRequest& request);

// A project turn on a storyboard document, or whose prompt speaks of storyboards, gets the
// reference index; the caller then fills the request's documents first.
[[nodiscard]] bool ShouldAttachReferenceIndex(const contracts::AgentRunRequest& request);

// "section-" and a hash of the document id, level, occurrence and title, for a level-2
// heading without a usable section marker.
[[nodiscard]] std::string DerivedSectionID(std::string_view document_id, int occurrence,
                                           std::string_view title);

}  // namespace pluvo::service::prompt
