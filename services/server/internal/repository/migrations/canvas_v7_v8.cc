/*
 * Rewrites a workflow canvas held as JSON text: the version 7 step splits a media node holding
 * several items into one node per item, and the version 8 step gives each flow output that has no
 * node yet a node and an edge. Both parse the text into raw member maps, so members unknown here
 * survive, then add to the nodes and edges and write the canvas back. New ids are hashed until one
 * is free, and new nodes are pushed below those already placed. A canvas with nothing to change
 * comes back as the same text; an error returns no text at all.
 */
#include "services/server/internal/repository/migrations/canvas_v7_v8.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/repository/migrations/json_text.h"

namespace pluvo::repository::migrations {

namespace {

// Positions and configs may hold more than is read here, and such extras must not fail the canvas.
constexpr json::DecodeOptions kLenient{.allow_unknown_fields = true};

struct Point {
  double x = 0;
  double y = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("x", &Point::x), json::Field("y", &Point::y));
};

// Once read, nodes and edges are the lists to change; members still holds their old text until
// WriteCanvas replaces it.
struct Canvas {
  JSONMembers members;
  std::vector<JSONMembers> nodes;
  std::vector<JSONMembers> edges;
};

// A missing member is an empty list, but one item that isn't an object fails the whole read.
Result<std::vector<JSONMembers>> ReadObjects(const JSONMembers& canvas, const std::string& name) {
  std::vector<JSONMembers> out;
  auto it = canvas.find(name);
  if (it == canvas.end()) return out;
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> items, ReadJSONArray(it->second));
  for (const std::string& item : items) {
    PLUVO_ASSIGN_OR_RETURN(JSONMembers members, ReadJSONObject(item));
    out.push_back(std::move(members));
  }
  return out;
}

// Reads the canvas; each reader error is wrapped with what was being read when wrap.
Result<Canvas> ReadCanvas(std::string_view text, bool wrap) {
  Canvas canvas;
  Result<JSONMembers> members = ReadJSONObject(text);
  if (!members.ok()) {
    if (!wrap) return members.error();
    return Errorf("reading workflow canvas: %w", members.error());
  }
  canvas.members = std::move(members).value();
  Result<std::vector<JSONMembers>> nodes = ReadObjects(canvas.members, "nodes");
  if (!nodes.ok()) {
    if (!wrap) return nodes.error();
    return Errorf("reading workflow nodes: %w", nodes.error());
  }
  Result<std::vector<JSONMembers>> edges = ReadObjects(canvas.members, "edges");
  if (!edges.ok()) {
    if (!wrap) return edges.error();
    return Errorf("reading workflow edges: %w", edges.error());
  }
  canvas.nodes = std::move(nodes).value();
  canvas.edges = std::move(edges).value();
  return canvas;
}

// Sets both lists even when the input lacked one, so a canvas without edges gains that member once
// it is rewritten.
std::string WriteCanvas(Canvas canvas) {
  std::vector<std::string> nodes;
  for (const JSONMembers& node : canvas.nodes) nodes.push_back(WriteJSONObject(node));
  std::vector<std::string> edges;
  for (const JSONMembers& edge : canvas.edges) edges.push_back(WriteJSONObject(edge));
  canvas.members["nodes"] = WriteJSONArray(nodes);
  canvas.members["edges"] = WriteJSONArray(edges);
  return WriteJSONObject(canvas.members);
}

// A missing version and an unreadable one look alike to the callers, which refuse both as
// unsupported.
std::optional<int64_t> SchemaVersion(const JSONMembers& canvas) {
  auto it = canvas.find("schemaVersion");
  if (it == canvas.end()) return std::nullopt;
  int64_t version = 0;
  if (json::UnmarshalComplete(it->second, &version)) return std::nullopt;
  return version;
}

std::string Text(const JSONMembers& object, const std::string& name) {
  return StringMember(object, name).value_or("");
}

// A node's position; a missing one is the origin.
Result<Point> ReadPosition(const JSONMembers& node) {
  Point p;
  auto it = node.find("position");
  if (it == node.end()) return p;
  PLUVO_TRY(json::UnmarshalComplete(it->second, &p, kLenient));
  // An infinite or NaN coordinate has no JSON form to write back, and PushDown couldn't compare it
  // sensibly.
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return Error("position is not finite");
  return p;
}

std::string WritePosition(const Point& p) {
  return WriteJSONObject({{"x", JSONNumber(p.x)}, {"y", JSONNumber(p.y)}});
}

// "<word>-<infix><24 hex digits>": the first 12 bytes of the SHA-256 of the seed.
std::string DerivedID(std::string_view word, std::string_view infix, std::string_view seed) {
  // No clock or random source goes in, so the same canvas gets the same ids on every run. The seed
  // therefore has to hold all that tells two new objects apart.
  return std::string(word) + "-" + std::string(infix) +
         crypto::HexEncode(crypto::Sha256(seed).substr(0, 12));
}

std::set<std::string> IDs(const std::vector<JSONMembers>& objects) {
  std::set<std::string> ids;
  for (const JSONMembers& o : objects) ids.insert(Text(o, "id"));
  return ids;
}

// Moves p down until its box (width by height) overlaps no known box, each time to gap
// below the box it overlapped.
Point PushDown(Point p, const std::vector<Point>& known, double width, double height, double gap) {
  // Each move restarts the scan, since the new place may overlap a box already passed. With boxes
  // and gap of 640 and known boxes at y 0 and 640, a start at 640 moves to 1280 and stays. The gap
  // must be no smaller than the height, or the moved box would still overlap the one it left.
  for (bool moved = true; moved;) {
    moved = false;
    for (const Point& k : known) {
      // The comparison is strict, so boxes that only touch don't overlap and can be stacked edge
      // to edge.
      if (std::fabs(p.x - k.x) < width && std::fabs(p.y - k.y) < height) {
        p.y = k.y + gap;
        moved = true;
        break;
      }
    }
  }
  return p;
}

bool IsMediaKind(std::string_view kind) {
  return kind == "image" || kind == "video" || kind == "audio";
}

// --- version 7 ---

constexpr double kMediaWidth = 600;
// Serves as box height and as gap in version 7, so the copies of a node stack without a space
// between them.
constexpr double kMediaHeight = 640;

// One unreadable position fails the canvas: a new node can't be kept clear of a node whose place
// is unknown.
Result<std::vector<Point>> KnownPositions(const std::vector<JSONMembers>& nodes) {
  std::vector<Point> known;
  for (const JSONMembers& node : nodes) {
    Result<Point> p = ReadPosition(node);
    if (!p.ok()) {
      return Errorf("workflow node %s has invalid position; original data preserved",
                    Text(node, "id"));
    }
    known.push_back(*p);
  }
  return known;
}

// A media node whose value is an object with a non-null items member.
bool HoldsCollection(const JSONMembers& node) {
  // An unreadable value counts as no collection, so that node passes through unchanged. Items that
  // are present but not an array do count, and SplitMediaNode then reports them.
  if (!IsMediaKind(Text(node, "kind"))) return false;
  auto value_member = node.find("value");
  if (value_member == node.end()) return false;
  Result<JSONMembers> value = ReadJSONObject(value_member->second);
  if (!value.ok()) return false;
  auto items = value->find("items");
  return items != value->end() && !IsAbsentOrNull(items->second);
}

// The copies of one collection node, or nothing when the node holds no collection.
Result<std::optional<std::vector<JSONMembers>>> SplitMediaNode(const JSONMembers& node,
                                                               size_t node_count,
                                                               std::set<std::string>& used_ids,
                                                               std::vector<Point>& known) {
  if (!HoldsCollection(node)) return std::optional<std::vector<JSONMembers>>();
  // HoldsCollection has already read this value and found its items, so neither lookup can fail.
  // The iterator points into value, which is why the items are read before value is moved away
  // further down.
  JSONMembers value = ReadJSONObject(node.at("value")).value();
  auto items_member = value.find("items");
  const std::string id = Text(node, "id");
  Result<std::vector<std::string>> items = ReadJSONArray(items_member->second);
  // A null item is kept as nullopt, so positions still match the list; it is refused later, when
  // its copy would be built.
  std::vector<std::optional<JSONMembers>> entries;
  if (items.ok()) {
    for (const std::string& item : *items) {
      if (IsAbsentOrNull(item)) {
        entries.push_back(std::nullopt);
        continue;
      }
      Result<JSONMembers> entry = ReadJSONObject(item);
      if (!entry.ok()) {
        // Replaces the list being looped over, so the loop must be left at once.
        items = entry.error();
        break;
      }
      entries.push_back(std::move(entry).value());
    }
  }
  if (!items.ok()) {
    return Errorf("workflow node %s has invalid media items; original data preserved", id);
  }
  // A selection belongs to the node as a whole and can't be divided among copies, so the two
  // together are refused; a null selection counts as none.
  if (auto selection = node.find("selection");
      selection != node.end() && !IsAbsentOrNull(selection->second)) {
    return Errorf(
        "workflow media collection %s also has a generation selection; original data "
        "preserved",
        id);
  }
  // An empty list still leaves one node: the original with items taken out of its value.
  const size_t copies = entries.empty() ? 1 : entries.size();
  // node_count already includes this node, so only the extra copies count. With 198 nodes, three
  // items give 200 and pass; with 199 they give 201 and fail.
  if (node_count + copies - 1 > kCanvasMaxNodes) {
    return Error(
        "splitting workflow media exceeds the canvas limit (200 nodes); original data "
        "preserved");
  }
  Result<Point> origin = ReadPosition(node);
  if (!origin.ok()) {
    return Errorf("workflow node %s has invalid position; original data preserved", id);
  }

  JSONMembers base = std::move(value);
  base.erase("items");
  std::vector<JSONMembers> out;
  Point previous = *origin;
  for (size_t index = 0; index < copies; ++index) {
    // What stands beside items goes to every copy, then the item's own members are added.
    // {"a":1,"items":[{"b":2},{"a":1,"b":3}]} gives {"a":1,"b":2} and {"a":1,"b":3}; an item with
    // "a":2 would be refused, because one of the two values would be lost.
    JSONMembers merged = base;
    if (!entries.empty()) {
      if (!entries[index]) {
        return Errorf("workflow node %s has an empty media item; original data preserved", id);
      }
      for (const auto& [name, text] : *entries[index]) {
        auto existing = merged.find(name);
        if (existing != merged.end() && existing->second != text) {
          return Errorf("workflow node %s has conflicting media values; original data preserved",
                        id);
        }
        merged[name] = text;
      }
    }
    JSONMembers copy = node;
    copy["value"] = WriteJSONObject(merged);
    // The first copy keeps the node's id and position, so edges that name the node still find it.
    if (index > 0) {
      std::string copy_id;
      // The attempt number is part of the seed, so a taken id leads to a new candidate. used_ids
      // covers the whole canvas, including copies made from earlier nodes.
      for (int64_t attempt = 0;; ++attempt) {
        copy_id = DerivedID("node", "", Sprintf("%s/%s/%d/%d", "node", id, index, attempt));
        if (!used_ids.count(copy_id)) break;
      }
      used_ids.insert(copy_id);
      // Starts one height below the previous copy. From a node at (0,0), with another at
      // (100,700), the second copy starts at y 640, overlaps that node and lands at 1340; the
      // third then goes to 1980.
      Point p = PushDown({previous.x, previous.y + kMediaHeight}, known, kMediaWidth, kMediaHeight,
                         kMediaHeight);
      known.push_back(p);
      previous = p;
      copy["id"] = JSONString(copy_id);
      copy["position"] = WritePosition(p);
    }
    out.push_back(std::move(copy));
  }
  return std::optional<std::vector<JSONMembers>>(std::move(out));
}

// --- version 8 ---

constexpr double kOutputOffsetX = 580;
// Distance between output slots and also the gap for PushDown; against a height of 452 it leaves
// 48 free between neighbours.
constexpr double kOutputStepY = 500;
constexpr double kOutputWidth = 444;
constexpr double kOutputHeight = 452;

struct FlowOutputRefV8 {
  std::string node_id;
  std::string key;
  int64_t index = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("nodeId", &FlowOutputRefV8::node_id), json::Field("key", &FlowOutputRefV8::key),
      json::Field("index", &FlowOutputRefV8::index));
};

struct FlowPortV8 {
  std::string key;
  std::string label;
  std::string type;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("key", &FlowPortV8::key),
                                                      json::Field("label", &FlowPortV8::label),
                                                      json::Field("type", &FlowPortV8::type));
};

struct FlowDefinitionV8 {
  std::vector<FlowPortV8> outputs;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("outputs", &FlowDefinitionV8::outputs));
};

// Only the two config members this step looks at: flow_output ties a node to an output of a flow
// node, and flow lists the outputs a flow node declares. It is never written back, so the members
// it skips aren't lost.
struct NodeConfigV8 {
  std::optional<FlowOutputRefV8> flow_output;
  std::optional<FlowDefinitionV8> flow;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("flowOutput", &NodeConfigV8::flow_output),
                      json::Field("flow", &NodeConfigV8::flow));
};

// A missing config reads as an empty one. The callers differ on a bad one: the search for bound
// outputs passes over it, the pass over flow nodes returns the error.
Result<NodeConfigV8> ReadConfig(const JSONMembers& node) {
  NodeConfigV8 config;
  auto it = node.find("config");
  if (it == node.end()) return config;
  PLUVO_TRY(json::UnmarshalComplete(it->second, &config, kLenient));
  return config;
}

bool IsOutputType(std::string_view type) { return IsMediaKind(type) || type == "text"; }

}  // namespace

// Splits the nodes first, because copying the edges needs the ids of all copies.
Result<std::string> NormalizeCanvasMediaNodesV7(std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(Canvas canvas, ReadCanvas(text, /*wrap=*/true));
  if (canvas.nodes.size() > kCanvasMaxNodes || canvas.edges.size() > kCanvasMaxEdges) {
    return Error(
        "workflow exceeds the canvas limit (200 nodes / 400 edges); original data "
        "preserved");
  }
  std::set<std::string> node_ids = IDs(canvas.nodes);
  // Positions matter only once something is split: a canvas without collections comes
  // back untouched whatever its positions hold.
  std::vector<Point> known;
  for (const JSONMembers& node : canvas.nodes) {
    if (HoldsCollection(node)) {
      PLUVO_ASSIGN_OR_RETURN(known, KnownPositions(canvas.nodes));
      break;
    }
  }
  std::map<std::string, std::vector<std::string>> split;  // node id → ids of its copies
  std::vector<JSONMembers> nodes;
  size_t node_count = canvas.nodes.size();
  for (const JSONMembers& node : canvas.nodes) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::vector<JSONMembers>> copies,
                           SplitMediaNode(node, node_count, node_ids, known));
    if (!copies) {
      nodes.push_back(node);
      continue;
    }
    // Carried into the next call, so the limit inside SplitMediaNode takes earlier splits into
    // account.
    node_count += copies->size() - 1;
    std::vector<std::string>& ids = split[Text(node, "id")];
    for (JSONMembers& copy : *copies) {
      ids.push_back(Text(copy, "id"));
      nodes.push_back(std::move(copy));
    }
  }
  if (split.empty()) return std::string(text);

  // Checked only after a split, so a canvas without collections passes whatever its version is.
  std::optional<int64_t> version = SchemaVersion(canvas.members);
  if (!version || (*version != 1 && *version != 2)) {
    return Error("unsupported workflow canvas version; original data preserved");
  }
  std::set<std::string> edge_ids = IDs(canvas.edges);
  std::vector<JSONMembers> edges;
  // Edges leaving a split node are repeated for each further copy: one edge from a node split in
  // three becomes three. Edges entering it stay with the first copy, as the target isn't looked
  // at.
  for (const JSONMembers& edge : canvas.edges) {
    edges.push_back(edge);
    auto source = split.find(Text(edge, "source"));
    if (source == split.end()) continue;
    const std::string edge_id = Text(edge, "id");
    // Starts at 1 because entry 0 is the original id, whose edge has just been added.
    for (size_t index = 1; index < source->second.size(); ++index) {
      std::string copy_id;
      for (int64_t attempt = 0;; ++attempt) {
        copy_id = DerivedID("edge", "", Sprintf("%s/%s/%d/%d", "edge", edge_id, index, attempt));
        if (!edge_ids.count(copy_id)) break;
      }
      edge_ids.insert(copy_id);
      JSONMembers copy = edge;
      copy["id"] = JSONString(copy_id);
      copy["source"] = JSONString(source->second[index]);
      edges.push_back(std::move(copy));
    }
  }
  // The check during the split knows only nodes; how many edges there are is known only here.
  if (nodes.size() > kCanvasMaxNodes || edges.size() > kCanvasMaxEdges) {
    return Error(
        "splitting workflow media exceeds the canvas limit (200 nodes / 400 edges); "
        "original data preserved");
  }
  canvas.nodes = std::move(nodes);
  canvas.edges = std::move(edges);
  return WriteCanvas(std::move(canvas));
}

// Collects the outputs that already have a node, then builds what is missing and appends it in one
// go. Running it on its own result changes nothing, since the nodes it adds count as bound.
Result<std::string> NormalizeCanvasOutputsV8(std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(Canvas canvas, ReadCanvas(text, /*wrap=*/false));
  std::optional<int64_t> version = SchemaVersion(canvas.members);
  if (!version || *version < 1 || *version > 3) {
    return Error("unsupported workflow version; original data preserved");
  }
  std::set<std::pair<std::string, std::string>> bound;  // (flow node id, output key)
  for (const JSONMembers& node : canvas.nodes) {
    Result<NodeConfigV8> config = ReadConfig(node);
    // A node bound to an index other than 0 doesn't count; a config without an index reads as 0
    // and does.
    if (config.ok() && config->flow_output && config->flow_output->index == 0) {
      bound.insert({config->flow_output->node_id, config->flow_output->key});
    }
  }
  std::set<std::string> node_ids = IDs(canvas.nodes);
  std::set<std::string> edge_ids = IDs(canvas.edges);
  // Filled when the first output needs a place, so bad positions don't fail a canvas that has
  // nothing to add.
  std::optional<std::vector<Point>> known;
  std::vector<JSONMembers> added_nodes;
  std::vector<JSONMembers> added_edges;
  for (const JSONMembers& owner : canvas.nodes) {
    if (Text(owner, "kind") != "flow") continue;
    const std::string owner_id = Text(owner, "id");
    Result<NodeConfigV8> config = ReadConfig(owner);
    if (!config.ok())
      return Errorf("reading workflow node %s config: %w", owner_id, config.error());
    if (!config->flow) continue;
    const std::vector<FlowPortV8>& ports = config->flow->outputs;
    for (size_t i = 0; i < ports.size(); ++i) {
      const FlowPortV8& port = ports[i];
      // Comes before the checks on key and type, so an output that already has a node isn't
      // refused for either.
      if (bound.count({owner_id, port.key})) continue;
      if (port.key.empty() || !IsOutputType(port.type)) {
        return Errorf("invalid output on %s; original data preserved", owner_id);
      }
      Result<Point> origin = ReadPosition(owner);
      if (!origin.ok()) return Errorf("invalid output owner position: %w", origin.error());
      if (!known) {
        std::vector<Point> positions;
        for (const JSONMembers& node : canvas.nodes) {
          Result<Point> p = ReadPosition(node);
          if (!p.ok()) {
            return Errorf("workflow node %s has invalid position; original data preserved",
                          Text(node, "id"));
          }
          positions.push_back(*p);
        }
        known = std::move(positions);
      }
      std::string node_id;
      for (int64_t attempt = 0;; ++attempt) {
        // Quoting keeps the parts of the seed apart: owner "a/b" with key "c" and owner "a" with
        // key "b/c" would otherwise give the same seed.
        node_id = DerivedID("node", "output-",
                            Sprintf("%s/%q/%q/%d", "node", owner_id, port.key, attempt));
        if (!node_ids.count(node_id)) break;
      }
      node_ids.insert(node_id);
      std::string edge_id;
      for (int64_t attempt = 0;; ++attempt) {
        edge_id = DerivedID("edge", "output-",
                            Sprintf("%s/%q/%q/%d", "edge", owner_id, port.key, attempt));
        if (!edge_ids.count(edge_id)) break;
      }
      edge_ids.insert(edge_id);
      // Slots go by the output's place in the list, bound ones included. For an owner at (0,0) the
      // first two start at (580,0) and (580,500), clear of the owner because 580 exceeds the width
      // of 444.
      Point p =
          PushDown({origin->x + kOutputOffsetX, origin->y + static_cast<double>(i) * kOutputStepY},
                   *known, kOutputWidth, kOutputHeight, kOutputStepY);
      known->push_back(p);
      // Member values are raw JSON text, so the index is written as a number while the strings go
      // through JSONString.
      JSONMembers flow_output = {
          {"nodeId", JSONString(owner_id)}, {"key", JSONString(port.key)}, {"index", "0"}};
      added_nodes.push_back({
          {"id", JSONString(node_id)},
          {"kind", JSONString(port.type)},
          {"title", JSONString(port.label.empty() ? port.key : port.label)},
          {"position", WritePosition(p)},
          {"config", WriteJSONObject({{"flowOutput", WriteJSONObject(flow_output)}})},
      });
      added_edges.push_back({
          {"id", JSONString(edge_id)},
          {"source", JSONString(owner_id)},
          {"sourcePort", JSONString("out:" + port.key)},
          {"target", JSONString(node_id)},
          {"targetPort", JSONString("result")},
      });
      // An output key listed twice in one flow thus gets a single node.
      bound.insert({owner_id, port.key});
    }
  }
  if (added_nodes.empty()) return std::string(text);
  // Added only now because the loop above held references into canvas.nodes, which a push_back
  // could have invalidated.
  for (JSONMembers& node : added_nodes) canvas.nodes.push_back(std::move(node));
  for (JSONMembers& edge : added_edges) canvas.edges.push_back(std::move(edge));
  if (canvas.nodes.size() > kCanvasMaxNodes || canvas.edges.size() > kCanvasMaxEdges) {
    return Error("adding workflow outputs exceeds the canvas limit; original data preserved");
  }
  // Set only when something was added; an unchanged canvas has already been returned with the
  // version it had.
  canvas.members["schemaVersion"] = "3";
  return WriteCanvas(std::move(canvas));
}

}  // namespace pluvo::repository::migrations
