/*
 * Refuses a flow that is not ready to be saved, stopping at the first failure. The definition
 * rules come first, then the derived contract and the uploaded resources. A walk back from the
 * outputs marks the nodes that feed them, one pass in graph order checks each node, and prompt
 * references come last.
 */
#include "services/server/internal/service/workflow/flow_save_validation.h"

#include <unordered_set>
#include <vector>

#include "packages/base/format.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"
#include "services/server/internal/service/workflow/flow_values.h"

namespace pluvo::service::workflow {

Error ValidateFlowForSave(const FlowDefinition& definition) {
  PLUVO_TRY(ValidateFlowDefinition(definition));
  FlowPublicContract contract = DeriveFlowContract(definition);
  if (contract.stages.empty())
    return Errorf("%w: 请至少添加一个生成步骤", ErrInvalidFlowDefinition);
  if (contract.outputs.empty()) {
    return Errorf("%w: 请至少将一个生成步骤设为对外输出", ErrInvalidFlowDefinition);
  }
  PLUVO_TRY(UploadedFlowResources(definition).error());

  const WorkflowGraph& graph = definition.private_graph;
  std::unordered_set<std::string> marked;
  std::vector<std::string> pending;
  for (const FlowOutput& output : contract.outputs) {
    if (marked.insert(output.key).second) pending.push_back(output.key);
  }
  // Walks edges from target to source. A node is marked before it is queued, so it is queued at
  // most once and a cycle cannot keep the loop running.
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    for (const GraphEdge& edge : graph.Edges()) {
      if (edge.target == id && marked.insert(edge.source).second) pending.push_back(edge.source);
    }
  }

  std::vector<FlowNodeRole> roles = ClassifyFlowNodes(graph);
  for (size_t i = 0; i < graph.Nodes().size(); ++i) {
    const GraphNode& node = graph.Nodes()[i];
    if (!marked.contains(node.id)) {
      return FlowSaveNodeError(node, "未连接到任何对外输出，请连接或删除该节点");
    }
    // roles is parallel to graph.Nodes(), so both are read with the same index.
    if (node.kind != "text" || roles[i] != FlowNodeRole::kConstant) continue;
    FlowRunInputValue value;
    if (node.value.has_value()) {
      value = FlowRunInputValue{.items = node.value->items,
                                .asset_id = node.value->asset_id,
                                .text = node.value->text,
                                .url = node.value->url};
    }
    // The constant is checked as a required text input, so a missing value, blank text and media
    // all fail. The error returned here speaks of an input, so one naming the node replaces it.
    FlowInput port{.key = node.id, .required = true, .type = "text"};
    if (!ValidateFlowValue(port, value).ok()) {
      return FlowSaveNodeError(node, "请设置有效的常量内容");
    }
  }
  return ValidateFlowPromptReferences(graph);
}

}  // namespace pluvo::service::workflow
