#include "packages/base/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "packages/base/format.h"
#include "packages/base/utf8.h"

namespace pluvo::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Thrown by the event handler to abandon parsing; caught in Parse and never leaves
// this file.
struct ReaderFailure {
  Error error;
};

int LineOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }
int ColumnOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.column + 1; }

[[noreturn]] void Fail(int line, std::string message) {
  if (line > 0) throw ReaderFailure{Errorf("yaml: line %d: %s", line, message)};
  throw ReaderFailure{Errorf("yaml: %s", message)};
}

bool AllOf(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads a core-schema integer into node; false when the text is not one.
bool ResolveInt(std::string_view text, Node* node) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    digits = text.substr(2);
    if (!AllOf(digits, base == 16 ? IsHexDigit : IsOctal)) return false;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits = digits.substr(1);
    }
    if (!AllOf(digits, IsDigit)) return false;
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  node->kind = NodeKind::kInt;
  bool fits = ec == std::errc() && ptr == digits.data() + digits.size();
  uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (!fits || magnitude > limit) {
    node->int_overflow = true;
    return true;
  }
  node->int_value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ResolveFloat(std::string_view text, Node* node) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    node->kind = NodeKind::kFloat;
    node->float_value = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    node->kind = NodeKind::kFloat;
    node->float_value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; a huge literal means infinity and a
    // tiny one zero, as an ordinary float reader would give.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  node->kind = NodeKind::kFloat;
  node->float_value = negative ? -value : value;
  return true;
}

bool ResolveBool(std::string_view text, Node* node) {
  if (text == "true" || text == "True" || text == "TRUE") {
    node->bool_value = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    node->bool_value = false;
  } else {
    return false;
  }
  node->kind = NodeKind::kBool;
  return true;
}

bool IsNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

void ResolvePlain(Node* node) {
  if (IsNullText(node->text)) {
    node->kind = NodeKind::kNull;
    return;
  }
  if (ResolveBool(node->text, node) || ResolveInt(node->text, node) ||
      ResolveFloat(node->text, node)) {
    return;
  }
  node->kind = NodeKind::kString;
}

// Applies an explicit core tag, or refuses any other tag.
void ResolveTagged(const std::string& tag, Node* node) {
  if (tag.rfind(kCoreTagPrefix, 0) != 0) Fail(node->line, Sprintf("unsupported tag %s", tag));
  std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
  bool ok = true;
  if (name == "str") {
    node->kind = NodeKind::kString;
  } else if (name == "null") {
    node->kind = NodeKind::kNull;
  } else if (name == "bool") {
    ok = ResolveBool(node->text, node);
  } else if (name == "int") {
    ok = ResolveInt(node->text, node);
  } else if (name == "float") {
    Node probe = *node;
    if (ResolveInt(node->text, &probe) && !probe.int_overflow) {
      node->kind = NodeKind::kFloat;
      node->float_value = static_cast<double>(probe.int_value);
    } else {
      ok = ResolveFloat(node->text, node);
    }
  } else {
    Fail(node->line, Sprintf("unsupported tag !!%s", name));
  }
  if (!ok) {
    Fail(node->line, Sprintf("cannot decode !!str `%s` as a !!%s", node->text, name));
  }
}

void CheckCollectionTag(const std::string& tag, std::string_view expected, int line) {
  if (tag == "?" || tag == "!" || tag.empty()) return;
  if (tag == std::string(kCoreTagPrefix) + std::string(expected)) return;
  Fail(line, Sprintf("unsupported tag %s", tag));
}

// Builds the tree from the parser's events, enforcing the reader's rules as it goes.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(const Limits& limits) : limits_(limits) {}

  bool has_root() const { return has_root_; }
  Node TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0) Fail(LineOf(mark), "expected a single document");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node node = NewNode(mark, anchor);
    node.kind = NodeKind::kNull;
    Place(std::move(node), /*plain=*/true);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    Fail(LineOf(mark), "anchors and aliases are not supported");
  }

  void OnAnchor(const YAML::Mark& mark, const std::string&) override {
    Fail(LineOf(mark), "anchors and aliases are not supported");
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node node = NewNode(mark, anchor);
    // Escapes in quoted scalars can still spell bytes that are no UTF-8.
    if (!utf8::Valid(value)) Fail(node.line, "invalid UTF-8 in scalar");
    node.text = value;
    bool plain = tag == "?";
    if (plain) {
      ResolvePlain(&node);
    } else if (tag == "!" || tag.empty()) {
      node.kind = NodeKind::kString;
    } else {
      ResolveTagged(tag, &node);
    }
    Place(std::move(node), plain);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    OpenCollection(mark, tag, anchor, NodeKind::kSequence);
  }
  void OnSequenceEnd() override { CloseCollection(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    OpenCollection(mark, tag, anchor, NodeKind::kMapping);
  }
  void OnMapEnd() override { CloseCollection(); }

 private:
  struct Frame {
    Node node;
    bool expect_value = false;  // mappings: a key has been read
    std::string key;
    int key_line = 0;
    std::unordered_map<std::string, int> key_lines;  // mappings: first line of each key
  };

  Node NewNode(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) Fail(LineOf(mark), "anchors and aliases are not supported");
    if (++nodes_ > limits_.max_nodes) {
      Fail(0, Sprintf("document has more than %d nodes", limits_.max_nodes));
    }
    Node node;
    node.line = LineOf(mark);
    node.column = ColumnOf(mark);
    return node;
  }

  bool ExpectingKey() const {
    return !stack_.empty() && stack_.back().node.kind == NodeKind::kMapping &&
           !stack_.back().expect_value;
  }

  void OpenCollection(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                      NodeKind kind) {
    Node node = NewNode(mark, anchor);
    if (ExpectingKey()) Fail(node.line, "mapping keys must be scalars");
    CheckCollectionTag(tag, kind == NodeKind::kMapping ? "map" : "seq", node.line);
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      Fail(node.line, Sprintf("document nests deeper than %d levels", limits_.max_depth));
    }
    node.kind = kind;
    stack_.push_back(Frame{std::move(node)});
  }

  void CloseCollection() {
    Node node = std::move(stack_.back().node);
    stack_.pop_back();
    Place(std::move(node), /*plain=*/false);
  }

  // Puts a finished node where the document's structure says it belongs.
  void Place(Node node, bool plain) {
    if (stack_.empty()) {
      root_ = std::move(node);
      has_root_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == NodeKind::kSequence) {
      top.node.items.push_back(std::move(node));
      return;
    }
    if (!top.expect_value) {
      AcceptKey(top, node, plain);
      return;
    }
    top.node.entries.push_back(MapEntry{std::move(top.key), top.key_line, std::move(node)});
    top.key.clear();
    top.expect_value = false;
  }

  void AcceptKey(Frame& top, const Node& key, bool plain) {
    if (!key.IsScalar()) Fail(key.line, "mapping keys must be scalars");
    // A plain "<<" asks for a merge, which would hide where a value came from.
    if (plain && key.text == "<<") Fail(key.line, "merge keys are not supported");
    std::string text = key.kind == NodeKind::kNull ? "" : key.text;
    auto [it, inserted] = top.key_lines.emplace(text, key.line);
    if (!inserted) {
      Fail(key.line, Sprintf("mapping key %q already defined at line %d", text, it->second));
    }
    top.key = std::move(text);
    top.key_line = key.line;
    top.expect_value = true;
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  Node root_;
  bool has_root_ = false;
  size_t nodes_ = 0;
  int documents_ = 0;
};

std::string ShortValue(const Node& node) {
  if (node.text.size() <= 10) return node.text;
  return std::string(utf8::TruncateBytes(node.text, 7)) + "...";
}

}  // namespace

std::string_view Node::Tag() const {
  switch (kind) {
    case NodeKind::kNull:
      return "!!null";
    case NodeKind::kBool:
      return "!!bool";
    case NodeKind::kInt:
      return "!!int";
    case NodeKind::kFloat:
      return "!!float";
    case NodeKind::kString:
      return "!!str";
    case NodeKind::kSequence:
      return "!!seq";
    case NodeKind::kMapping:
      return "!!map";
  }
  return "!!str";
}

const Node* Node::Find(std::string_view key) const {
  for (const MapEntry& entry : entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

Result<Node> Parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return Errorf("yaml: document is larger than %d bytes", limits.max_bytes);
  }
  // Text outside UTF-8 would later break every JSON writer the values reach.
  if (!utf8::Valid(text)) return Error("yaml: invalid UTF-8 in document");
  std::istringstream input{std::string(text)};
  TreeBuilder builder(limits);
  try {
    YAML::Parser parser(input);
    if (parser.HandleNextDocument(builder)) {
      // A second document would be silently ignored otherwise; refuse it instead.
      while (parser.HandleNextDocument(builder)) {
      }
    }
  } catch (const ReaderFailure& failure) {
    return failure.error;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Errorf("yaml: %s", e.msg);
    return Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  if (!builder.has_root()) return Node{};
  return builder.TakeRoot();
}

Error TypeError(const Node& node, std::string_view type_name) {
  std::string value;
  if (node.IsScalar()) value = Sprintf(" `%s`", ShortValue(node));
  return Errorf("yaml: line %d: cannot unmarshal %s%s into %s", node.line, node.Tag(), value,
                type_name);
}

Result<std::string> DecodeString(const Node& node) {
  if (!node.IsScalar()) return TypeError(node, "string");
  if (node.kind == NodeKind::kNull) return std::string();
  return node.text;
}

Result<int64_t> DecodeInt(const Node& node, std::string_view type_name, int64_t min, int64_t max) {
  if (node.kind != NodeKind::kInt || node.int_overflow || node.int_value < min ||
      node.int_value > max) {
    return TypeError(node, type_name);
  }
  return node.int_value;
}

Result<bool> DecodeBool(const Node& node) {
  if (node.kind != NodeKind::kBool) return TypeError(node, "bool");
  return node.bool_value;
}

Result<std::vector<std::string>> DecodeStringList(const Node& node) {
  if (node.kind == NodeKind::kNull) return std::vector<std::string>{};
  if (node.kind != NodeKind::kSequence) return TypeError(node, "list of strings");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    PLUVO_ASSIGN_OR_RETURN(std::string text, DecodeString(item));
    out.push_back(std::move(text));
  }
  return out;
}

Error ExpectMapping(const Node& node, std::string_view type_name) {
  if (node.kind == NodeKind::kMapping || node.kind == NodeKind::kNull) return {};
  return TypeError(node, type_name);
}

nlohmann::ordered_json ToJSON(const Node& node) {
  switch (node.kind) {
    case NodeKind::kNull:
      return nullptr;
    case NodeKind::kBool:
      return node.bool_value;
    case NodeKind::kInt: {
      if (!node.int_overflow) return node.int_value;
      std::string_view text = node.text;
      bool negative = !text.empty() && text[0] == '-';
      if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
      int base = 10;
      if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
        base = text[1] == 'x' ? 16 : 8;
        text.remove_prefix(2);
      }
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
      if (!negative && ec == std::errc() && ptr == text.data() + text.size()) return value;
      if (base == 10) return std::strtod(node.text.c_str(), nullptr);
      double magnitude = 0;
      for (char c : text) {
        int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        magnitude = magnitude * base + digit;
      }
      return negative ? -magnitude : magnitude;
    }
    case NodeKind::kFloat:
      return node.float_value;
    case NodeKind::kString:
      return node.text;
    case NodeKind::kSequence: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const Node& item : node.items) array.push_back(ToJSON(item));
      return array;
    }
    case NodeKind::kMapping: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const MapEntry& entry : node.entries) object[entry.key] = ToJSON(entry.value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace pluvo::yaml
