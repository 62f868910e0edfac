// Pack flows: the flow summaries of the workflow pages, the resolution of one flow for a run
// with its pack prompts expanded, and the checks before a flow entry is stored.
#include <map>
#include <set>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_save_validation.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using namespace internal;

namespace {

std::string TrimmedText(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Takes the texts as they are: one made of blanks counts as text, so callers trim first. With "",
// "Named" and "s" it gives Named, and with nothing but empty texts an empty string.
std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

Error MissingPrompt(std::string_view target) {
  return Errorf("%w: 工作流引用的提示词 %q 不在当前技能包中或已删除", ErrEntryNotFound(), target);
}

// One call of the expansion: the indexes of the usable prompts, the cache of finished
// expansions and the prompts being expanded right now.
class PromptExpander {
 public:
  // Keeps pointers into prompts, so the vector must outlive the expander and stay unchanged. A
  // prompt of another pack, a hidden one or one whose link is broken isn't indexed, and a
  // reference to it is reported like a reference to nothing.
  PromptExpander(std::string_view pack_id, const std::vector<Entry>& prompts) {
    for (const Entry& e : prompts) {
      if (e.kind != "prompt" || e.pack_id != pack_id || e.reference_missing ||
          IsHidden(e.metadata)) {
        continue;
      }
      by_slug_.emplace(e.slug, &e);
      by_id_.emplace(e.id, &e);
    }
  }

  bool HasSlug(std::string_view slug) const { return by_slug_.count(slug) > 0; }

  // Expand and Resolve call each other: Resolve expands a prompt's body through this method before
  // handing back the text that replaces the reference.
  Result<std::string> Expand(std::string_view text) {
    return workflow::ExpandFlowPromptReferences(
        text,
        [this](std::string_view scheme, std::string_view target, std::string_view reference)
            -> Result<std::string> { return Resolve(scheme, target, reference); });
  }

 private:
  Result<std::string> Resolve(std::string_view scheme, std::string_view target,
                              std::string_view reference) {
    // A reference to a graph node isn't a pack prompt and goes back into the text unchanged.
    if (scheme == "workflow-node") return std::string(reference);
    const auto& index = scheme == "prompt-pack" ? by_id_ : by_slug_;
    auto found = index.find(target);
    if (found == index.end()) return MissingPrompt(target);
    const Entry& prompt = *found->second;
    // Looked up before the loop check, so a prompt used by several nodes is expanded once and its
    // finished text is given at whatever depth it is met.
    if (auto cached = cache_.find(prompt.id); cached != cache_.end()) return cached->second;
    // active_ holds the path from the stage prompt down to here. For a to b to a, the second a is
    // still on it and is refused. With a limit of 32, the 33rd prompt of a straight chain finds 32
    // on the path and is refused too.
    if (active_.count(prompt.id) > 0 || active_.size() >= kMaxFlowPromptDepth) {
      return Errorf("%w: 工作流提示词存在循环引用或嵌套过深", ErrInvalidPack());
    }
    active_.insert(prompt.id);
    Result<std::string> expanded = Expand(strings::TrimSpace(prompt.body));
    // Done after a failure as well as a success; otherwise finished prompts would go on counting
    // towards the depth limit.
    active_.erase(prompt.id);
    if (expanded.ok()) cache_.emplace(prompt.id, *expanded);
    return expanded;
  }

  std::map<std::string, const Entry*, std::less<>> by_slug_;
  std::map<std::string, const Entry*, std::less<>> by_id_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::set<std::string, std::less<>> active_;
};

}  // namespace

// Names the flow by title, then name, then slug. Both the cause and ErrInvalidPack are attached,
// so callers can test for either with Is and read the entry id from the payload with As.
Error FlowSaveError(const Error& cause, const Entry& entry) {
  const std::string title =
      FirstNonEmpty({TrimmedText(entry.title), TrimmedText(entry.name), entry.slug});
  return WithPayload(Sprintf("工作流「%s」无法保存：%v", title, cause),
                     FlowSaveValidationError{.entry_id = entry.id, .title = title, .cause = cause},
                     {cause, ErrInvalidPack()}, ErrInvalidPack().Kind());
}

namespace internal {

// Replaces the prompts in place, node by node. After a failure the nodes before the failing one
// already hold expanded text, so callers must drop the definition.
Error ExpandFlowPrompts(std::string_view pack_id, workflow::FlowDefinition* definition,
                        const std::vector<Entry>& prompts) {
  PromptExpander expander(pack_id, prompts);
  // Declared references are checked before any text is changed, and fail without a node's name. An
  // empty pack id means this pack; shop/x is refused in acme even if acme has its own x.
  for (const workflow::FlowPromptRef& ref : definition->prompt_refs) {
    if (!expander.HasSlug(ref.slug) || (!ref.pack_id.empty() && ref.pack_id != pack_id)) {
      return MissingPrompt(ref.slug);
    }
  }
  if (definition->private_graph.nodes) {
    for (workflow::GraphNode& node : *definition->private_graph.nodes) {
      if (node.config) {
        Result<std::string> prompt = expander.Expand(node.config->prompt);
        if (!prompt.ok()) return Errorf("节点 %q：%w", node.id, prompt.error());
        node.config->prompt = std::move(*prompt);
      }
      if (node.value) {
        Result<std::string> text = expander.Expand(node.value->text);
        if (!text.ok()) return Errorf("节点 %q：%w", node.id, text.error());
        node.value->text = std::move(*text);
      }
    }
  }
  // Run on the expanded graph, so that node references brought in by prompt bodies are checked
  // too.
  return workflow::ValidateFlowPromptReferences(definition->private_graph);
}

// Works on a parsed copy and writes entry->body only after the last check has passed, so a refused
// entry keeps its body.
Error ValidateFlowEntryForSave(Entry* entry, const std::vector<Entry>& prompts) {
  Result<workflow::FlowDefinition> definition = workflow::ParseFlowDefinition(entry->body);
  if (!definition.ok()) return FlowSaveError(definition.error(), *entry);
  Result<std::vector<workflow::FlowResourceReference>> refs =
      workflow::UploadedFlowResources(*definition);
  // A failed listing isn't reported here; ValidateFlowEntryWrite lists the resources again through
  // EntryResources, which does report it.
  if (refs.ok() && !refs->empty()) {
    definition->schema_version = workflow::kFlowDefinitionSchemaVersion;
  }
  // Serialised before the expansion, so the stored flow keeps its references and picks up later
  // changes to the prompts, while the checks below see the full text.
  Result<std::string> stored = workflow::MarshalFlowDefinition(*definition);
  if (!stored.ok()) return FlowSaveError(stored.error(), *entry);
  if (Error err = ExpandFlowPrompts(entry->pack_id, &*definition, prompts)) {
    return FlowSaveError(err, *entry);
  }
  if (Error err = workflow::ValidateFlowForSave(*definition)) return FlowSaveError(err, *entry);
  entry->body = std::move(*stored);
  return Error();
}

}  // namespace internal

// Reads from pack_id and not from entry.pack_id, since the files of a linked flow lie in another
// pack. Entries of other kinds give an empty list.
Result<std::vector<archive::ResourceFile>> PromptPackService::EntryResources(
    std::string_view pack_id, const Entry& entry) const {
  std::vector<archive::ResourceFile> out;
  if (entry.kind != "flow") return out;
  PLUVO_ASSIGN_OR_RETURN(workflow::FlowDefinition definition,
                         ParseFlowEntryDefinition(entry.slug, entry.body));
  Result<std::vector<workflow::FlowResourceReference>> refs =
      workflow::UploadedFlowResources(definition);
  if (!refs.ok()) return FlowSaveError(refs.error(), entry);
  for (const workflow::FlowResourceReference& ref : *refs) {
    Result<archive::ResourceFile> file = ReadResource(pack_id, ref.resource_id);
    if (!file.ok()) return FlowSaveError(Errorf("节点 %s: %w", ref.node_id, file.error()), entry);
    if (file->resource.kind != ref.kind) {
      return FlowSaveError(Errorf("节点 %s 的素材类型不匹配", ref.node_id), entry);
    }
    out.push_back(std::move(*file));
  }
  return out;
}

// The files are all read and checked before the first is written, so an unreadable one leaves the
// target pack as it was. A failed write doesn't undo the earlier ones.
Error PromptPackService::CopyEntryResources(std::string_view source_pack_id,
                                            std::string_view target_pack_id,
                                            const Entry& entry) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<archive::ResourceFile> files,
                         EntryResources(source_pack_id, entry));
  for (const archive::ResourceFile& file : files) PLUVO_TRY(WriteResource(target_pack_id, file));
  return Error();
}

Result<std::vector<FlowSummary>> PromptPackService::ListFlowSummaries(const Context& ctx) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackModel> packs, repository_->ListPacks());
  std::vector<std::string> ids;
  for (const PackModel& p : packs) {
    if (p.enabled) ids.push_back(p.id);
  }
  return ListFlowSummariesOf(ids, packs);
}

// Takes the packs by id whether enabled or not, unlike ListFlowSummaries.
Result<std::vector<FlowSummary>> PromptPackService::ListFlowSummariesForPackIDs(
    const Context& ctx, const std::vector<std::string>& pack_ids) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackModel> packs, repository_->ListPacks());
  return ListFlowSummariesOf(pack_ids, packs);
}

// The result follows the order of the stored entries and not that of pack_ids, which only act as a
// filter; ids without a pack are dropped.
Result<std::vector<FlowSummary>> PromptPackService::ListFlowSummariesOf(
    const std::vector<std::string>& pack_ids, const std::vector<PackModel>& packs) const {
  std::map<std::string, const PackModel*, std::less<>> by_id;
  for (const PackModel& p : packs) by_id.emplace(p.id, &p);
  std::set<std::string, std::less<>> selected;
  for (const std::string& id : NormalizeOrderedPackIDs(pack_ids)) {
    if (by_id.count(id) > 0) selected.insert(id);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  std::vector<FlowSummary> out;
  for (const PackEntryModel& row : rows) {
    const Entry e = EntryFromModel(row);
    if (e.kind != "flow" || IsHidden(e.metadata) || selected.count(e.pack_id) == 0) continue;
    Result<workflow::FlowDefinition> definition = workflow::ParseFlowDefinition(e.body);
    // A body that doesn't parse is left out, so one broken flow doesn't fail the whole listing.
    if (!definition.ok()) continue;
    // The lookup can't fail: the check above lets through only ids in selected, and those were all
    // found in by_id first.
    const PackModel& pack = *by_id.find(e.pack_id)->second;
    out.push_back(FlowSummary{
        .contract = workflow::DeriveFlowContract(*definition),
        .description =
            FirstNonEmpty({TrimmedText(definition->description), TrimmedText(e.description)}),
        .name = FirstNonEmpty({TrimmedText(definition->title), TrimmedText(definition->name),
                               TrimmedText(e.name), TrimmedText(e.slug)}),
        .pack_id = pack.id,
        .pack_name = pack.name,
        .pack_source = NormalizePackSource(pack.source),
        .slug = e.slug,
        .title = definition->title});
  }
  return out;
}

Error PromptPackService::AuthorizeFlowPack(const Context& ctx, std::string_view pack_id,
                                           bool require_enabled) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedText(pack_id);
  Result<PackModel> row = repository_->GetPack(id);
  if (!row.ok()) return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
  // Shares ErrPackNotFound with an unknown pack, so a caller that tests the error sees no
  // difference; only the text tells them apart.
  if (require_enabled && !row->enabled) {
    return Errorf("%w: pack %s is disabled", ErrPackNotFound(), ClipForMessage(id));
  }
  return Error();
}

Result<workflow::FlowDefinition> PromptPackService::ResolveFlowDefinition(
    const Context& ctx, std::string_view pack_id, std::string_view slug) const {
  return ResolveFlow(ctx, pack_id, slug, true);
}

// Being in the scope list stands in for being enabled: a disabled pack resolves if it is listed,
// and an enabled one outside the list is refused.
Result<workflow::FlowDefinition> PromptPackService::ResolveFlowDefinitionForPackIDs(
    const Context& ctx, const std::vector<std::string>& pack_ids, std::string_view pack_id,
    std::string_view slug) const {
  const std::string id = TrimmedText(pack_id);
  for (const std::string& in_scope : NormalizeOrderedPackIDs(pack_ids)) {
    if (in_scope == id) return ResolveFlow(ctx, id, slug, false);
  }
  return Errorf("%w: pack %s is outside project scope", ErrPackNotFound(), ClipForMessage(id));
}

Result<workflow::FlowDefinition> PromptPackService::ResolveFlow(const Context& ctx,
                                                                std::string_view pack_id,
                                                                std::string_view slug,
                                                                bool require_enabled) const {
  PLUVO_TRY(AuthorizeFlowPack(ctx, pack_id, require_enabled));
  const std::string id = TrimmedText(pack_id);
  const std::string flow = TrimmedText(slug);
  Result<PackEntryModel> row = repository_->GetEntryByPackKindSlug(id, "flow", flow);
  if (!row.ok()) {
    // Only an absent row becomes ErrEntryNotFound; other repository failures pass through
    // unchanged.
    if (repository::IsRecordNotFound(row.error())) {
      return Errorf("%w: flow %s/%s", ErrEntryNotFound(), ClipForMessage(id), ClipForMessage(flow));
    }
    return row.error();
  }
  // The full list is needed because a linked entry takes its content from the row it was copied
  // from.
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  const Entry entry = ResolveLinkedEntryModel(rows, *row);
  if (entry.linked && !entry.reference_missing) {
    // Copies the files into the asking pack on each resolution, so that they can be read under id,
    // the pack the flow was asked for in.
    PLUVO_TRY(CopyEntryResources(ResourceOwner(rows, entry), id, entry));
  }
  if (IsHidden(entry.metadata))
    return Errorf("%w: flow %s/%s", ErrEntryNotFound(), ClipForMessage(id), ClipForMessage(flow));
  Result<workflow::FlowDefinition> definition = workflow::ParseFlowDefinition(entry.body);
  if (!definition.ok()) {
    return Errorf("%w: flow %s/%s: %v", ErrEntryNotFound(), id, flow, definition.error());
  }
  // After this the definition holds the text of the prompts itself, so later edits to them don't
  // reach it.
  PLUVO_TRY(PinFlowPrompts(ctx, id, &*definition));
  return definition;
}

Error PromptPackService::PinFlowPrompts(const Context& ctx, std::string_view pack_id,
                                        workflow::FlowDefinition* definition) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> prompts,
                         ListEntriesForPackIDs(ctx, "prompt", {std::string(pack_id)}));
  return ExpandFlowPrompts(pack_id, definition, prompts);
}

// The first check may rewrite the body with a raised schema version, and the resource check then
// reads that new body. Other kinds pass untouched.
Error PromptPackService::ValidateFlowEntryWrite(const Context& ctx, Entry* entry) const {
  if (entry->kind != "flow") return Error();
  PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> prompts,
                         ListEntriesForPackIDs(ctx, "prompt", {entry->pack_id}));
  PLUVO_TRY(ValidateFlowEntryForSave(entry, prompts));
  Result<std::vector<archive::ResourceFile>> files = EntryResources(entry->pack_id, *entry);
  return files.ok() ? Error() : files.error();
}

}  // namespace pluvo::service::promptpacks
