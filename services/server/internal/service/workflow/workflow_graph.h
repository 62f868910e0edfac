// The workflow graph: the JSON document of a node canvas (text, image, video, audio and
// embedded-flow nodes joined by typed edges between their ports), also the private graph of
// a flow. Parsing validates every limit and rule; writing keeps the declared key order.
//
//   PLUVO_ASSIGN_OR_RETURN(WorkflowGraph graph, ParseGraph(stored));
//   if (const GraphNode* node = graph.NodeByID("n1")) { /* ... */ }
//   PLUVO_ASSIGN_OR_RETURN(std::string text, MarshalGraph(graph));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/canvas_limits.h"
#include "services/server/internal/service/workflow/flow_contract.h"
#include "services/server/internal/service/workflow/flow_values.h"

namespace pluvo::service::workflow {

inline const Error ErrInvalidWorkflowGraph =
    Sentinel("invalid workflow graph", ErrorKind::kInvalidInput);
inline const Error ErrUnsupportedWorkflowGraphSchema =
    Sentinel("unsupported workflow graph schema version", ErrorKind::kInvalidInput);

// The newest graph schema; output nodes need it, and new flow graphs are written with it.
inline constexpr int64_t kWorkflowGraphSchemaVersion = 3;

// A list that writes null when it was absent and [] when it was empty.
template <typename T>
using NullableList = std::optional<std::vector<T>>;

struct GraphPosition {
  double x = 0;
  double y = 0;

  using P = GraphPosition;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("x", &P::x), json::Field("y", &P::y));
};

// The generation task and candidate slot an image, video or audio node has chosen.
struct GraphNodeSelection {
  int64_t slot_index = 0;
  std::string task_id;

  using S = GraphNodeSelection;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("slotIndex", &S::slot_index), json::Field("taskId", &S::task_id));
};

// Makes a node an output node standing for one result of a flow node on the same canvas.
struct GraphNodeFlowOutput {
  std::string node_id;
  std::string key;
  int64_t index = 0;

  using O = GraphNodeFlowOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("nodeId", &O::node_id), json::Field("key", &O::key),
                      json::Field("index", &O::index));
};

// One public input or output of an embedded flow.
struct GraphNodeFlowPort {
  std::string key;
  std::string label;
  bool required = false;
  std::string type;

  using P = GraphNodeFlowPort;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("key", &P::key), json::Field("label", &P::label, json::kOmitEmpty),
      json::Field("required", &P::required, json::kOmitEmpty), json::Field("type", &P::type));
};

// The flow a flow node embeds, identified by its pack id and slug.
struct GraphNodeFlow {
  std::string snapshot_id;
  std::vector<std::string> run_ids;
  bool fresh_form = false;
  std::optional<FlowRunGenerationSettings> generation;
  std::vector<GraphNodeFlowPort> inputs;
  std::vector<GraphNodeFlowPort> outputs;
  std::string pack_id;
  std::string pack_name;
  std::string run_id;
  std::string slug;
  int64_t stage_count = 0;
  std::string title;

  using F = GraphNodeFlow;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("snapshotId", &F::snapshot_id, json::kOmitEmpty),
      json::Field("runIds", &F::run_ids, json::kOmitEmpty),
      json::Field("freshForm", &F::fresh_form, json::kOmitEmpty),
      json::Field("generation", &F::generation, json::kOmitEmpty),
      json::Field("inputs", &F::inputs, json::kOmitEmpty),
      json::Field("outputs", &F::outputs, json::kOmitEmpty), json::Field("packId", &F::pack_id),
      json::Field("packName", &F::pack_name, json::kOmitEmpty),
      json::Field("runId", &F::run_id, json::kOmitEmpty), json::Field("slug", &F::slug),
      json::Field("stageCount", &F::stage_count, json::kOmitEmpty),
      json::Field("title", &F::title, json::kOmitEmpty));
};

// A node's generation settings.
struct GraphNodeConfig {
  std::optional<GraphNodeFlowOutput> flow_output;
  int64_t candidate_count = 0;
  std::optional<GraphNodeFlow> flow;
  std::vector<std::string> mention_keys;
  std::vector<std::string> mention_seed_keys;
  FlowParams params;
  std::string prompt;  // may hold prompt references
  std::vector<std::string> reference_asset_ids;
  std::string route_id;

  using C = GraphNodeConfig;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("flowOutput", &C::flow_output, json::kOmitEmpty),
                      json::Field("candidateCount", &C::candidate_count, json::kOmitEmpty),
                      json::Field("flow", &C::flow, json::kOmitEmpty),
                      json::Field("mentionKeys", &C::mention_keys, json::kOmitEmpty),
                      json::Field("mentionSeedKeys", &C::mention_seed_keys, json::kOmitEmpty),
                      json::Field("params", &C::params, json::kOmitEmpty | json::kSortKeys),
                      json::Field("prompt", &C::prompt, json::kOmitEmpty),
                      json::Field("referenceAssetIds", &C::reference_asset_ids, json::kOmitEmpty),
                      json::Field("routeId", &C::route_id, json::kOmitEmpty));
};

// A node's own content.
struct GraphNodeValue {
  std::string resource_id;  // a file uploaded into the flow's prompt pack
  NullableList<FlowValueItem> items;
  std::string asset_id;
  std::string text;
  std::string text_mode;  // "replace": a text node's effective text is its own alone
  std::string url;

  using V = GraphNodeValue;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("resourceId", &V::resource_id, json::kOmitEmpty), json::Field("items", &V::items),
      json::Field("assetId", &V::asset_id, json::kOmitEmpty),
      json::Field("text", &V::text, json::kOmitEmpty),
      json::Field("textMode", &V::text_mode, json::kOmitEmpty),
      json::Field("url", &V::url, json::kOmitEmpty));
};

// A node's explicit role in a flow's private graph.
struct GraphNodeDefinition {
  std::optional<FlowGenerationPreset> preset;
  std::string role;  // "input", "constant" or "stage"
  std::string label;
  bool required = false;
  bool output = false;
  std::string output_label;

  using D = GraphNodeDefinition;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("preset", &D::preset, json::kOmitEmpty), json::Field("role", &D::role),
      json::Field("label", &D::label, json::kOmitEmpty),
      json::Field("required", &D::required, json::kOmitEmpty),
      json::Field("output", &D::output, json::kOmitEmpty),
      json::Field("outputLabel", &D::output_label, json::kOmitEmpty));
};

struct GraphNode {
  std::optional<GraphNodeDefinition> definition;
  std::optional<GraphNodeConfig> config;
  std::string id;
  std::string kind;  // "text", "image", "video", "audio" or "flow"
  GraphPosition position;
  std::optional<GraphNodeSelection> selection;
  std::string title;
  std::optional<GraphNodeValue> value;

  // The config's flow record when it names a flow by pack id and slug.
  const GraphNodeFlow* IdentifiedFlow() const;

  using N = GraphNode;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("definition", &N::definition, json::kOmitEmpty),
      json::Field("config", &N::config, json::kOmitEmpty), json::Field("id", &N::id),
      json::Field("kind", &N::kind), json::Field("position", &N::position),
      json::Field("selection", &N::selection, json::kOmitEmpty),
      json::Field("title", &N::title, json::kOmitEmpty),
      json::Field("value", &N::value, json::kOmitEmpty));
};

// An edge from an output port of the source node to an input port of the target node.
struct GraphEdge {
  std::string id;
  std::string source;
  std::string source_port;
  std::string target;
  std::string target_port;

  using E = GraphEdge;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &E::id), json::Field("source", &E::source),
                      json::Field("sourcePort", &E::source_port), json::Field("target", &E::target),
                      json::Field("targetPort", &E::target_port));
};

// The flow of a legacy template canvas.
using GraphTemplateFlow = FlowSummary;

// The legacy form (schema version 1 only) in which the whole canvas is one flow template.
struct GraphTemplateInstance {
  std::optional<FlowRunGenerationSettings> generation;
  GraphTemplateFlow flow;
  std::optional<std::map<std::string, FlowRunInputValue>> input_values;
  bool fresh_form = false;
  NullableList<std::string> run_ids;

  using T = GraphTemplateInstance;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("generation", &T::generation, json::kOmitEmpty),
                      json::Field("flow", &T::flow), json::Field("inputValues", &T::input_values),
                      json::Field("freshForm", &T::fresh_form), json::Field("runIds", &T::run_ids));
};

// Sections kept for the web client and not interpreted here.
struct DocumentGenerationResourceSync {
  std::string image_node_id;
  std::string prompt_node_id;
  NullableList<std::string> known_task_ids;
  std::string last_canonical_prompt;
  std::string last_image_title;
  std::string last_prompt;
  std::string last_selected_image_url;
  std::string last_selected_task_id;
  std::optional<int64_t> last_selected_slot_index;
  bool prompt_node_projected = false;

  using R = DocumentGenerationResourceSync;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("imageNodeId", &R::image_node_id),
      json::Field("promptNodeId", &R::prompt_node_id),
      json::Field("knownTaskIds", &R::known_task_ids),
      json::Field("lastCanonicalPrompt", &R::last_canonical_prompt, json::kOmitEmpty),
      json::Field("lastImageTitle", &R::last_image_title, json::kOmitEmpty),
      json::Field("lastPrompt", &R::last_prompt, json::kOmitEmpty),
      json::Field("lastSelectedImageUrl", &R::last_selected_image_url, json::kOmitEmpty),
      json::Field("lastSelectedTaskId", &R::last_selected_task_id, json::kOmitEmpty),
      json::Field("lastSelectedSlotIndex", &R::last_selected_slot_index, json::kOmitEmpty),
      json::Field("promptNodeProjected", &R::prompt_node_projected, json::kOmitEmpty));
};

struct DocumentGenerationSync {
  std::optional<std::map<std::string, DocumentGenerationResourceSync>> resources;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resources", &DocumentGenerationSync::resources));
};

struct DocumentProjectionSync {
  NullableList<std::string> hidden_node_ids;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("hiddenNodeIds", &DocumentProjectionSync::hidden_node_ids));
};

struct GraphInitialization {
  bool seed_resource_prompt = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("seedResourcePrompt", &GraphInitialization::seed_resource_prompt));
};

struct LayoutSync {
  NullableList<std::string> pinned_node_ids;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pinnedNodeIds", &LayoutSync::pinned_node_ids));
};

struct WorkflowGraph {
  std::optional<GraphTemplateInstance> template_instance;
  std::optional<DocumentGenerationSync> document_generation;
  std::optional<DocumentProjectionSync> document_projection;
  NullableList<GraphEdge> edges;
  std::optional<GraphInitialization> initialization;
  std::optional<LayoutSync> layout;
  NullableList<GraphNode> nodes;
  int64_t schema_version = 0;

  // The node and edge lists, empty when absent.
  const std::vector<GraphNode>& Nodes() const;
  const std::vector<GraphEdge>& Edges() const;

  // The first node with exactly this id, or null.
  const GraphNode* NodeByID(std::string_view id) const;
  // The source of every edge ending at the node, in edge order, duplicates kept.
  std::vector<std::string> UpstreamSources(std::string_view node_id) const;
  // The same, only edges ending at the node's port of that name.
  std::vector<std::string> UpstreamSourcesOn(std::string_view node_id, std::string_view port) const;

  using G = WorkflowGraph;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("template", &G::template_instance, json::kOmitEmpty),
      json::Field("documentGeneration", &G::document_generation, json::kOmitEmpty),
      json::Field("documentProjection", &G::document_projection, json::kOmitEmpty),
      json::Field("edges", &G::edges),
      json::Field("initialization", &G::initialization, json::kOmitEmpty),
      json::Field("layout", &G::layout, json::kOmitEmpty), json::Field("nodes", &G::nodes),
      json::Field("schemaVersion", &G::schema_version));
};

// Decodes a graph (undeclared keys are ignored) and validates it; every failure wraps
// ErrInvalidWorkflowGraph, a too new schema ErrUnsupportedWorkflowGraphSchema.
[[nodiscard]] Result<WorkflowGraph> ParseGraph(std::string_view text);
// The first rule the graph breaks, or no error.
[[nodiscard]] Error ValidateGraph(const WorkflowGraph& graph);
// Compact JSON with the declared key order; fails only on a non-finite position.
[[nodiscard]] Result<std::string> MarshalGraph(const WorkflowGraph& graph);

}  // namespace pluvo::service::workflow
