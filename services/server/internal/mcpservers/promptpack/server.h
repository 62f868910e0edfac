// PromptPackServer: the handlers of the prompt pack tools for one global agent run. The
// agent reads only local authoring packs (never an imported pack's bodies); a pack it
// creates, or a skill, prompt or flow it creates or changes, is normalised, fingerprinted
// and shown on a confirmation card, and written once after the user confirmed that card. A
// write applies only against the pack revision the card was made for; an identical retry
// replays the recorded outcome.
//
// NewGlobalPromptPackServer assembles the global authoring server: these tools, then the
// runtime asset tools.
//
//   PLUVO_ASSIGN_OR_RETURN(auto server, NewGlobalPromptPackServer(packs, skills, selections,
//                                                                 plugins, events, "http",
//                                                                 config));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/promptpack/tools.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/runtimeassets/server.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/selections/service.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::mcpservers::promptpack {

inline constexpr std::string_view kPromptPackChangeKind = "prompt_pack_change";

class PromptPackServer final : public PromptPackServices {
 public:
  PromptPackServer(protocol::DocumentConfig config,
                   std::shared_ptr<const service::promptpacks::PromptPackService> packs,
                   std::shared_ptr<const service::skill::Registry> skills,
                   std::shared_ptr<service::selections::Service> selections,
                   std::shared_ptr<protocol::EventPublisher> events)
      : config_(std::move(config)),
        packs_(std::move(packs)),
        skills_(std::move(skills)),
        selections_(std::move(selections)),
        events_(std::move(events)) {}

  Result<PromptPackListOutput> ListPromptPacks(const Context& ctx,
                                               PromptPackListInput in) const override;
  Result<PromptPackContentsOutput> GetPromptPack(const Context& ctx,
                                                 PromptPackGetInput in) const override;
  Result<PromptPackChangeOutput> ApplyPromptPackChange(const Context& ctx,
                                                       PromptPackChangeInput in) const override;

  // The id a create_pack without packId gets: the same metadata in the same run, the same id.
  [[nodiscard]] std::string StableGlobalPackID(const PromptPackDraftInput& pack) const;

 private:
  struct Normalized;
  Error Check() const;
  Result<service::promptpacks::PackContents> LocalPackContents(const Context& ctx,
                                                               std::string_view pack_id) const;
  Result<Normalized> NormalizeAndValidate(const Context& ctx, PromptPackChangeInput in) const;
  Error ValidateFresh(const Context& ctx, const Normalized& change) const;
  Result<PromptPackChangeOutput> ApplyChange(const Context& ctx, const Normalized& change,
                                             const std::string& revision) const;

  protocol::DocumentConfig config_;
  std::shared_ptr<const service::promptpacks::PromptPackService> packs_;
  std::shared_ptr<const service::skill::Registry> skills_;
  std::shared_ptr<service::selections::Service> selections_;
  std::shared_ptr<protocol::EventPublisher> events_;
};

// The entry as the agent reads it: a skill as its complete SKILL.md, a prompt with its
// category and type, a flow as stored.
[[nodiscard]] PromptPackEntryOutput PromptPackEntryOutputOf(
    const service::promptpacks::Entry& entry);
[[nodiscard]] std::string SkillRawFromEntry(const service::promptpacks::Entry& entry);

// The fingerprint of a normalised change: SHA-256 hex of its JSON.
[[nodiscard]] Result<std::string> PromptPackChangeFingerprint(const PromptPackChangeInput& in);

[[nodiscard]] Result<std::shared_ptr<mcp::sdk::Server>> NewGlobalPromptPackServer(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<service::selections::Service> selections,
    std::shared_ptr<runtimeassets::PluginAssets> plugins,
    std::shared_ptr<protocol::EventPublisher> events, std::string_view transport,
    const protocol::DocumentConfig& config);

}  // namespace pluvo::mcpservers::promptpack
