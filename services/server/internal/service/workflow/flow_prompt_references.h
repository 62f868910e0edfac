// Prompt references: a node's prompt may name a node of the same graph or a prompt of the
// flow's pack inline, as @[label](scheme://target) or @[label](<scheme://target>) with the
// schemes workflow-node, workflow-prompt and prompt-pack. Expansion replaces each through a
// resolver and bounds the result; the save check and a stage's prompt build on it. The
// constant media of a flow that come from files uploaded into its pack are listed here too.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string text, ExpandFlowPromptReferences(prompt,
//       [](std::string_view scheme, std::string_view target, std::string_view written)
//           -> Result<std::string> { return std::string(written); }));
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/workflow/flow_definition.h"
#include "services/server/internal/service/workflow/flow_values.h"
#include "services/server/internal/service/workflow/workflow_graph.h"

namespace pluvo::service::workflow {

// The most bytes an expanded prompt may hold up to its last reference.
inline constexpr size_t kFlowPromptExpansionLimit = 1 << 20;

// Takes the scheme, the percent-decoded target and the reference as written; gives the
// text that replaces the reference.
using FlowPromptReferenceResolver = std::function<Result<std::string>(
    std::string_view scheme, std::string_view target, std::string_view reference)>;

// The prompt with every reference replaced by the resolver's answer, left to right; a
// prompt without references comes back unchanged. A malformed or blank target and an
// expansion above kFlowPromptExpansionLimit fail with ErrInvalidFlowDefinition, resolver
// errors come back as they are.
[[nodiscard]] Result<std::string> ExpandFlowPromptReferences(
    std::string_view prompt, const FlowPromptReferenceResolver& resolver);

// Refuses a workflow-node reference in a node's prompt to a node that no edge connects to
// that node.
[[nodiscard]] Error ValidateFlowPromptReferences(const WorkflowGraph& graph);

// Run input values by input key; reference tokens ("@图片1") by upstream node id.
using FlowRunInputs = std::map<std::string, FlowRunInputValue, std::less<>>;
using FlowReferenceTokens = std::map<std::string, std::vector<std::string>, std::less<>>;

// The effective text of a text node: its own text (for an input, the run's value), then,
// unless its textMode is "replace", the effective texts of the text nodes on its prompt
// port. visited is shared by the whole computation, so each node counts once.
std::string FlowEffectiveNodeText(const WorkflowGraph& graph, const FlowRunInputs& inputs,
                                  const GraphNode& node,
                                  std::set<std::string, std::less<>>& visited);

// The prompt a stage generates with: its expanded config prompt, then the effective texts
// of the text nodes on its prompt port that the prompt did not reference, one per line.
[[nodiscard]] Result<std::string> FlowStagePrompt(const WorkflowGraph& graph,
                                                  const FlowRunInputs& inputs,
                                                  const FlowReferenceTokens& tokens,
                                                  const GraphNode& stage);

// A constant media node whose content is a file uploaded into the flow's pack.
struct FlowResourceReference {
  std::string node_id;
  std::string resource_id;
  std::string kind;

  bool operator==(const FlowResourceReference&) const = default;
};

// The uploaded-file constants of the private graph in node order; a media constant with
// other content, or whose resource id is not 64 lowercase hexadecimal digits, fails with
// the node's error.
[[nodiscard]] Result<std::vector<FlowResourceReference>> UploadedFlowResources(
    const FlowDefinition& definition);

// Keeps the pack files a flow's constants name, so that runs keep working after the pack
// changes.
class FlowResourceStore {
 public:
  virtual ~FlowResourceStore() = default;

  // Copies every file a private node's value names by resourceId into the pinned store.
  [[nodiscard]] virtual Error PinFlowResources(const Context& ctx, std::string_view pack_id,
                                               const FlowDefinition& definition) = 0;
  // The pinned file as an item whose url is a data URL; fails when its kind is not kind.
  [[nodiscard]] virtual Result<FlowValueItem> PinnedFlowResource(const Context& ctx,
                                                                 std::string_view resource_id,
                                                                 std::string_view kind) = 0;
};

}  // namespace pluvo::service::workflow
