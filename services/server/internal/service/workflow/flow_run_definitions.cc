// The definitions flow runs and snapshots execute: locked by their digest, verified on every
// read, authorised under the project's pack scope, and the snapshots that pin them.
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/workflow/flow_run_service.h"

namespace pluvo::service::workflow {
namespace {

using repository::workflow::FlowRunListFilter;
using repository::workflow::WorkflowFlowSnapshotModel;

// Shared by the three checks in SavedFlowDefinition, so a caller cannot tell a wrong digest from
// unreadable JSON or an unknown schema version. It is used as plain text and does not wrap one of
// the sentinel errors that the other refusals here carry.
constexpr char kInvalidSavedDefinition[] = "invalid saved flow definition; original data preserved";

// Trims the ids given by callers, so that one made of spaces alone counts as missing.
std::string DefinitionText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The name is the key of the first port that does not match, or "inputs/outputs" when the numbers
// of ports differ.
Error ContractMismatch(std::string_view name) {
  return Errorf(
      "%w: 子工作流接口 %q "
      "与当前节点不一致，请添加新版子工作流并连接新接口。原节点与运行记录保持不变。",
      ErrInvalidFlowRunInput, name);
}

// Looks up each expected port by key and type, whatever its position. Expected a:text, b:image
// matches current b:image, a:text, while a current a:image gives a mismatch on "a". Extra ports in
// current go unnoticed here, which is why CompatibleFlowContract compares the counts first.
template <typename Port>
Error ComparePorts(const std::vector<Port>& expected, const std::vector<Port>& current) {
  for (const Port& want : expected) {
    bool found = false;
    for (const Port& have : current) {
      if (have.key == want.key && have.type == want.type) found = true;
    }
    if (!found) return ContractMismatch(want.key);
  }
  return Error();
}

// Tells PinFlowResources whether there is anything to pin. A node counts when its value has a
// non-empty resource_id; nodes without a value are passed over.
bool HasUploadedResource(const FlowDefinition& definition) {
  for (const GraphNode& node : definition.private_graph.Nodes()) {
    if (node.value.has_value() && !node.value->resource_id.empty()) return true;
  }
  return false;
}

}  // namespace

// Derives the id from the content, so the same pack, slug and digest give the same id each time,
// and a changed definition gives another one. The pack and slug are trimmed first; the digest is
// taken as it stands. The result is the prefix followed by 64 hexadecimal digits.
std::string FlowSnapshotID(std::string_view pack_id, std::string_view flow_slug,
                           std::string_view definition_digest) {
  std::string material = DefinitionText(pack_id);
  // The zero bytes keep the parts apart: without them pack "ab" with flow "c" and pack "a" with
  // flow "bc" would hash the same material.
  material.push_back('\0');
  material += DefinitionText(flow_slug);
  material.push_back('\0');
  material += definition_digest;
  return "flowsnapshot-" + crypto::Sha256Hex(material);
}

// Returns the serialised definition and the SHA-256 digest of exactly that text. The two have to
// be stored together and unchanged, because SavedFlowDefinition hashes the stored text again and
// compares.
Result<std::pair<std::string, std::string>> FlowRunService::LockFlowDefinition(
    const FlowDefinition& definition) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, MarshalFlowDefinition(definition));
  // The digest must be taken before the text is moved into the pair.
  std::string digest = crypto::Sha256Hex(text);
  return std::pair{std::move(text), std::move(digest)};
}

// Turns a stored definition back into its parsed form, and refuses it unless the text still
// matches its digest.
Result<FlowDefinition> FlowRunService::SavedFlowDefinition(std::string_view json,
                                                           std::string_view digest) {
  // The comparison is on bytes, not meaning: storing the same JSON with one more space or another
  // field order would make it unreadable here.
  if (crypto::Sha256Hex(json) != digest) return Error(kInvalidSavedDefinition);
  FlowDefinition definition;
  // Unknown fields are tolerated, so a stored definition with fields this program does not know
  // still loads. The call returns an error, which is true in a condition when something went
  // wrong.
  if (json::UnmarshalComplete(json, &definition, {.allow_unknown_fields = true})) {
    return Error(kInvalidSavedDefinition);
  }
  // Versions 1 and 2 are accepted. A new version has to be added here, or the runs and snapshots
  // stored with it cannot be read back.
  if (definition.schema_version != 1 && definition.schema_version != 2) {
    return Error(kInvalidSavedDefinition);
  }
  return definition;
}

// Checks access to the pack before reading the run's stored definition. Confirming and rerolling
// need this form; GetRun falls back to SavedFlowDefinition when it fails, and ListRuns and
// CancelRun use that one directly.
Result<FlowDefinition> FlowRunService::AuthorizedRunDefinition(const Context& ctx,
                                                               const WorkflowFlowRunModel& run) {
  PLUVO_TRY(AuthorizeFlowPack(ctx, run.project_id, run.pack_id));
  return SavedFlowDefinition(run.definition_json, run.definition_digest);
}

Error FlowRunService::AuthorizeFlowPack(const Context& ctx, std::string_view project_id,
                                        std::string_view pack_id) const {
  // The project's scope applies when a pack scope is configured and the project id is not blank.
  // Otherwise the decision is left to the resolver alone.
  const bool scoped = pack_scope_ && !DefinitionText(project_id).empty();
  if (scoped) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                           pack_scope_->EffectivePromptPackIDs(ctx, project_id));
    bool inside = false;
    for (const std::string& id : ids) {
      if (id == pack_id) inside = true;
    }
    if (!inside)
      return Errorf("%w: pack %s is outside project scope", ErrInvalidFlowRunInput, pack_id);
  }
  // The resolver is asked in both cases, so being in the project's list is not enough by itself.
  // The last argument is true exactly when no project scope was checked above.
  return resolver_->AuthorizeFlowPack(ctx, pack_id, !scoped);
}

// Fetches the current definition of a flow, as opposed to one stored with a run or snapshot. With
// a project scope the lookup is confined to the pack ids in effect for that project.
Result<FlowDefinition> FlowRunService::ResolveFlowDefinition(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view pack_id,
                                                             std::string_view flow_slug) const {
  if (pack_scope_ && !DefinitionText(project_id).empty()) {
    // Scoped lookup is a separate interface that a resolver may lack. Such a resolver leads to an
    // error, since using its plain lookup instead would ignore the project's scope.
    const auto* scoped = dynamic_cast<const ScopedFlowResolver*>(resolver_.get());
    if (scoped == nullptr) {
      return Errorf("%w: flow resolver does not support project pack scopes",
                    ErrInvalidFlowRunInput);
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                           pack_scope_->EffectivePromptPackIDs(ctx, project_id));
    return scoped->ResolveFlowDefinitionForPackIDs(ctx, ids, pack_id, flow_slug);
  }
  return resolver_->ResolveFlowDefinition(ctx, pack_id, flow_slug);
}

// Decides whether a caller that knows the expected contract can work with the current one. Inputs
// and outputs must agree in number, key and type; their order and the stages are not compared.
// Going from two inputs to three is a mismatch even if the first two are unchanged.
Error FlowRunService::CompatibleFlowContract(const FlowPublicContract& expected,
                                             const FlowPublicContract& current) {
  if (expected.inputs.size() != current.inputs.size() ||
      expected.outputs.size() != current.outputs.size()) {
    return ContractMismatch("inputs/outputs");
  }
  PLUVO_TRY(ComparePorts(expected.inputs, current.inputs));
  return ComparePorts(expected.outputs, current.outputs);
}

// Confirms that the canvas node a run or snapshot is made for still exists, lies in the same
// project and still points to the same flow. It reads the stored document, so edits not yet saved
// do not count. The project, pack and slug are compared as given; both callers trim them
// beforehand.
Error FlowRunService::ValidateCanvasOwner(const Context& ctx,
                                          const std::optional<FlowRunCanvasOwner>& owner,
                                          std::string_view project_id, std::string_view pack_id,
                                          std::string_view flow_slug,
                                          const std::optional<std::string>& snapshot_id) const {
  // The owner is optional, and without one there is nothing to check.
  if (!owner) return Error();
  const std::string document_id = DefinitionText(owner->document_id);
  const std::string node_id = DefinitionText(owner->node_id);
  if (document_id.empty() || node_id.empty()) {
    return Errorf("%w: canvas document and node are required", ErrInvalidFlowRunInput);
  }
  Result<repository::workflow::WorkflowDocumentModel> canvas =
      repo_->GetCanvasDocument(ctx, document_id);
  // Whatever the repository reports, the caller sees one message and the original cause is
  // dropped.
  if (!canvas.ok()) return Errorf("%w: canvas is unavailable", ErrInvalidFlowRunInput);
  if (canvas->project_id != project_id) {
    return Errorf("%w: canvas belongs to another project", ErrInvalidFlowRunInput);
  }
  PLUVO_ASSIGN_OR_RETURN(WorkflowGraph graph, ParseGraph(canvas->graph_json));
  // Points into graph, so it may not be kept beyond this function.
  const GraphNodeFlow* flow = nullptr;
  for (const GraphNode& node : graph.Nodes()) {
    if (node.id != node_id || node.kind != "flow" || !node.config.has_value() ||
        !node.config->flow.has_value()) {
      continue;
    }
    // A node with the right id that was switched to another pack or flow counts as no longer
    // there.
    if (node.config->flow->pack_id == pack_id && node.config->flow->slug == flow_slug) {
      flow = &*node.config->flow;
      break;
    }
  }
  if (flow == nullptr) {
    return Errorf("%w: subworkflow instance no longer exists in its canvas",
                  ErrInvalidFlowRunInput);
  }
  // CreateSnapshot passes nullopt to skip this, because its node may not have a snapshot yet.
  // CreateRun passes the id it was given, so a run is refused if the node has moved on to another
  // snapshot.
  if (snapshot_id && flow->snapshot_id != *snapshot_id) {
    return Errorf("%w: canvas snapshot changed; reload before starting", ErrInvalidFlowRunInput);
  }
  return Error();
}

// Asks the resolver to pin the files that the definition's nodes refer to. A definition without
// uploaded files returns at once, so a resolver that does not store resources still serves those
// flows.
Error FlowRunService::PinFlowResources(const Context& ctx, std::string_view pack_id,
                                       const FlowDefinition& definition) const {
  if (!HasUploadedResource(definition)) return Error();
  auto* store = dynamic_cast<FlowResourceStore*>(resolver_.get());
  if (store == nullptr) {
    return Errorf("%w: pack resource store unavailable", ErrInvalidFlowDefinition);
  }
  return store->PinFlowResources(ctx, pack_id, definition);
}

// Chooses what a new run executes: the stored definition of a named snapshot, or else the flow's
// current one. CreateRun trims the ids before calling, which the exact comparison with the
// snapshot relies on.
Result<FlowDefinition> FlowRunService::DefinitionForNewRun(const Context& ctx,
                                                           const CreateFlowRunInput& in) {
  if (!in.snapshot_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(WorkflowFlowSnapshotModel snapshot,
                           repo_->GetSnapshot(ctx, in.snapshot_id));
    if (snapshot.pack_id != in.pack_id || snapshot.flow_slug != in.flow_slug) {
      return Errorf("%w: snapshot belongs to another flow", ErrInvalidFlowRunInput);
    }
    // A snapshot fixes the definition, not the right to use it, so access to the pack is checked
    // again for each new run.
    PLUVO_TRY(AuthorizeFlowPack(ctx, in.project_id, in.pack_id));
    return SavedFlowDefinition(snapshot.definition_json, snapshot.definition_digest);
  }
  // Runs started from a canvas need a snapshot; falling through would let the node run whatever
  // the flow happens to be at that moment.
  if (in.canvas) {
    return Errorf("%w: 子工作流尚未固定版本，请重新打开工作流后重试", ErrInvalidFlowRunInput);
  }
  return ResolveFlowDefinition(ctx, in.project_id, in.pack_id, in.flow_slug);
}

// Finds the definition to fix, checks it and stores it under an id derived from its content. For a
// canvas node the past comes first: its existing snapshot, then the definition of an earlier run,
// and only then the flow as it is now. A node that has already run therefore keeps its definition
// after the pack changes.
Result<FlowSnapshotView> FlowRunService::CreateSnapshot(const Context& ctx,
                                                        const CreateFlowSnapshotInput& in) {
  if (project_write_guard_) PLUVO_TRY(project_write_guard_(ctx, in.project_id));
  PLUVO_TRY(Ready());
  const std::string project_id = DefinitionText(in.project_id);
  const std::string pack_id = DefinitionText(in.pack_id);
  const std::string flow_slug = DefinitionText(in.flow_slug);
  if (project_id.empty() || pack_id.empty() || flow_slug.empty()) {
    return Errorf("%w: projectId, packId and flowSlug are required", ErrInvalidFlowRunInput);
  }

  // Stays empty until a source is found; the current flow is looked up only if the canvas gives
  // none.
  std::optional<FlowDefinition> definition;
  if (in.canvas) {
    PLUVO_TRY(ValidateCanvasOwner(ctx, in.canvas, project_id, pack_id, flow_slug, std::nullopt));
    // ValidateCanvasOwner hands back no document, so it is read again here. It can change between
    // the two reads, hence the tests on the node below.
    PLUVO_ASSIGN_OR_RETURN(repository::workflow::WorkflowDocumentModel canvas,
                           repo_->GetCanvasDocument(ctx, DefinitionText(in.canvas->document_id)));
    PLUVO_ASSIGN_OR_RETURN(WorkflowGraph graph, ParseGraph(canvas.graph_json));
    const GraphNode* node = graph.NodeByID(DefinitionText(in.canvas->node_id));
    if (node != nullptr && node->config.has_value() && node->config->flow.has_value()) {
      const GraphNodeFlow& flow = *node->config->flow;
      // A node that already has a snapshot gets that one back and nothing new is stored.
      if (!flow.snapshot_id.empty()) return GetSnapshot(ctx, flow.snapshot_id);
      std::string run_id = flow.run_id;
      // The run is looked for in three places: run_id, then the first of run_ids, then the first
      // run the repository lists for this node and flow. With an empty run_id and run_ids of r7
      // and r8, r7 is used and no listing is made.
      if (run_id.empty() && !flow.run_ids.empty()) run_id = flow.run_ids.front();
      if (run_id.empty()) {
        PLUVO_ASSIGN_OR_RETURN(std::vector<WorkflowFlowRunModel> runs,
                               repo_->List(ctx, FlowRunListFilter{
                                                    .canvas_document_id = in.canvas->document_id,
                                                    .canvas_node_id = in.canvas->node_id,
                                                    .flow_slug = flow_slug,
                                                    .pack_id = pack_id,
                                                    .project_id = project_id,
                                                }));
        if (!runs.empty()) run_id = runs.front().id;
      }
      if (!run_id.empty()) {
        PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
        // The run id comes from the canvas document, so the run it names is checked against this
        // project and flow before its definition is taken over.
        if (run.project_id != project_id || run.pack_id != pack_id || run.flow_slug != flow_slug) {
          return Errorf("%w: saved run does not belong to this flow", ErrInvalidFlowRunInput);
        }
        PLUVO_ASSIGN_OR_RETURN(definition,
                               SavedFlowDefinition(run.definition_json, run.definition_digest));
      }
    }
  }
  if (!definition) {
    PLUVO_ASSIGN_OR_RETURN(definition, ResolveFlowDefinition(ctx, project_id, pack_id, flow_slug));
    // Pinning is needed for a definition just resolved. One taken from an earlier run skips it, as
    // CreateRun pins the files of a run without a snapshot before storing it.
    PLUVO_TRY(PinFlowResources(ctx, pack_id, *definition));
  }

  const FlowPublicContract contract = DeriveFlowContract(*definition);
  // Checked before the snapshot is stored, so a mismatch leaves no snapshot record behind.
  if (in.expected_contract) PLUVO_TRY(CompatibleFlowContract(*in.expected_contract, contract));
  if (contract.stages.empty()) {
    return Errorf("%w: flow has no runnable stages", ErrInvalidFlowRunInput);
  }
  PLUVO_ASSIGN_OR_RETURN(auto locked, LockFlowDefinition(*definition));
  // Has to come before the call below, which moves the digest out of the pair.
  const std::string id = FlowSnapshotID(pack_id, flow_slug, locked.second);
  PLUVO_TRY(repo_->CreateSnapshot(ctx, WorkflowFlowSnapshotModel{
                                           .id = id,
                                           .pack_id = pack_id,
                                           .flow_slug = flow_slug,
                                           .definition_json = std::move(locked.first),
                                           .definition_digest = std::move(locked.second),
                                           .created_at = Time::Now(),
                                       }));
  // Reads the record back, so the view shows what the repository holds, verified against its
  // digest, and not the values just passed in.
  return GetSnapshot(ctx, id);
}

// Loads a snapshot, verifies it and derives its contract afresh. The contract is not stored, so a
// change to DeriveFlowContract also shows on old snapshots.
Result<FlowSnapshotView> FlowRunService::GetSnapshot(const Context& ctx,
                                                     std::string_view snapshot_id) {
  PLUVO_TRY(Ready());
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowSnapshotModel snapshot,
                         repo_->GetSnapshot(ctx, DefinitionText(snapshot_id)));
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition,
                         SavedFlowDefinition(snapshot.definition_json, snapshot.definition_digest));
  return FlowSnapshotView{.id = std::move(snapshot.id),
                          .pack_id = std::move(snapshot.pack_id),
                          .flow_slug = std::move(snapshot.flow_slug),
                          .contract = DeriveFlowContract(definition),
                          .created_at = snapshot.created_at};
}

}  // namespace pluvo::service::workflow
