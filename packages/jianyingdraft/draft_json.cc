/*
 * Builds JSON values as a tree and turns the tree into text. The factories each set a type and the
 * one field that goes with it, and AppendDraftJSON later reads only the field its type selects. It
 * calls itself for nested values, passing the depth down for indentation, and WriteDraftJSON
 * starts it at depth 0.
 */
#include "packages/jianyingdraft/draft_json.h"

#include <algorithm>

#include "packages/base/json_escape.h"

namespace pluvo::jianyingdraft::internal {

JsonNode JsonNode::Bool(bool v) {
  JsonNode n;
  n.type_ = Type::kBool;
  n.bool_ = v;
  return n;
}

JsonNode JsonNode::Int(int64_t v) {
  JsonNode n;
  n.type_ = Type::kInt;
  n.int_ = v;
  return n;
}

// The literal is not checked and is written without quotes, so the caller must pass a valid JSON
// number. It shares text_ with String, and only the type tells them apart.
JsonNode JsonNode::Decimal(std::string literal) {
  JsonNode n;
  n.type_ = Type::kDecimal;
  n.text_ = std::move(literal);
  return n;
}

JsonNode JsonNode::String(std::string v) {
  JsonNode n;
  n.type_ = Type::kString;
  n.text_ = std::move(v);
  return n;
}

JsonNode JsonNode::Array(std::vector<JsonNode> items) {
  JsonNode n;
  n.type_ = Type::kArray;
  n.items_ = std::move(items);
  return n;
}

JsonNode JsonNode::Object(Members members) {
  JsonNode n;
  n.type_ = Type::kObject;
  n.members_ = std::move(members);
  return n;
}

// Meant for objects: the type is not changed, so on another kind of node the member would be
// stored but never written.
void JsonNode::Set(std::string key, JsonNode value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
}

namespace {

void AppendTabs(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

}  // namespace

void AppendDraftJSON(std::string& out, const JsonNode& node, int depth) {
  switch (node.type_) {
    case JsonNode::Type::kNull:
      out += "null";
      return;
    case JsonNode::Type::kBool:
      out += node.bool_ ? "true" : "false";
      return;
    case JsonNode::Type::kInt:
      out += std::to_string(node.int_);
      return;
    case JsonNode::Type::kDecimal:
      out += node.text_;
      return;
    case JsonNode::Type::kString:
      json::AppendQuoted(out, node.text_);
      return;
    case JsonNode::Type::kArray: {
      if (node.items_.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < node.items_.size(); ++i) {
        AppendTabs(out, depth + 1);
        AppendDraftJSON(out, node.items_[i], depth + 1);
        // A comma follows every item but the last, as JSON allows no trailing comma.
        if (i + 1 < node.items_.size()) out += ',';
        out += '\n';
      }
      AppendTabs(out, depth);
      out += ']';
      return;
    }
    case JsonNode::Type::kObject: {
      if (node.members_.empty()) {
        out += "{}";
        return;
      }
      // std::string compares as unsigned bytes: ascending byte order.
      std::vector<const JsonNode::Members::value_type*> sorted;
      sorted.reserve(node.members_.size());
      // Sorts pointers rather than members, which leaves the const node untouched and avoids
      // copying whole subtrees.
      for (const auto& member : node.members_) sorted.push_back(&member);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += "{\n";
      for (size_t i = 0; i < sorted.size(); ++i) {
        AppendTabs(out, depth + 1);
        json::AppendQuoted(out, sorted[i]->first);
        out += ": ";
        AppendDraftJSON(out, sorted[i]->second, depth + 1);
        if (i + 1 < sorted.size()) out += ',';
        out += '\n';
      }
      // The closing brace lines up with the line that opened the object, one level less than its
      // members.
      AppendTabs(out, depth);
      out += '}';
      return;
    }
  }
}

std::string WriteDraftJSON(const JsonNode& root) {
  std::string out;
  AppendDraftJSON(out, root, 0);
  out += '\n';
  return out;
}

}  // namespace pluvo::jianyingdraft::internal
