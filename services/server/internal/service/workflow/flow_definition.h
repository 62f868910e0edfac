// A flow: a reusable sub-workflow kept in a prompt pack, made of a private graph whose
// nodes are inputs, constants and generation stages, and the stored overrides of its
// public contract. A definition that parses is valid and names the role of every node, so
// writing it back gives its normalised form.
//
//   PLUVO_ASSIGN_OR_RETURN(FlowDefinition flow, ParseFlowDefinition(body));
//   FlowPublicContract contract = DeriveFlowContract(flow);
//   PLUVO_ASSIGN_OR_RETURN(std::string normalised, MarshalFlowDefinition(flow));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/workflow/flow_contract.h"
#include "services/server/internal/service/workflow/workflow_graph.h"

namespace pluvo::service::workflow {

inline const Error ErrInvalidFlowDefinition =
    Sentinel("invalid flow definition", ErrorKind::kInvalidInput);
inline const Error ErrUnsupportedFlowDefinitionSchema =
    Sentinel("unsupported flow definition schema version", ErrorKind::kInvalidInput);

// The newest definition schema: it marks flows whose constant media are files uploaded
// into their pack.
inline constexpr int64_t kFlowDefinitionSchemaVersion = 2;

// A pack prompt the flow's prompt references use.
struct FlowPromptRef {
  std::string pack_id;
  std::string slug;

  using R = FlowPromptRef;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("packId", &R::pack_id, json::kOmitEmpty), json::Field("slug", &R::slug));
};

struct FlowDefinition {
  std::string description;
  std::string name;
  WorkflowGraph private_graph;
  std::vector<FlowPromptRef> prompt_refs;
  FlowPublicContract public_contract;  // stored overrides of the derived contract
  int64_t schema_version = 0;
  std::string title;

  using D = FlowDefinition;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("description", &D::description, json::kOmitEmpty),
                      json::Field("name", &D::name, json::kOmitEmpty),
                      json::Field("privateGraph", &D::private_graph),
                      json::Field("promptRefs", &D::prompt_refs, json::kOmitEmpty),
                      json::Field("publicContract", &D::public_contract),
                      json::Field("schemaVersion", &D::schema_version),
                      json::Field("title", &D::title, json::kOmitEmpty));
};

enum class FlowNodeRole { kInput, kConstant, kStage };

// Decodes a definition (undeclared keys are ignored), drops the per-node run settings
// (candidate count, params, route id), validates it and writes every node's role into its
// definition block.
[[nodiscard]] Result<FlowDefinition> ParseFlowDefinition(std::string_view text);
// Compact JSON in the declared key order.
[[nodiscard]] Result<std::string> MarshalFlowDefinition(const FlowDefinition& definition);
// The first rule the definition breaks, or no error. Graph failures keep the graph's
// sentinel testable beside ErrInvalidFlowDefinition.
[[nodiscard]] Error ValidateFlowDefinition(const FlowDefinition& definition);
// The JSON of a new, empty flow with the trimmed title (left out when blank).
std::string EmptyFlowDefinitionJSON(std::string_view title);
// The contract users see: inputs and outputs in graph order, stages in dependency order.
FlowPublicContract DeriveFlowContract(const FlowDefinition& definition);

// A node's role: its definition's when it states one; else a generation node with a config
// and an incoming edge is a stage, a node without set text, asset or URL an input, and any
// other a constant.
FlowNodeRole ClassifyFlowNode(const GraphNode& node, bool has_incoming_edge);
// The role of every node of the graph, in node order, each classified with its incoming
// edges.
std::vector<FlowNodeRole> ClassifyFlowNodes(const WorkflowGraph& graph);
// ErrInvalidFlowDefinition blaming one private node, by display name and id, for reason.
Error FlowSaveNodeError(const GraphNode& node, std::string_view reason);

}  // namespace pluvo::service::workflow
