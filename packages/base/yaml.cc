/*
 * Turns YAML text into a tree of Nodes, under stricter rules than yaml-cpp itself has, and decodes
 * that tree into typed values or JSON. The text first passes size and UTF-8 checks; RunYAMLParser
 * then feeds yaml-cpp's events to a handler. TreeBuilder builds nodes and enforces the rules,
 * while SyntaxScanner looks only at document count and nesting. A handler gives up by throwing
 * ReaderFailure, which RunYAMLParser turns back into an Error. Scalars keep their source text
 * beside the resolved kind, and the decoders and ToJSON rely on both.
 */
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

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/utf8.h"

namespace pluvo::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kNoAnchors = "anchors and aliases are not supported";
constexpr std::string_view kScalarKeys = "mapping keys must be scalars";

// Thrown by the event handler to abandon parsing; caught in Parse and never leaves
// this file.
struct ReaderFailure {
  Error error;
};

// yaml-cpp counts lines and columns from zero; people count from one. That leaves 0 free to mean
// "no position", which LineText uses to drop the line number.
int LineOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }
int ColumnOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.column + 1; }

std::string LineText(int line, std::string_view message) {
  if (line > 0) return Sprintf("yaml: line %d: %s", line, message);
  return Sprintf("yaml: %s", message);
}

[[noreturn]] void Fail(int line, std::string message) {
  throw ReaderFailure{Error(LineText(line, message))};
}

// Like Fail, but attaches a Refusal payload, so callers can tell a broken rule of this reader from
// a plain syntax fault without reading the message.
[[noreturn]] void Refuse(int line, std::string_view message, RefusalKind kind,
                         std::string key = "") {
  throw ReaderFailure{WithPayload(LineText(line, message), Refusal{kind, std::move(key)})};
}

bool AllOf(std::string_view text, bool (*pred)(char)) {
  // Empty text fails, so a lone sign is not taken for an integer.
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
  // The size test sends a bare "0x" to the decimal branch, where the 'x' rejects it. A leading
  // zero alone does not mean octal: "010" is decimal 10, "0o10" is 8. No sign is accepted before a
  // base prefix.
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
  // The negative side reaches one further: 2^63 is allowed with a minus sign, but only 2^63 - 1
  // without.
  uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (!fits || magnitude > limit) {
    // An integer too large for int64_t is still an integer. Returning true keeps ResolvePlain from
    // trying it as a float; int_value is left unset, so readers must test int_overflow first.
    node->int_overflow = true;
    return true;
  }
  // Negating while still unsigned avoids signed overflow for the most negative value, whose
  // magnitude 2^63 has no positive int64_t counterpart.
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
  // Compares the whole text, not the body without its sign, so "-.nan" is no float and a plain one
  // ends up a string.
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
  // Rejects a lone "." while still allowing "1." and ".5".
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    // An exponent marker needs digits: "1e5" is a float, "1e" is not.
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  double value = 0;
  // The scan above fixes the accepted grammar, and from_chars only converts. It gets the body
  // because it does not accept a leading plus sign; the minus is applied at the end.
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

// The order matters. Empty text has to become null before anything else, and integers come before
// floats because the float grammar also matches "12".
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
  // rfind from position 0 is a prefix test: it looks for a match at the start only, without
  // searching the rest of the tag.
  if (tag.rfind(kCoreTagPrefix, 0) != 0) {
    Refuse(node->line, Sprintf("unsupported tag %s", tag), RefusalKind::kScalarTag);
  }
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
    // Works on a copy, because ResolveInt changes the kind even when the value overflows. With it
    // "!!float 0x10" becomes 16.0, while a decimal integer beyond int64_t goes on to ResolveFloat
    // and is read there.
    Node probe = *node;
    if (ResolveInt(node->text, &probe) && !probe.int_overflow) {
      node->kind = NodeKind::kFloat;
      node->float_value = static_cast<double>(probe.int_value);
    } else {
      ok = ResolveFloat(node->text, node);
    }
  } else {
    Refuse(node->line, Sprintf("unsupported tag !!%s", name), RefusalKind::kScalarTag);
  }
  if (!ok) {
    // Reached only for bool, int and float, when the text does not have the form its tag demands.
    // This is an ordinary error without a Refusal payload.
    Fail(node->line, Sprintf("cannot decode !!str `%s` as a !!%s", node->text, name));
  }
}

void CheckCollectionTag(const std::string& tag, std::string_view expected, int line) {
  // yaml-cpp reports "?" for a node without a tag and "!" for the non-specific tag; neither asks
  // for a particular type.
  if (tag == "?" || tag == "!" || tag.empty()) return;
  if (tag == std::string(kCoreTagPrefix) + std::string(expected)) return;
  Refuse(line, Sprintf("unsupported tag %s", tag), RefusalKind::kCollectionTag);
}

// Builds the tree from the parser's events, enforcing the reader's rules as it goes.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(const Limits& limits) : limits_(limits) {}

  bool has_root() const { return has_root_; }
  Node TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The parser starts a further document through the same handler, so the count must live as
    // long as the handler does.
    if (documents_++ > 0) {
      Refuse(LineOf(mark), "expected a single document", RefusalKind::kExtraDocument);
    }
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // NewNode counts the node and refuses an anchor, so an omitted value such as the one in "key:"
    // uses up the node budget like any other.
    Node node = NewNode(mark, anchor);
    node.kind = NodeKind::kNull;
    Place(std::move(node), /*plain=*/true);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    Refuse(LineOf(mark), kNoAnchors, RefusalKind::kAnchorOrAlias);
  }

  void OnAnchor(const YAML::Mark& mark, const std::string&) override {
    Refuse(LineOf(mark), kNoAnchors, RefusalKind::kAnchorOrAlias);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node node = NewNode(mark, anchor);
    // Escapes in quoted scalars can still spell bytes that are no UTF-8.
    if (!utf8::Valid(value)) Fail(node.line, "invalid UTF-8 in scalar");
    node.text = value;
    // yaml-cpp passes "?" for an untagged plain scalar and "!" for a quoted one. That is what
    // keeps a quoted "true" a string while a plain true becomes a bool.
    bool plain = tag == "?";
    node.plain = plain;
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
  // One open collection. In a mapping the events alternate between key and value, so the frame
  // holds the key fields until the value is finished; expect_value says which of the two comes
  // next.
  struct Frame {
    Node node;
    bool expect_value = false;  // mappings: a key has been read
    std::string key;
    NodeKind key_kind = NodeKind::kString;
    bool key_plain = false;
    int key_line = 0;
    std::unordered_map<std::string, int> key_lines;  // mappings: first line of each key
  };

  Node NewNode(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      Refuse(LineOf(mark), kNoAnchors, RefusalKind::kAnchorOrAlias);
    }
    // Counts keys, values and collections alike, before the node is built. With max_nodes at 3,
    // the document "a: 1" fits exactly: one mapping, one key, one value.
    if (++nodes_ > limits_.max_nodes) {
      Refuse(0, Sprintf("document has more than %d nodes", limits_.max_nodes),
             RefusalKind::kTooManyNodes);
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
    // Refuses a collection used as a key when it opens, before its contents are read. It has to
    // run before the push, which would make the new frame the top one.
    if (ExpectingKey()) Refuse(node.line, kScalarKeys, RefusalKind::kNonScalarKey);
    CheckCollectionTag(tag, kind == NodeKind::kMapping ? "map" : "seq", node.line);
    // The size is taken before the push, so exactly max_depth levels may be open at once.
    // SyntaxScanner::Open raises its count first and compares with ">", which gives the same
    // limit.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      Refuse(node.line, Sprintf("document nests deeper than %d levels", limits_.max_depth),
             RefusalKind::kTooDeep);
    }
    node.kind = kind;
    stack_.push_back(Frame{std::move(node)});
  }

  void CloseCollection() {
    // The node is moved out and its frame popped before Place runs, so that Place sees the parent
    // as the top of the stack, or an empty stack for the root.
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
    // This reference stays valid because nothing below pushes onto or pops from stack_.
    Frame& top = stack_.back();
    if (top.node.kind == NodeKind::kSequence) {
      top.node.items.push_back(std::move(node));
      return;
    }
    if (!top.expect_value) {
      AcceptKey(top, node, plain);
      return;
    }
    // Adds the entry only once its value is complete. Entries therefore keep the order of the
    // document, which ToJSON preserves.
    top.node.entries.push_back(
        MapEntry{std::move(top.key), top.key_kind, top.key_plain, top.key_line, std::move(node)});
    top.key.clear();
    top.expect_value = false;
  }

  void AcceptKey(Frame& top, const Node& key, bool plain) {
    if (!key.IsScalar()) Refuse(key.line, kScalarKeys, RefusalKind::kNonScalarKey);
    // A plain "<<" asks for a merge, which would hide where a value came from.
    if (plain && key.text == "<<") {
      Refuse(key.line, "merge keys are not supported", RefusalKind::kMergeKey);
    }
    // Null keys all become the empty string, so "~", "null" and an empty quoted key collide as
    // duplicates. Other keys are compared by their text: 1 and "1" collide, 1 and 0x1 do not.
    std::string text = key.kind == NodeKind::kNull ? "" : key.text;
    // emplace leaves an existing entry alone, so on a duplicate it->second still holds the line of
    // the first definition for the message.
    auto [it, inserted] = top.key_lines.emplace(text, key.line);
    if (!inserted) {
      Refuse(key.line,
             Sprintf("mapping key %q already defined at line %d", ClipForMessage(text), it->second),
             RefusalKind::kDuplicateKey, text);
    }
    top.key_kind = key.kind;
    top.key_plain = plain;
    top.key = std::move(text);
    top.key_line = key.line;
    top.expect_value = true;
  }

  // Held by reference, so the Limits object must outlive the builder.
  const Limits& limits_;
  std::vector<Frame> stack_;
  Node root_;
  bool has_root_ = false;
  size_t nodes_ = 0;
  int documents_ = 0;
};

// Follows the parser's events for structure alone: documents and nesting.
class SyntaxScanner : public YAML::EventHandler {
 public:
  explicit SyntaxScanner(const Limits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0) {
      Refuse(LineOf(mark), "expected a single document", RefusalKind::kExtraDocument);
    }
  }
  void OnDocumentEnd() override {}
  // Scalars, aliases and anchors pass unexamined, and tags are ignored. Text accepted here can
  // still be refused by ParseDocument, for an alias or a duplicate key for instance. Scalars do
  // not count towards max_nodes either.
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAnchor(const YAML::Mark&, const std::string&) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void Open(const YAML::Mark& mark) {
    // Every end event lowers the depth again, so siblings do not add up; only collections open at
    // the same time count.
    if (++depth_ > limits_.max_depth) {
      Refuse(LineOf(mark), Sprintf("document nests deeper than %d levels", limits_.max_depth),
             RefusalKind::kTooDeep);
    }
  }

  const Limits& limits_;
  int depth_ = 0;
  int documents_ = 0;
};

// Runs the parser over text with handler; a fault found once the first document ended
// belongs to what follows it.
Error RunYAMLParser(std::string_view text, YAML::EventHandler& handler) {
  std::istringstream input{std::string(text)};
  bool first_done = false;
  // Labels a parser fault by its position. Once the first document has been read in full, a syntax
  // error means extra content follows it, so the message carries the kExtraDocument refusal.
  auto after_first = [&](std::string message) -> Error {
    if (!first_done) return Error(std::move(message));
    return WithPayload(std::move(message), Refusal{RefusalKind::kExtraDocument, ""});
  };
  try {
    YAML::Parser parser(input);
    if (parser.HandleNextDocument(handler)) {
      // Set only after a whole document was handled; a fault inside the first one stays a plain
      // error.
      first_done = true;
      // A second document would be silently ignored otherwise; refuse it instead.
      while (parser.HandleNextDocument(handler)) {
      }
    }
  } catch (const ReaderFailure& failure) {
    return failure.error;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return after_first(Sprintf("yaml: %s", e.msg));
    return after_first(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return after_first(Sprintf("yaml: %s", e.what()));
  }
  return Error();
}

Error CheckInputBounds(std::string_view text, const Limits& limits) {
  // The size is checked first, so an oversized text is refused without being scanned.
  if (text.size() > limits.max_bytes) {
    return WithPayload(Sprintf("yaml: document is larger than %d bytes", limits.max_bytes),
                       Refusal{RefusalKind::kTooLarge, ""});
  }
  // Text outside UTF-8 would later break every JSON writer the values reach.
  if (!utf8::Valid(text)) {
    return WithPayload("yaml: invalid UTF-8 in document", Refusal{RefusalKind::kInvalidUTF8, ""});
  }
  return Error();
}

std::string ShortValue(const Node& node) {
  if (node.text.size() <= 10) return node.text;
  // Seven bytes plus the three dots keep the result within ten bytes, and TruncateBytes avoids
  // cutting a character in half.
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

// A linear search by key text, whatever kind the key was resolved to. The pointer refers into this
// node's entries, so it must not be kept past the node or a change to them. Nodes without entries
// give nullptr.
const Node* Node::Find(std::string_view key) const {
  for (const MapEntry& entry : entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

Result<std::optional<Node>> ParseDocument(std::string_view text, const Limits& limits) {
  PLUVO_TRY(CheckInputBounds(text, limits));
  TreeBuilder builder(limits);
  PLUVO_TRY(RunYAMLParser(text, builder));
  // Text without any document, such as an empty one, is a success with no value rather than an
  // error.
  if (!builder.has_root()) return std::optional<Node>();
  // Moves the root out of the builder, which is finished at this point.
  return std::optional<Node>(builder.TakeRoot());
}

Error ScanDocumentSyntax(std::string_view text, const Limits& limits) {
  PLUVO_TRY(CheckInputBounds(text, limits));
  SyntaxScanner scanner(limits);
  return RunYAMLParser(text, scanner);
}

Result<Node> Parse(std::string_view text, const Limits& limits) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<Node> root, ParseDocument(text, limits));
  // Here the absence of a document becomes a default Node. Callers who need to tell the two apart
  // use ParseDocument.
  if (!root) return Node{};
  return std::move(*root);
}

namespace {

// Digits of a timestamp field: at least min, at most max, read into *value.
bool TimestampDigits(std::string_view text, size_t* pos, size_t min, size_t max, int* value) {
  size_t start = *pos;
  int v = 0;
  // Stops at max digits even if more follow; a surplus digit then fails the caller's next check.
  // At most nine digits are ever asked for, so the value fits in an int. *pos moves even on
  // failure, which is harmless as callers give up at once.
  while (*pos < text.size() && *pos - start < max && IsDigit(text[*pos])) {
    v = v * 10 + (text[*pos] - '0');
    ++*pos;
  }
  *value = v;
  return *pos - start >= min;
}

bool TimestampLiteral(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

bool LooksLikeTimestamp(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!TimestampDigits(text, &pos, 4, 4, &year) || !TimestampLiteral(text, &pos, '-') ||
      !TimestampDigits(text, &pos, 1, 2, &month) || !TimestampLiteral(text, &pos, '-') ||
      !TimestampDigits(text, &pos, 1, 2, &day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // A date alone is enough: "2024-1-2" passes, since month and day may have one digit.
  if (pos == text.size()) return true;
  // There is a character to read, because the line above returned when the text was used up.
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!TimestampDigits(text, &pos, 1, 2, &hour) || !TimestampLiteral(text, &pos, ':') ||
      !TimestampDigits(text, &pos, 1, 2, &minute) || !TimestampLiteral(text, &pos, ':') ||
      !TimestampDigits(text, &pos, 1, 2, &second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (pos < text.size() && text[pos] == '.') {
    int ignored = 0;
    ++pos;
    // One to nine digits are allowed. A tenth stays at pos and fails the zone checks below.
    if (!TimestampDigits(text, &pos, 1, 9, &ignored)) return false;
  }
  if (pos == text.size()) return true;
  // A zone only after a "T": the blank-separated form has none.
  if (separator == ' ') return false;
  if (text[pos] == 'Z') return pos + 1 == text.size();
  if (text[pos] != '+' && text[pos] != '-') return false;
  ++pos;
  int zone_hour = 0, zone_minute = 0;
  // The offset needs two digits on each side of the colon and nothing after it: "+01:30" passes,
  // "+1:30" and "+0130" do not.
  return TimestampDigits(text, &pos, 2, 2, &zone_hour) && TimestampLiteral(text, &pos, ':') &&
         TimestampDigits(text, &pos, 2, 2, &zone_minute) && pos == text.size() && zone_hour <= 23 &&
         zone_minute <= 59;
}

Error TypeError(const Node& node, std::string_view type_name) {
  std::string value;
  // Only scalars are quoted in the message; a collection is described by its tag alone.
  if (node.IsScalar()) value = Sprintf(" `%s`", ShortValue(node));
  return Errorf("yaml: line %d: cannot unmarshal %s%s into %s", node.line, node.Tag(), value,
                type_name);
}

Result<std::string> DecodeString(const Node& node) {
  if (!node.IsScalar()) return TypeError(node, "string");
  if (node.kind == NodeKind::kNull) return std::string();
  // Any scalar will do, and the source text is returned rather than the resolved value: 0x10 gives
  // "0x10" and true gives "true".
  return node.text;
}

Result<int64_t> DecodeInt(const Node& node, std::string_view type_name, int64_t min, int64_t max) {
  // Both bounds are inclusive. The overflow flag is tested before int_value, which holds no usable
  // number when it is set. A float such as 1.0 is refused, because its kind differs.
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
  // A key with its value left out counts as an empty list. A null item inside a list becomes an
  // empty string through DecodeString.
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
  // Null passes as a mapping without entries, so that an empty section is accepted.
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
      // The rest of this case handles integers beyond int64_t by reading the source text again,
      // from the most exact form to the least.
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
      // Values from 2^63 up to 2^64 - 1 still fit unsigned and stay exact, such as
      // 18446744073709551615.
      if (!negative && ec == std::errc() && ptr == text.data() + text.size()) return value;
      // Uses node.text because the sign has been removed from the local view. The result is the
      // nearest double: 99999999999999999999 becomes 1e20.
      if (base == 10) return std::strtod(node.text.c_str(), nullptr);
      double magnitude = 0;
      for (char c : text) {
        // Setting bit 0x20 lowers a letter's case, so 'F' and 'f' both give 5 + 10 = 15. Large hex
        // and octal values are summed in a double and may lose low digits.
        int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        magnitude = magnitude * base + digit;
      }
      return negative ? -magnitude : magnitude;
    }
    case NodeKind::kFloat:
      // nlohmann's JSON has no form for infinity or NaN and writes them as null when dumped.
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
      // Keys turn into their text, and a null key into the empty string. AcceptKey has already
      // refused duplicates in parsed trees, so no entry overwrites another there.
      for (const MapEntry& entry : node.entries) object[entry.key] = ToJSON(entry.value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace pluvo::yaml
