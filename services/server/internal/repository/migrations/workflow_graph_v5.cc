/*
 * Converts stored canvas JSON from graph schema 1 to 2 and wraps single media values as
 * collections. UpgradeWorkflowGraphV5 takes the node and edge arrays out of the canvas, lets
 * ConvertTemplate append to them when a template is embedded, and puts them back under the new
 * version. ConvertTemplate passes stored media values through CollectionValueV5, so canvases and
 * run inputs follow the same rules. Canvas members the code does not know are carried over as raw
 * JSON text, and an error leaves the caller without any partly converted graph.
 */
#include "services/server/internal/repository/migrations/workflow_graph_v5.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/migrations/json_text.h"

namespace pluvo::repository::migrations {

namespace {

// The structs below name only the members the conversion reads. Without this option
// NodeIdentityV5, which knows just the id, would fail on any node that also has a kind or a
// position.
constexpr json::DecodeOptions kLenientGraph{.allow_unknown_fields = true};
// Flow and input node ids both start with this prefix, so one prefix test on the existing nodes
// covers every node id ConvertTemplate generates.
constexpr std::string_view kTemplatePrefix = "migrated-template:";
constexpr std::string_view kFlowNodeID = "migrated-template:flow";

// The flow template a schema 1 canvas could embed, as release 5 read it.
struct TemplateContractV5 {
  // Inputs and outputs stay raw because they are copied whole into the flow node, including
  // members ContractInputV5 does not name; of the stages only the count is kept.
  std::vector<json::Raw> inputs;
  std::vector<json::Raw> outputs;
  std::vector<json::Raw> stages;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("inputs", &TemplateContractV5::inputs),
                      json::Field("outputs", &TemplateContractV5::outputs),
                      json::Field("stages", &TemplateContractV5::stages));
};

struct TemplateFlowV5 {
  TemplateContractV5 contract;
  std::string pack_id;
  std::string slug;
  std::string title;
  std::string name;
  std::string pack_name;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("contract", &TemplateFlowV5::contract),
      json::Field("packId", &TemplateFlowV5::pack_id), json::Field("slug", &TemplateFlowV5::slug),
      json::Field("title", &TemplateFlowV5::title), json::Field("name", &TemplateFlowV5::name),
      json::Field("packName", &TemplateFlowV5::pack_name));
};

struct FlowTemplateV5 {
  TemplateFlowV5 flow;
  json::Raw generation;
  // Keyed by contract input key. ConvertTemplate erases each value it uses, so whatever remains at
  // the end belongs to no input.
  std::map<std::string, json::Raw> input_values;
  // Optional because a list without a value and an empty list convert differently: the first gives
  // "runIds": null, the second "runIds": [].
  std::optional<std::vector<std::string>> run_ids;
  bool fresh_form = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("flow", &FlowTemplateV5::flow),
                      json::Field("generation", &FlowTemplateV5::generation),
                      json::Field("inputValues", &FlowTemplateV5::input_values),
                      json::Field("runIds", &FlowTemplateV5::run_ids),
                      json::Field("freshForm", &FlowTemplateV5::fresh_form));
};

struct ContractInputV5 {
  std::string key;
  std::string label;
  std::string type;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("key", &ContractInputV5::key),
                                                      json::Field("label", &ContractInputV5::label),
                                                      json::Field("type", &ContractInputV5::type));
};

struct NodeIdentityV5 {
  std::string id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &NodeIdentityV5::id));
};

std::string RawArray(const std::vector<json::Raw>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const json::Raw& item : items) texts.push_back(CompactJSON(item.text()));
  return WriteJSONArray(texts);
}

std::string Position(int64_t x, int64_t y) {
  return WriteJSONObject({{"x", std::to_string(x)}, {"y", std::to_string(y)}});
}

// Appends the flow node, the input nodes and their edges that replace the template.
Error ConvertTemplate(std::string_view template_json, std::vector<std::string>& nodes,
                      std::vector<std::string>& edges) {
  FlowTemplateV5 tpl;
  PLUVO_TRY(json::UnmarshalComplete(template_json, &tpl, kLenientGraph));
  if (tpl.flow.pack_id.empty() || tpl.flow.slug.empty()) {
    return Error("template identity is missing");
  }
  // This has to run before the first push_back, or the generated flow node would collide with
  // itself. The whole prefix is reserved: an existing "migrated-template:note" fails too.
  for (const std::string& node : nodes) {
    NodeIdentityV5 identity;
    PLUVO_TRY(json::UnmarshalComplete(node, &identity, kLenientGraph));
    if (strings::HasPrefix(identity.id, kTemplatePrefix)) {
      return Error("template node ID collision");
    }
  }
  const std::string title = tpl.flow.title.empty() ? tpl.flow.name : tpl.flow.title;

  JSONMembers flow = {
      {"packId", JSONString(tpl.flow.pack_id)},
      {"slug", JSONString(tpl.flow.slug)},
      {"packName", JSONString(tpl.flow.pack_name)},
      {"title", JSONString(title)},
      {"inputs", RawArray(tpl.flow.contract.inputs)},
      {"outputs", RawArray(tpl.flow.contract.outputs)},
      {"stageCount", std::to_string(tpl.flow.contract.stages.size())},
      {"freshForm", tpl.fresh_form ? "true" : "false"},
  };
  // runId repeats the first entry: ["r2","r1"] gives runId "r2". An empty list gets no runId
  // member.
  if (tpl.run_ids) {
    std::vector<std::string> ids;
    for (const std::string& id : *tpl.run_ids) ids.push_back(JSONString(id));
    flow["runIds"] = WriteJSONArray(ids);
    if (!tpl.run_ids->empty()) flow["runId"] = JSONString(tpl.run_ids->front());
  } else {
    flow["runIds"] = "null";
  }
  if (!IsAbsentOrNull(tpl.generation.text()))
    flow["generation"] = CompactJSON(tpl.generation.text());
  // From here on nodes holds converted data although the inputs are still unchecked. On a later
  // error both vectors must be discarded, as UpgradeWorkflowGraphV5 does by returning at once.
  nodes.push_back(WriteJSONObject({
      {"id", JSONString(kFlowNodeID)},
      {"kind", JSONString("flow")},
      {"title", JSONString(title)},
      {"position", Position(500, 0)},
      {"config", WriteJSONObject({{"flow", WriteJSONObject(flow)}})},
  }));

  for (size_t i = 0; i < tpl.flow.contract.inputs.size(); ++i) {
    ContractInputV5 input;
    PLUVO_TRY(json::UnmarshalComplete(tpl.flow.contract.inputs[i].text(), &input, kLenientGraph));
    const bool text_input = input.type == "text";
    // The type becomes both the node's kind and the edge's source port, so an unknown type fails
    // here instead of reaching the graph.
    if (input.key.empty() ||
        (!text_input && input.type != "image" && input.type != "video" && input.type != "audio")) {
      return Error("unsupported template input contract");
    }
    // The index, not the key, makes the id unique. For i = 2 the node is
    // "migrated-template:input:2" at x 0, y 640, and its edge is "migrated-template:input:2:edge".
    const std::string id = Sprintf("migrated-template:input:%d", i);
    JSONMembers node = {
        {"id", JSONString(id)},
        {"kind", JSONString(input.type)},
        {"title", JSONString(input.label)},
        {"position", Position(0, static_cast<int64_t>(i) * 320)},
    };
    auto stored = tpl.input_values.find(input.key);
    if (stored != tpl.input_values.end()) {
      if (text_input) {
        node["value"] = CompactJSON(stored->second.text());
      } else {
        PLUVO_ASSIGN_OR_RETURN(node["value"], CollectionValueV5(stored->second.text()));
      }
      // Marks the value as used. If two inputs share a key, the second finds nothing stored and is
      // treated as unset.
      tpl.input_values.erase(stored);
    } else if (!text_input) {
      // An unset media input starts as an empty collection, while an unset text input gets no
      // value member at all.
      node["value"] = R"({"items":[]})";
    }
    nodes.push_back(WriteJSONObject(node));
    edges.push_back(WriteJSONObject({
        {"id", JSONString(id + ":edge")},
        {"source", JSONString(id)},
        {"sourcePort", JSONString(input.type)},
        {"target", JSONString(kFlowNodeID)},
        {"targetPort", JSONString("in:" + input.key)},
    }));
  }
  // With the single contract key "photo" and stored values for "photo" and "style", "style" is
  // left over and the conversion fails rather than dropping it.
  if (!tpl.input_values.empty()) {
    return Error("template has inputs absent from its contract; original data preserved");
  }
  return Error();
}

// Reads a member that must hold an array; an absent member fails like an empty text.
Result<std::vector<std::string>> ArrayMember(const JSONMembers& canvas, const std::string& name) {
  auto it = canvas.find(name);
  if (it == canvas.end()) {
    return Errorf("reading workflow graph %s: %w", name, json::kErrUnexpectedEnd);
  }
  Result<std::vector<std::string>> items = ReadJSONArray(it->second);
  if (!items.ok()) return Errorf("reading workflow graph %s: %w", name, items.error());
  return items;
}

}  // namespace

Result<std::string> UpgradeWorkflowGraphV5(std::string_view canvas) {
  std::string_view text = canvas;
  // A blank canvas goes through the normal path and comes out as an empty schema 2 graph.
  if (strings::TrimSpace(text).empty()) text = R"({"schemaVersion":1,"nodes":[],"edges":[]})";
  PLUVO_ASSIGN_OR_RETURN(JSONMembers graph, ReadJSONObject(text));

  auto version_member = graph.find("schemaVersion");
  int64_t version = 0;
  if (version_member == graph.end()) {
    return Errorf("reading workflow graph schemaVersion: %w", json::kErrUnexpectedEnd);
  }
  if (Error err = json::UnmarshalComplete(version_member->second, &version)) {
    return Errorf("reading workflow graph schemaVersion: %w", err);
  }
  // Returns before nodes and edges are read, so a schema 2 canvas is not checked for them.
  if (version == 2) return std::string(canvas);
  if (version != 1) {
    return Errorf("unsupported workflow graph version %d; original data preserved", version);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> nodes, ArrayMember(graph, "nodes"));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> edges, ArrayMember(graph, "edges"));

  auto tpl = graph.find("template");
  if (tpl != graph.end()) {
    if (!IsAbsentOrNull(tpl->second)) PLUVO_TRY(ConvertTemplate(tpl->second, nodes, edges));
    // The member goes even when it is null. The erase must follow ConvertTemplate, which reads the
    // template through a view of this member's text.
    graph.erase(tpl);
  }
  graph["nodes"] = WriteJSONArray(nodes);
  graph["edges"] = WriteJSONArray(edges);
  graph["schemaVersion"] = "2";
  return WriteJSONObject(graph);
}

Result<std::string> CollectionValueV5(std::string_view value) {
  if (strings::TrimSpace(value) == "null") return Error("invalid null workflow value");
  PLUVO_ASSIGN_OR_RETURN(JSONMembers members, ReadJSONObject(value));
  // An unknown member is an error, even beside a valid url, so no data of unclear meaning is
  // wrapped.
  for (const auto& [name, member] : members) {
    if (name != "items" && name != "assetId" && name != "url" && name != "text") {
      return Errorf("unsupported workflow input field %q", name);
    }
  }
  // The presence of items decides, whatever else is set: {"items":[],"url":"u"} stays a collection
  // with both members.
  if (auto items = members.find("items"); items != members.end()) {
    PLUVO_TRY(ReadJSONArray(items->second).error());
    return CompactJSON(value);
  }
  // The whole entry is wrapped, not just the member that matched: {"url":"","text":"hi"} becomes
  // one item that still has both.
  for (const char* name : {"assetId", "url", "text"}) {
    std::optional<std::string> text = StringMember(members, name);
    if (text && !strings::TrimSpace(*text).empty()) {
      return WriteJSONObject({{"items", WriteJSONArray({CompactJSON(value)})}});
    }
  }
  return std::string(R"({"items":[]})");
}

}  // namespace pluvo::repository::migrations
