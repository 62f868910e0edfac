// The agent's prompt sources: the system instruction, the runtime context with the skill
// index, and the turn's context segments with the project's documents when they are needed.
#include "services/server/internal/app/agent/prompt_builder.h"

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/prompts/instruction.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/prompt/context_segments.h"

namespace pluvo::app::agentmodule {

// Only whether the request has a project matters here, not which one. An id of spaces counts as
// none and gets the global instruction.
Result<pluvo::agent::PromptSegment> PromptBuilder::Load(
    const Context& ctx, const agentcontracts::AgentRunRequest& request) const {
  return service::agentapp::prompts::Load(ctx, !strings::TrimSpace(request.project_id).empty(),
                                          max_bytes_);
}

// Lists the skills a project may use: the scope is resolved to pack ids first, and the registry is
// then asked for those packs only. A scope that cannot be resolved returns its error, so the
// caller never falls back to the unfiltered list.
Result<std::vector<service::skill::SkillMeta>> PromptBuilder::ProjectSkills(
    const Context& ctx, std::string_view project_id) const {
  // Stands in when no registry was given, so the code below needs no null check. It must be
  // declared before the reference that may bind to it.
  const service::skill::Registry no_store;
  const service::skill::Registry& registry = registry_ ? *registry_ : no_store;
  // Only the pack ids: the scope's conflicts and counts would read every entry once more.
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<std::vector<std::string>> effective,
      service::projectpackscope::EffectivePackIDs(ctx, scopes_.get(), project_id));
  // No value means that no scope narrows the project, and the whole registry is listed. An empty
  // list is different: it goes on to the filtered call as a scope without packs.
  if (!effective) return registry.List(ctx);
  return registry.ListForPackIDs(ctx, *effective);
}

// The index is the optional part of this segment. A failure to read it is logged and the turn goes
// on with an empty index, while an error from building the segment itself is returned.
Result<pluvo::agent::PromptSegment> PromptBuilder::RuntimeContext(
    const Context& ctx, const agentcontracts::AgentRunRequest& request) const {
  std::vector<service::prompt::SkillDescriptor> index;
  // The trimmed id decides whether this is a project turn and is used for the skill lookup. The
  // request itself is passed on untouched.
  const std::string project_id(strings::TrimSpace(request.project_id));
  // An account's turn may not see what the desktop's packs carry.
  if (domain::AccountID(ctx).empty() && !project_id.empty()) {
    Result<std::vector<service::skill::SkillMeta>> skills = ProjectSkills(ctx, project_id);
    if (skills.ok()) {
      for (const service::skill::SkillMeta& skill : *skills) {
        index.push_back({.name = skill.name, .description = skill.description});
      }
    } else {
      Log().Warn("agent skill index unavailable", {{"error", skills.error().Message()}});
    }
  }
  return service::prompt::BuildRuntimeContext(ctx, index, request);
}

// Without a service the result is an empty function, which Build tests for and reports as a
// missing source. Otherwise the closure shares ownership of the service and keeps it alive as long
// as the lister exists.
ProjectDocumentLister ListProjectDocumentsOf(
    std::shared_ptr<const service::documents::Service> documents) {
  if (!documents) return nullptr;
  return [documents](const Context& ctx, std::string_view project_id)
             -> Result<std::vector<agentcontracts::AgentDocumentContext>> {
    // The account is read on each call, not when the lister is made, so one lister can serve
    // requests of different accounts without mixing their documents.
    const std::string account = domain::AccountID(ctx);
    std::shared_ptr<const service::documents::Service> scoped =
        account.empty() ? documents : documents->ForAccount(account);
    PLUVO_ASSIGN_OR_RETURN(service::documentrecords::WorkspaceDocumentsResponse listed,
                           scoped->ListWorkspaceDocuments(ctx, project_id));
    std::vector<agentcontracts::AgentDocumentContext> out;
    // The size has to be read here, before the loop takes the documents out of the listing.
    out.reserve(listed.documents.size());
    for (service::documentrecords::WorkspaceDocument& doc : std::move(listed.documents).TakeAll()) {
      out.push_back({.id = std::move(doc.id),
                     .title = std::move(doc.title),
                     .content = std::move(doc.content),
                     .category = std::move(doc.category),
                     .version = doc.version});
    }
    return out;
  };
}

Result<std::vector<pluvo::agent::PromptSegment>> WorkspaceContextBuilder::Build(
    const Context& ctx, const agentcontracts::AgentRunRequest& request) const {
  // Points at the caller's request until a copy is needed, so a turn that needs no documents does
  // not pay for one.
  const agentcontracts::AgentRunRequest* turn = &request;
  // Declared outside the branch because turn may point at it until the end of the method.
  agentcontracts::AgentRunRequest filled;
  if (service::prompt::ShouldAttachReferenceIndex(request)) {
    // Checked before the missing source, so a cancelled turn reports its cancellation and starts
    // no listing.
    if (ctx.Done()) return ctx.Err();
    if (!documents_) return Error("project reference document source is unavailable");
    Result<std::vector<agentcontracts::AgentDocumentContext>> listed =
        documents_(ctx, request.project_id);
    if (!listed.ok()) return Errorf("reading current project references: %w", listed.error());
    filled = request;
    // Documents sent with the request are dropped, not merged. The listing is the only source from
    // here on.
    filled.documents.clear();
    for (agentcontracts::AgentDocumentContext& doc : *listed) {
      // Just these five fields are carried over. A parent_id set by the lister stays behind and is
      // empty in the filled request.
      filled.documents.push_back({.id = std::move(doc.id),
                                  .title = std::move(doc.title),
                                  .content = std::move(doc.content),
                                  .category = std::move(doc.category),
                                  .version = doc.version});
    }
    // The focused document is rebuilt from the listing, so a stale title or content sent by the
    // client does not reach the prompt. An id of " gone " is trimmed to "gone" before it is
    // compared.
    if (filled.document) {
      // A focused document the listing lacks keeps only what names it.
      agentcontracts::AgentDocumentContext focused{
          .id = std::string(strings::TrimSpace(filled.document->id)),
          .category = filled.document->category};
      for (const agentcontracts::AgentDocumentContext& doc : filled.documents) {
        if (doc.id == focused.id) {
          // Copied, not moved, because the same document must also stay whole in the list.
          focused = doc;
          break;
        }
      }
      filled.document = std::move(focused);
    }
    turn = &filled;
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<pluvo::agent::PromptSegment> segments,
                         service::prompt::BuildAgentContextSegments(*turn));
  if (!runtime_context_) return Error("Agent runtime context builder is unavailable");
  // Gets the filled request when there is one, so the runtime context and the segments describe
  // the same documents.
  PLUVO_ASSIGN_OR_RETURN(pluvo::agent::PromptSegment runtime, runtime_context_(ctx, *turn));
  std::vector<pluvo::agent::PromptSegment> out;
  out.reserve(segments.size() + 1);
  out.push_back(std::move(runtime));
  for (pluvo::agent::PromptSegment& segment : segments) out.push_back(std::move(segment));
  return out;
}

}  // namespace pluvo::app::agentmodule
