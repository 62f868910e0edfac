/*
 * Decodes canvas graphs, decides whether they are well formed and answers lookups on them.
 * ParseGraph decodes and then calls ValidateGraph, while MarshalGraph writes a graph without
 * checking it. ValidateGraph first settles version and sizes, then checks each node while indexing
 * it by id, then output nodes and edges against that index, and last looks for a cycle; later
 * steps rely on what earlier ones refused. The index and the cycle search hold views and pointers
 * into the graph, so it must not change meanwhile. The first broken rule ends the check.
 */
#include "services/server/internal/service/workflow/workflow_graph.h"

#include <cmath>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::workflow {
namespace {

// What an input port takes: the output at the other end must have exactly port_type, and multiple
// tells whether more than one edge may end here.
struct InputPortSpec {
  bool multiple = true;
  std::string port_type;
};

using InputPorts = std::map<std::string, InputPortSpec, std::less<>>;
using OutputPorts = std::map<std::string, std::string, std::less<>>;

// The input ports of each kind that has fixed ones.
const std::map<std::string, InputPorts, std::less<>>& KindInputPorts() {
  // Built once, on the first call, and then shared by reference. "flow" is missing because its
  // ports come from each node's own contract.
  static const std::map<std::string, InputPorts, std::less<>> ports = {
      {"text", {{"prompt", {true, "text"}}}},
      {"image", {{"prompt", {true, "text"}}, {"references", {true, "image"}}}},
      {"video",
       {{"prompt", {true, "text"}},
        {"references", {true, "image"}},
        {"video", {true, "video"}},
        {"audio", {true, "audio"}}}},
      {"audio", {{"prompt", {true, "text"}}}},
  };
  return ports;
}

// Apart from "flow", a kind has to be a port type, because such a node's one output port takes the
// kind as both its name and its type.
bool IsNodeKind(std::string_view kind) { return kind == "flow" || IsPortType(kind); }

// The mere presence of a binding makes an output node, however incomplete the binding is;
// ValidateOutputNodes judges its content.
bool IsOutputNode(const GraphNode& node) {
  return node.config.has_value() && node.config->flow_output.has_value();
}

// Ports depend on the node and not just its kind. A flow input with key "story" becomes
// "in:story", an output node has the single port "result", and other nodes use the fixed table.
InputPorts NodeInputPorts(const GraphNode& node) {
  if (node.kind == "flow") {
    InputPorts ports;
    if (const GraphNodeFlow* flow = node.IdentifiedFlow()) {
      for (const GraphNodeFlowPort& port : flow->inputs) {
        // emplace would keep the first of two equal keys, but ValidateFlowPorts has refused
        // duplicates before ValidateEdges asks for ports.
        ports.emplace("in:" + port.key, InputPortSpec{true, port.type});
      }
    }
    return ports;
  }
  // Takes one edge of the node's own kind, so an image output node accepts an image result and no
  // prompt or references.
  if (IsOutputNode(node)) return {{"result", InputPortSpec{false, node.kind}}};
  auto it = KindInputPorts().find(node.kind);
  // A kind without an entry has no inputs, so every edge into it is refused as naming an unknown
  // port.
  return it == KindInputPorts().end() ? InputPorts{} : it->second;
}

// A flow output with key "cover" becomes "out:cover". An image node has the one port "image" of
// type "image", and this holds for output nodes too, so their result can feed further nodes.
OutputPorts NodeOutputPorts(const GraphNode& node) {
  if (node.kind == "flow") {
    OutputPorts ports;
    if (const GraphNodeFlow* flow = node.IdentifiedFlow()) {
      for (const GraphNodeFlowPort& port : flow->outputs)
        ports.emplace("out:" + port.key, port.type);
    }
    return ports;
  }
  if (IsPortType(node.kind)) return {{node.kind, node.kind}};
  return {};
}

// Called once for inputs and once for outputs, so one key may appear on both sides; the "in:" and
// "out:" prefixes keep those apart. The word is used in messages alone.
Error ValidateFlowPorts(const GraphNode& node, const std::vector<GraphNodeFlowPort>& ports,
                        std::string_view word) {
  std::set<std::string, std::less<>> seen;
  for (const GraphNodeFlowPort& port : ports) {
    if (port.key.empty()) {
      return Errorf("%w: flow node %q has an unnamed %s port", ErrInvalidWorkflowGraph, node.id,
                    word);
    }
    if (!seen.insert(port.key).second) {
      return Errorf("%w: flow node %q has duplicate %s port %q", ErrInvalidWorkflowGraph, node.id,
                    word, port.key);
    }
    if (!IsPortType(port.type)) {
      return Errorf("%w: flow node %q %s port %q has unknown type %q", ErrInvalidWorkflowGraph,
                    node.id, word, port.key, port.type);
    }
  }
  return Error();
}

// A flow contract is required on kind "flow" and refused on any other kind. The candidate count is
// checked first, for all kinds, and 0 passes.
Error ValidateNodeConfig(const GraphNode& node) {
  if (node.config.has_value() && node.config->candidate_count < 0) {
    return Errorf("%w: node %q has negative candidateCount", ErrInvalidWorkflowGraph, node.id);
  }
  if (node.kind != "flow") {
    if (node.config.has_value() && node.config->flow.has_value()) {
      return Errorf("%w: node %q of kind %q cannot carry a flow contract", ErrInvalidWorkflowGraph,
                    node.id, node.kind);
    }
    return Error();
  }
  // Has to come before the contract is dereferenced below.
  if (!node.config.has_value() || !node.config->flow.has_value()) {
    return Errorf("%w: flow node %q has no flow contract", ErrInvalidWorkflowGraph, node.id);
  }
  const GraphNodeFlow& flow = *node.config->flow;
  // The same test as IdentifiedFlow, so once a flow node has passed here, that method answers
  // non-null for it. The port tables and the output node check build on this.
  if (flow.pack_id.empty() || flow.slug.empty()) {
    return Errorf("%w: flow node %q has an unidentified flow", ErrInvalidWorkflowGraph, node.id);
  }
  if (flow.stage_count < 0) {
    return Errorf("%w: flow node %q has negative stageCount", ErrInvalidWorkflowGraph, node.id);
  }
  PLUVO_TRY(ValidateFlowPorts(node, flow.inputs, "input"));
  return ValidateFlowPorts(node, flow.outputs, "output");
}

// The definition is optional, and a node without one passes. The preset is looked at before the
// role, so a preset on an unknown role is reported as a bad preset.
Error ValidateNodeDefinition(const GraphNode& node) {
  if (!node.definition.has_value()) return Error();
  const GraphNodeDefinition& def = *node.definition;
  if (def.preset.has_value() &&
      (def.role != "stage" || strings::TrimSpace(def.preset->route_id).empty())) {
    return Errorf("%w: node %q has an invalid model preset", ErrInvalidWorkflowGraph, node.id);
  }
  if (def.role != "input" && def.role != "stage" && def.role != "constant") {
    return Errorf("%w: node %q has an invalid definition role", ErrInvalidWorkflowGraph, node.id);
  }
  // A stage needs a kind that can generate and a config, even if that config is empty.
  if (def.role == "stage" && (!IsGenerationKind(node.kind) || !node.config.has_value())) {
    return Errorf("%w: node %q is not a generation stage", ErrInvalidWorkflowGraph, node.id);
  }
  // Input and constant nodes cannot be marked as output.
  if (def.output && def.role != "stage") {
    return Errorf("%w: output %q is not a stage", ErrInvalidWorkflowGraph, node.id);
  }
  return Error();
}

// The kind is settled first because the checks after it depend on it.
Error ValidateNode(const GraphNode& node) {
  if (!IsNodeKind(node.kind)) {
    return Errorf("%w: node %q has unknown kind %q", ErrInvalidWorkflowGraph, node.id, node.kind);
  }
  // JSON has no way to write NaN or infinity, so such a position could not be stored and read
  // back.
  if (!std::isfinite(node.position.x) || !std::isfinite(node.position.y)) {
    return Errorf("%w: node %q has non-finite position", ErrInvalidWorkflowGraph, node.id);
  }
  // A selection needs a kind that can generate and a task id. Slot 0 is the lowest valid index.
  if (node.selection.has_value()) {
    if (!IsGenerationKind(node.kind)) {
      return Errorf("%w: node %q of kind %q cannot carry a selection", ErrInvalidWorkflowGraph,
                    node.id, node.kind);
    }
    if (node.selection->task_id.empty()) {
      return Errorf("%w: node %q selection has empty taskId", ErrInvalidWorkflowGraph, node.id);
    }
    if (node.selection->slot_index < 0) {
      return Errorf("%w: node %q selection has negative slotIndex", ErrInvalidWorkflowGraph,
                    node.id);
    }
  }
  PLUVO_TRY(ValidateNodeConfig(node));
  PLUVO_TRY(ValidateNodeDefinition(node));
  if (node.value.has_value() && node.value->items.has_value()) {
    // The node's items are checked as if the node were a flow input with its id as key and its
    // kind as type, so both places share one set of rules. The returned items are not used.
    FlowRunInputValue value{.items = node.value->items};
    Result<std::vector<FlowValueItem>> items =
        ValidateFlowValue(FlowInput{.key = node.id, .type = node.kind}, value);
    // Takes over the message as text with %v, so callers can match ErrInvalidWorkflowGraph but not
    // the error underneath.
    if (!items.ok()) return Errorf("%w: %v", ErrInvalidWorkflowGraph, items.error().Message());
  }
  return Error();
}

using NodeIndex = std::unordered_map<std::string_view, const GraphNode*>;

Error OutputNodeError(const GraphNode& node, std::string_view phrase) {
  return Errorf("%w: output node %q %s", ErrInvalidWorkflowGraph, node.id, phrase);
}

// An output node stands for one slot of a flow's result. Bound to node "f1", key "cover", index 0,
// it needs a flow f1 with an output "cover" of its own kind, and exactly one edge from "out:cover"
// to its "result".
Error ValidateOutputNodes(const WorkflowGraph& graph, const NodeIndex& nodes) {
  // Collected over the whole graph: indexes 0 and 1 of one output are two slots, but a second node
  // on index 0 is refused.
  std::set<std::tuple<std::string, std::string, int64_t>> slots;
  for (const GraphNode& node : graph.Nodes()) {
    if (!IsOutputNode(node)) continue;
    const GraphNodeConfig& config = *node.config;
    const GraphNodeFlowOutput& binding = *config.flow_output;
    // Output nodes exist from version 3 on, and a binding excludes a definition, a selection and a
    // value of the node's own.
    if (graph.schema_version < 3 || node.kind == "flow" || binding.node_id.empty() ||
        binding.key.empty() || binding.index < 0 || node.definition.has_value() ||
        node.selection.has_value() || node.value.has_value()) {
      return OutputNodeError(node, "has an invalid result binding");
    }
    // Apart from the binding, these settings must be at their defaults, as the content comes from
    // the flow and not from a generation of this node.
    if (config.candidate_count != 0 || !config.prompt.empty() || !config.route_id.empty() ||
        !config.params.empty() || !config.reference_asset_ids.empty()) {
      return OutputNodeError(node, "cannot generate independently");
    }
    auto bound = nodes.find(binding.node_id);
    const GraphNodeFlow* flow = nullptr;
    if (bound != nodes.end() && bound->second->kind == "flow")
      flow = bound->second->IdentifiedFlow();
    // A missing node, a node of another kind and a flow without identity all end up here with the
    // same message.
    if (flow == nullptr) return OutputNodeError(node, "references a missing subworkflow");
    bool known = false;
    for (const GraphNodeFlowPort& port : flow->outputs) {
      // Key and type must match on the same port; a port with the right key but another type does
      // not count.
      known = known || (port.key == binding.key && port.type == node.kind);
    }
    if (!known) return OutputNodeError(node, "references an unknown or mismatched output");
    if (!slots.emplace(binding.node_id, binding.key, binding.index).second) {
      return OutputNodeError(node, "duplicates a result slot");
    }
    int connections = 0;
    for (const GraphEdge& edge : graph.Edges()) {
      // This runs before ValidateEdges, so an edge may still name nodes that do not exist;
      // comparing ids alone makes that harmless.
      if (edge.target != node.id) continue;
      if (edge.source != binding.node_id || edge.source_port != "out:" + binding.key ||
          edge.target_port != "result") {
        return OutputNodeError(node, "has a connection from another source");
      }
      ++connections;
    }
    // Refuses both an output node left unconnected and one with two parallel edges from the right
    // port.
    if (connections != 1) {
      return OutputNodeError(node, "requires exactly one connection from its subworkflow");
    }
  }
  return Error();
}

// Checks each edge from identity to endpoints to ports to types, so each lookup rests on the one
// before it. Cycles longer than a self-loop are left to FindCycle.
Error ValidateEdges(const WorkflowGraph& graph, const NodeIndex& nodes) {
  std::set<std::string_view> seen;
  std::map<std::pair<std::string_view, std::string_view>, int> port_edges;
  for (const GraphEdge& edge : graph.Edges()) {
    if (edge.id.empty()) return Errorf("%w: edge with empty id", ErrInvalidWorkflowGraph);
    if (!seen.insert(edge.id).second) {
      return Errorf("%w: duplicate edge id %q", ErrInvalidWorkflowGraph, edge.id);
    }
    if (edge.source == edge.target) {
      return Errorf("%w: edge %q is a self-loop", ErrInvalidWorkflowGraph, edge.id);
    }
    auto source = nodes.find(edge.source);
    if (source == nodes.end()) {
      return Errorf("%w: edge %q references missing source node %q", ErrInvalidWorkflowGraph,
                    edge.id, edge.source);
    }
    auto target = nodes.find(edge.target);
    if (target == nodes.end()) {
      return Errorf("%w: edge %q references missing target node %q", ErrInvalidWorkflowGraph,
                    edge.id, edge.target);
    }
    OutputPorts outputs = NodeOutputPorts(*source->second);
    auto output = outputs.find(edge.source_port);
    if (output == outputs.end()) {
      return Errorf("%w: edge %q references unknown output port %q on kind %q",
                    ErrInvalidWorkflowGraph, edge.id, edge.source_port, source->second->kind);
    }
    InputPorts inputs = NodeInputPorts(*target->second);
    auto input = inputs.find(edge.target_port);
    if (input == inputs.end()) {
      return Errorf("%w: edge %q references unknown input port %q on kind %q",
                    ErrInvalidWorkflowGraph, edge.id, edge.target_port, target->second->kind);
    }
    // Types must be equal; nothing is converted. A text node's "text" may enter an image node's
    // "prompt", but not its "references", which take images.
    if (output->second != input->second.port_type) {
      return Errorf("%w: edge %q connects %s output to %s input", ErrInvalidWorkflowGraph, edge.id,
                    output->second, input->second.port_type);
    }
    // A new entry starts at 0, so the first edge makes it 1. The second makes it 2, which is
    // refused on a port for a single edge and accepted on one like "prompt".
    int& count = port_edges[{edge.target, edge.target_port}];
    if (++count > 1 && !input->second.multiple) {
      return Errorf("%w: input port %q on node %q accepts a single edge", ErrInvalidWorkflowGraph,
                    edge.target_port, edge.target);
    }
  }
  return Error();
}

// A node left with a positive in-degree after repeatedly taking away nodes without
// predecessors (it lies on a cycle or below one), or null for an acyclic graph.
const GraphNode* FindCycle(const WorkflowGraph& graph) {
  // Relies on ValidateEdges having run: an edge to an unknown node would add an entry here that
  // belongs to no node and upset the count of taken ones.
  std::unordered_map<std::string_view, int> in_degree;
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  for (const GraphNode& node : graph.Nodes()) in_degree[node.id] = 0;
  for (const GraphEdge& edge : graph.Edges()) {
    // Parallel edges are listed twice here and counted twice below, so the two cancel out when
    // their source is taken.
    successors[edge.source].push_back(edge.target);
    ++in_degree[edge.target];
  }
  std::deque<std::string_view> queue;
  for (const GraphNode& node : graph.Nodes()) {
    if (in_degree[node.id] == 0) queue.push_back(node.id);
  }
  size_t taken = 0;
  while (!queue.empty()) {
    std::string_view id = queue.front();
    queue.pop_front();
    ++taken;
    // With a to b, b to c and c to b, taking a lowers b from 2 to 1 and the queue runs dry. One
    // node of three was taken, so b or c is reported, whichever stands first in the graph.
    for (std::string_view next : successors[id]) {
      if (--in_degree[next] == 0) queue.push_back(next);
    }
  }
  if (taken >= graph.Nodes().size()) return nullptr;
  for (const GraphNode& node : graph.Nodes()) {
    if (in_degree[node.id] > 0) return &node;
  }
  return nullptr;
}

}  // namespace

// The pointer leads into this node's config and lasts as long as that stays unchanged. Null covers
// a missing contract as well as an empty pack id or slug.
const GraphNodeFlow* GraphNode::IdentifiedFlow() const {
  if (!config.has_value() || !config->flow.has_value()) return nullptr;
  const GraphNodeFlow& flow = *config->flow;
  return flow.pack_id.empty() || flow.slug.empty() ? nullptr : &flow;
}

// An absent list reads as an empty one. Both arms are const vectors, so the result refers to a
// lasting object and not to a temporary copy.
const std::vector<GraphNode>& WorkflowGraph::Nodes() const {
  static const std::vector<GraphNode> kNone;
  return nodes.has_value() ? *nodes : kNone;
}

const std::vector<GraphEdge>& WorkflowGraph::Edges() const {
  static const std::vector<GraphEdge> kNone;
  return edges.has_value() ? *edges : kNone;
}

// Searches in list order and answers the first match; ids are unique once ValidateGraph has
// passed.
const GraphNode* WorkflowGraph::NodeByID(std::string_view id) const {
  for (const GraphNode& node : Nodes()) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// Gives one entry per edge, in edge order, so a source joined to the node by two edges appears
// twice.
std::vector<std::string> WorkflowGraph::UpstreamSources(std::string_view node_id) const {
  std::vector<std::string> out;
  for (const GraphEdge& edge : Edges()) {
    if (edge.target == node_id) out.push_back(edge.source);
  }
  return out;
}

// Narrows the same list to one input port, for example the sources on "prompt" without those on
// "references".
std::vector<std::string> WorkflowGraph::UpstreamSourcesOn(std::string_view node_id,
                                                          std::string_view port) const {
  std::vector<std::string> out;
  for (const GraphEdge& edge : Edges()) {
    if (edge.target == node_id && edge.target_port == port) out.push_back(edge.source);
  }
  return out;
}

Error ValidateGraph(const WorkflowGraph& graph) {
  // Comes first and has its own sentinel, since a graph from a newer version may break the rules
  // below without being malformed. Version 4 answers "got 4, supported up to 3".
  if (graph.schema_version > kWorkflowGraphSchemaVersion) {
    return Errorf("%w: got %d, supported up to %d", ErrUnsupportedWorkflowGraphSchema,
                  graph.schema_version, kWorkflowGraphSchemaVersion);
  }
  if (graph.schema_version < 1) {
    return Errorf("%w: schemaVersion must be >= 1, got %d", ErrInvalidWorkflowGraph,
                  graph.schema_version);
  }
  // A template instance passes on version 1 when its flow is named and it has no nodes or edges.
  // Passing here does not make it storable: the canvas service refuses it.
  if (graph.template_instance.has_value()) {
    const GraphTemplateFlow& flow = graph.template_instance->flow;
    if (graph.schema_version > 1) {
      return Errorf("%w: template instances must be converted to canvas nodes",
                    ErrInvalidWorkflowGraph);
    }
    if (strings::TrimSpace(flow.pack_id).empty() || strings::TrimSpace(flow.slug).empty()) {
      return Errorf("%w: template packId and slug are required", ErrInvalidWorkflowGraph);
    }
    if (!graph.Nodes().empty() || !graph.Edges().empty()) {
      return Errorf("%w: template workflows cannot contain free-form nodes or edges",
                    ErrInvalidWorkflowGraph);
    }
  }
  // Checked before the work per node, which also bounds the scan of all edges for each output
  // node. A graph exactly at a limit passes.
  if (graph.Nodes().size() > domain::kCanvasMaxNodes) {
    return Errorf("%w: %d nodes exceeds limit %d", ErrInvalidWorkflowGraph, graph.Nodes().size(),
                  domain::kCanvasMaxNodes);
  }
  if (graph.Edges().size() > domain::kCanvasMaxEdges) {
    return Errorf("%w: %d edges exceeds limit %d", ErrInvalidWorkflowGraph, graph.Edges().size(),
                  domain::kCanvasMaxEdges);
  }
  // Keys are views of ids held by the graph itself, and values point at its nodes.
  NodeIndex nodes;
  for (const GraphNode& node : graph.Nodes()) {
    if (node.id.empty()) return Errorf("%w: node with empty id", ErrInvalidWorkflowGraph);
    if (nodes.contains(node.id)) {
      return Errorf("%w: duplicate node id %q", ErrInvalidWorkflowGraph, node.id);
    }
    PLUVO_TRY(ValidateNode(node));
    nodes.emplace(node.id, &node);
  }
  // Needs the finished index, as a binding may name a flow that stands later in the list, and
  // relies on each flow contract having passed ValidateNode.
  PLUVO_TRY(ValidateOutputNodes(graph, nodes));
  PLUVO_TRY(ValidateEdges(graph, nodes));
  if (const GraphNode* node = FindCycle(graph)) {
    return Errorf("%w: graph contains a cycle through node %q", ErrInvalidWorkflowGraph, node->id);
  }
  return Error();
}

// Fields that the graph does not know are no error. A decoding error is kept as text under
// ErrInvalidWorkflowGraph, while errors from ValidateGraph pass through unchanged, so a version
// that is too new stays recognisable.
Result<WorkflowGraph> ParseGraph(std::string_view text) {
  WorkflowGraph graph;
  if (Error err = json::UnmarshalComplete(text, &graph, {.allow_unknown_fields = true})) {
    return Errorf("%w: decoding graph JSON: %v", ErrInvalidWorkflowGraph, err.Message());
  }
  PLUVO_TRY(ValidateGraph(graph));
  return graph;
}

// Does not validate, so a graph that was built or changed in code needs ValidateGraph first.
Result<std::string> MarshalGraph(const WorkflowGraph& graph) { return json::MarshalChecked(graph); }

}  // namespace pluvo::service::workflow
