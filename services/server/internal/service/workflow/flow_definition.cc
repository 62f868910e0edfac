/*
 * Decodes flow JSON into a checked definition and derives the public contract from its private
 * graph. Parsing clears the route settings of the nodes, validates, and then writes the role of
 * each node into the graph. The classification of nodes as input, constant or stage underlies both
 * that step and DeriveFlowContract, which combines it with edges, stored overrides and node
 * blocks. Stage dependencies are found by walking edges backwards and then decide the order of the
 * stages.
 */
#include "services/server/internal/service/workflow/flow_definition.h"

#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::workflow {
namespace {

using strings::TrimSpace;
using strings::TrimSpaceCopy;

// These words must match the ones ClassifyFlowNode compares with, or a role written into a node
// would not be recognized when it is read back.
std::string_view RoleName(FlowNodeRole role) {
  switch (role) {
    case FlowNodeRole::kInput:
      return "input";
    case FlowNodeRole::kConstant:
      return "constant";
    case FlowNodeRole::kStage:
      return "stage";
  }
  return "input";
}

// Checks key and type pairs of one direction; word names that direction in the messages. Keys are
// compared trimmed, so "a" and " a " are duplicates.
Error ValidateContractPorts(const std::vector<std::pair<std::string, std::string>>& ports,
                            std::string_view word) {
  std::set<std::string, std::less<>> seen;
  for (const auto& [raw_key, type] : ports) {
    std::string key = TrimSpaceCopy(raw_key);
    if (key.empty()) return Errorf("%w: %s with empty key", ErrInvalidFlowDefinition, word);
    if (!seen.insert(key).second) {
      return Errorf("%w: duplicate %s key %q", ErrInvalidFlowDefinition, word, key);
    }
    if (!IsPortType(TrimSpace(type))) {
      return Errorf("%w: %s %q has unknown type %q", ErrInvalidFlowDefinition, word, key, type);
    }
  }
  return Error();
}

// The nearest upstream stages of a stage in the order first met, walking through inputs
// and constants.
std::vector<std::string> StageDependencies(
    const WorkflowGraph& graph, const std::string& stage_id,
    const std::unordered_map<std::string_view, FlowNodeRole>& roles) {
  std::vector<std::string> out;
  // Starting with the stage itself keeps a circle from listing a stage as its own dependency. Each
  // source enters once, so a node reached by two paths is neither listed nor walked twice.
  std::unordered_set<std::string_view> visited{stage_id};
  std::function<void(std::string_view)> walk = [&](std::string_view id) {
    for (const GraphEdge& edge : graph.Edges()) {
      // The source is marked as visited only if the edge ends at id, because the second test does
      // not run otherwise.
      if (edge.target != id || !visited.insert(edge.source).second) continue;
      auto role = roles.find(edge.source);
      if (role != roles.end() && role->second == FlowNodeRole::kStage) {
        // The walk does not go past a stage. With s1 -> c -> s2 -> s3 and c a constant, s3 depends
        // on s2 alone, and s2 on s1.
        out.push_back(edge.source);
      } else {
        walk(edge.source);
      }
    }
  };
  walk(stage_id);
  return out;
}

// Places every stage after the stages it depends on, keeping list order where it can;
// stages that depend on each other in a circle follow in list order.
std::vector<FlowStage> SortFlowStagesByDependency(std::vector<FlowStage> stages) {
  if (stages.size() < 2) return stages;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < stages.size(); ++i) index.emplace(stages[i].id, i);
  std::vector<int> pending(stages.size(), 0);
  std::vector<std::vector<size_t>> dependents(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    for (const std::string& dep : stages[i].depends_on) {
      auto it = index.find(dep);
      // A dependency that names no stage in the list must not be counted, as nothing would ever
      // bring pending back to zero.
      if (it == index.end()) continue;
      ++pending[i];
      dependents[it->second].push_back(i);
    }
  }
  std::vector<bool> placed(stages.size(), false);
  std::vector<FlowStage> out;
  bool progress = true;
  // Each pass goes through the list in order and places what has no open dependencies. For A
  // (needs C), B, C the first pass places B and C, which frees A for the second: B, C, A. A pass
  // that places nothing ends the loop.
  while (progress && out.size() < stages.size()) {
    progress = false;
    for (size_t i = 0; i < stages.size(); ++i) {
      if (placed[i] || pending[i] != 0) continue;
      placed[i] = true;
      progress = true;
      out.push_back(stages[i]);
      for (size_t d : dependents[i]) --pending[d];
    }
  }
  // Left over are the stages in a circle and those that wait for one; they are appended so that no
  // stage is lost.
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!placed[i]) out.push_back(stages[i]);
  }
  return out;
}

// Writes a definition block into every private node without one.
void MakeFlowRolesExplicit(FlowDefinition& definition) {
  // Contract and roles are both taken before any node changes, because a block, once written,
  // overrides the stored labels and flags and the guessed role.
  FlowPublicContract contract = DeriveFlowContract(definition);
  std::vector<FlowNodeRole> roles = ClassifyFlowNodes(definition.private_graph);
  if (definition.private_graph.nodes.has_value()) {
    std::vector<GraphNode>& nodes = *definition.private_graph.nodes;
    for (size_t i = 0; i < nodes.size(); ++i) {
      GraphNode& node = nodes[i];
      if (node.definition.has_value()) continue;
      // roles runs parallel to nodes, so the same index fits both. A constant keeps its node title
      // as label; inputs and stages refine the block below.
      GraphNodeDefinition def{.role = std::string(RoleName(roles[i])), .label = node.title};
      if (roles[i] == FlowNodeRole::kInput) {
        for (const FlowInput& input : contract.inputs) {
          if (input.key != node.id) continue;
          def.label = input.label;
          def.required = input.required;
        }
      } else if (roles[i] == FlowNodeRole::kStage) {
        for (const FlowOutput& output : contract.outputs) {
          if (output.key != node.id) continue;
          // This pins the output choice: a stage that counted as an output because nothing
          // followed it stays one even if an edge is later drawn from it.
          def.output = true;
          def.output_label = output.label;
        }
      }
      node.definition = std::move(def);
    }
  }
  definition.private_graph.schema_version = kWorkflowGraphSchemaVersion;
}

}  // namespace

// An explicit role wins; a block with any other role word falls through to the guess from kind,
// config, edges and value.
FlowNodeRole ClassifyFlowNode(const GraphNode& node, bool has_incoming_edge) {
  if (node.definition.has_value()) {
    const std::string& role = node.definition->role;
    if (role == "input") return FlowNodeRole::kInput;
    if (role == "constant") return FlowNodeRole::kConstant;
    if (role == "stage") return FlowNodeRole::kStage;
  }
  // All three conditions are needed. An image node with a config but no incoming edge is no stage:
  // it becomes a constant if it holds a value, otherwise an input.
  if (IsGenerationKind(node.kind) && node.config.has_value() && has_incoming_edge) {
    return FlowNodeRole::kStage;
  }
  if (!node.value.has_value()) return FlowNodeRole::kInput;
  const GraphNodeValue& value = *node.value;
  // Text made up of whitespace counts as no value, so such a node is still an input to be filled.
  if (!TrimSpace(value.text).empty() || !TrimSpace(value.asset_id).empty() ||
      !TrimSpace(value.url).empty()) {
    return FlowNodeRole::kConstant;
  }
  return FlowNodeRole::kInput;
}

// Returns one role per node in the order of graph.Nodes(); callers index the result by node
// position.
std::vector<FlowNodeRole> ClassifyFlowNodes(const WorkflowGraph& graph) {
  std::unordered_set<std::string_view> targets;
  for (const GraphEdge& edge : graph.Edges()) targets.insert(edge.target);
  std::vector<FlowNodeRole> roles;
  for (const GraphNode& node : graph.Nodes()) {
    roles.push_back(ClassifyFlowNode(node, targets.contains(node.id)));
  }
  return roles;
}

// The name in the message is the first that is not blank of block label, node title and kind word;
// the id is added because names may repeat.
Error FlowSaveNodeError(const GraphNode& node, std::string_view reason) {
  std::string name;
  if (node.definition.has_value()) name = TrimSpaceCopy(node.definition->label);
  if (name.empty()) name = TrimSpaceCopy(node.title);
  if (name.empty()) name = FlowKindLabel(node.kind);
  return Errorf("%w: 节点「%s」（%s）：%s", ErrInvalidFlowDefinition, name, node.id, reason);
}

// Stops at the first problem found. The version comes first, so a definition of a newer schema is
// reported as unsupported rather than judged by the rules for this one.
Error ValidateFlowDefinition(const FlowDefinition& definition) {
  if (definition.schema_version > kFlowDefinitionSchemaVersion) {
    return Errorf("%w: got %d, supported up to %d", ErrUnsupportedFlowDefinitionSchema,
                  definition.schema_version, kFlowDefinitionSchemaVersion);
  }
  if (definition.schema_version < 1) {
    return Errorf("%w: schemaVersion must be >= 1, got %d", ErrInvalidFlowDefinition,
                  definition.schema_version);
  }
  if (Error err = ValidateGraph(definition.private_graph)) {
    return Errorf("%w: private graph: %w", ErrInvalidFlowDefinition, err);
  }
  for (const GraphNode& node : definition.private_graph.Nodes()) {
    if (node.kind == "flow") {
      return Errorf("%w: nested subworkflow definitions are not supported",
                    ErrInvalidFlowDefinition);
    }
  }
  const FlowPublicContract& contract = definition.public_contract;
  // Inputs and outputs are checked in separate calls, so one key may appear in both lists but not
  // twice in the same one.
  std::vector<std::pair<std::string, std::string>> ports;
  for (const FlowInput& input : contract.inputs) ports.emplace_back(input.key, input.type);
  PLUVO_TRY(ValidateContractPorts(ports, "input"));
  ports.clear();
  for (const FlowOutput& output : contract.outputs) ports.emplace_back(output.key, output.type);
  PLUVO_TRY(ValidateContractPorts(ports, "output"));
  std::set<std::string, std::less<>> stage_ids;
  for (const FlowStage& stage : contract.stages) {
    // Ids are compared trimmed here as well. The kind and depends_on of a stored stage are not
    // checked; DeriveFlowContract takes both from the graph instead.
    std::string id = TrimSpaceCopy(stage.id);
    if (id.empty() || TrimSpace(stage.title).empty()) {
      return Errorf("%w: stage requires id and title", ErrInvalidFlowDefinition);
    }
    if (!stage_ids.insert(id).second) {
      return Errorf("%w: duplicate stage id %q", ErrInvalidFlowDefinition, id);
    }
  }
  for (const FlowPromptRef& ref : definition.prompt_refs) {
    if (TrimSpace(ref.slug).empty()) {
      return Errorf("%w: prompt ref with empty slug", ErrInvalidFlowDefinition);
    }
  }
  return Error();
}

// Unknown JSON fields are accepted. The steps depend on their order: routes are cleared first, and
// roles are written only into a definition that has passed validation.
Result<FlowDefinition> ParseFlowDefinition(std::string_view text) {
  FlowDefinition definition;
  if (Error err = json::UnmarshalComplete(text, &definition, {.allow_unknown_fields = true})) {
    return Errorf("%w: decoding flow JSON: %v", ErrInvalidFlowDefinition, err.Message());
  }
  // Routes come from stage presets and each run's settings, never from the nodes.
  if (definition.private_graph.nodes.has_value()) {
    for (GraphNode& node : *definition.private_graph.nodes) {
      // Only the contents are cleared, not the config itself, because its presence is one of the
      // signs by which ClassifyFlowNode recognizes a stage.
      if (!node.config.has_value()) continue;
      node.config->candidate_count = 0;
      node.config->params.clear();
      node.config->route_id.clear();
    }
  }
  PLUVO_TRY(ValidateFlowDefinition(definition));
  MakeFlowRolesExplicit(definition);
  return definition;
}

Result<std::string> MarshalFlowDefinition(const FlowDefinition& definition) {
  Result<std::string> text = json::MarshalChecked(definition);
  if (!text.ok()) return Errorf("encoding flow definition: %w", text.error());
  return text;
}

std::string EmptyFlowDefinitionJSON(std::string_view title) {
  FlowDefinition definition{.schema_version = kFlowDefinitionSchemaVersion,
                            .title = TrimSpaceCopy(title)};
  definition.private_graph.schema_version = kWorkflowGraphSchemaVersion;
  // Both lists are made present but empty, which differs from leaving them absent.
  definition.private_graph.nodes.emplace();
  definition.private_graph.edges.emplace();
  // Nothing in it can fail to encode: no positions, no parameters.
  return json::MarshalChecked(definition).value();
}

// The graph alone decides which inputs, stages and outputs exist; the stored contract only adjusts
// their texts and the required flag, and its entries for other nodes are dropped. Constants do not
// appear in the result.
FlowPublicContract DeriveFlowContract(const FlowDefinition& definition) {
  const WorkflowGraph& graph = definition.private_graph;
  std::unordered_set<std::string_view> has_downstream;
  for (const GraphEdge& edge : graph.Edges()) has_downstream.insert(edge.source);
  std::vector<FlowNodeRole> role_list = ClassifyFlowNodes(graph);
  // The views used as keys point into the definition's graph, which stays unchanged during this
  // call.
  std::unordered_map<std::string_view, FlowNodeRole> roles;
  for (size_t i = 0; i < graph.Nodes().size(); ++i) {
    roles.emplace(graph.Nodes()[i].id, role_list[i]);
  }

  const FlowPublicContract& stored = definition.public_contract;
  // The stored entries are found by trimmed key, through pointers into definition. If two keys are
  // equal after trimming, the later entry replaces the earlier.
  std::map<std::string, const FlowInput*, std::less<>> stored_inputs;
  std::map<std::string, const FlowOutput*, std::less<>> stored_outputs;
  std::map<std::string, const FlowStage*, std::less<>> stored_stages;
  for (const FlowInput& input : stored.inputs) stored_inputs[TrimSpaceCopy(input.key)] = &input;
  for (const FlowOutput& output : stored.outputs) {
    stored_outputs[TrimSpaceCopy(output.key)] = &output;
  }
  for (const FlowStage& stage : stored.stages) stored_stages[TrimSpaceCopy(stage.id)] = &stage;

  FlowPublicContract contract;
  // Takes the first title that is not blank; if all three are, the contract title stays empty.
  for (std::string_view title : {stored.title, definition.title, definition.name}) {
    contract.title = TrimSpaceCopy(title);
    if (!contract.title.empty()) break;
  }

  std::vector<FlowStage> stages;
  for (size_t i = 0; i < graph.Nodes().size(); ++i) {
    const GraphNode& node = graph.Nodes()[i];
    const GraphNodeDefinition* def = node.definition ? &*node.definition : nullptr;
    if (role_list[i] == FlowNodeRole::kInput) {
      FlowInput input{
          .key = node.id, .label = TrimSpaceCopy(node.title), .required = true, .type = node.kind};
      if (auto it = stored_inputs.find(node.id); it != stored_inputs.end()) {
        if (!TrimSpace(it->second->label).empty()) input.label = TrimSpaceCopy(it->second->label);
        // A stored entry can only turn the default of true off.
        if (!it->second->required) input.required = false;
      }
      // The node's own block is applied last and so wins. Its required flag counts in both
      // directions: stored false with true in the block gives true.
      if (def != nullptr) {
        if (!TrimSpace(def->label).empty()) input.label = TrimSpaceCopy(def->label);
        input.required = def->required;
      }
      if (input.label.empty()) input.label = FlowKindLabel(node.kind) + "输入";
      contract.inputs.push_back(std::move(input));
    } else if (role_list[i] == FlowNodeRole::kStage) {
      FlowStage stage{.depends_on = StageDependencies(graph, node.id, roles),
                      .id = node.id,
                      .kind = node.kind,
                      .title = TrimSpaceCopy(node.title)};
      // The title goes from weakest to strongest source: node title, stored title, block label. If
      // all are blank, an image stage is called "生成图片".
      if (auto it = stored_stages.find(node.id); it != stored_stages.end()) {
        if (!TrimSpace(it->second->title).empty()) stage.title = TrimSpaceCopy(it->second->title);
        stage.description = TrimSpaceCopy(it->second->description);
      }
      if (def != nullptr) {
        if (!TrimSpace(def->label).empty()) stage.title = TrimSpaceCopy(def->label);
        stage.preset = def->preset;
      }
      if (stage.title.empty()) stage.title = "生成" + FlowKindLabel(node.kind);
      // Without a block, a stage is an output if no edge leaves it. With one, only its flag
      // counts, even where edges lead on to other nodes.
      bool is_output = def != nullptr ? def->output : !has_downstream.contains(node.id);
      if (is_output) {
        // Has to come after the title is settled, as the output label starts from it before stored
        // and block labels can replace it.
        FlowOutput output{.key = node.id, .label = stage.title, .type = node.kind};
        if (auto it = stored_outputs.find(node.id); it != stored_outputs.end()) {
          if (!TrimSpace(it->second->label).empty()) {
            output.label = TrimSpaceCopy(it->second->label);
          }
        }
        if (def != nullptr && !TrimSpace(def->output_label).empty()) {
          output.label = TrimSpaceCopy(def->output_label);
        }
        contract.outputs.push_back(std::move(output));
      }
      // The stage is moved away only now, since the output above still reads its title.
      stages.push_back(std::move(stage));
    }
  }
  // Only the stages are reordered; inputs and outputs keep the order of the graph's nodes.
  contract.stages = SortFlowStagesByDependency(std::move(stages));
  return contract;
}

}  // namespace pluvo::service::workflow
