/*
 * Replaces credentials, URL secrets and media in text and JSON bodies. Plain text goes through
 * Redact, which replaces known secret values and then scans for credential patterns; SanitizeText
 * adds a URL pass over that result. A body is parsed by TreeBuilder into a bounded Node tree, and
 * BodyWalker writes the tree out again, redacting by member name and handing ordinary strings to
 * SanitizeText. A string that itself holds JSON takes the same route through parser and walker, on
 * the same counters. Parser and walker share one depth limit and must change together.
 */
#include "services/server/internal/service/agentdebug/redaction.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "packages/base/json_escape.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"

namespace pluvo::service::agentdebug {
namespace {

// The top value is at depth 0, so a value at depth 32 is still written and one at depth 33 is left
// out.
constexpr int kMaxDepth = 32;
constexpr int kMaxVisited = 20000;
constexpr size_t kMaxListElements = 2000;

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsCredentialChar(char c) {
  return IsWordChar(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
bool IsKeyChar(char c) { return IsWordChar(c) || c == '-'; }

// `word` must be lower case, since only the text is folded. `at` must not exceed text.size(), or
// the unsigned subtraction wraps to a huge length.
bool StartsWithFold(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (LowerASCII(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The end of "<word> <blanks> <credential>" starting at `at`, or npos.
size_t SchemeCredentialEnd(std::string_view text, size_t at, std::string_view word) {
  if (!StartsWithFold(text, at, word)) return std::string_view::npos;
  size_t i = at + word.size();
  const size_t blanks = i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == blanks) return std::string_view::npos;
  const size_t value = i;
  while (i < text.size() && IsCredentialChar(text[i])) ++i;
  return i == value ? std::string_view::npos : i;
}

// Whether the text before `at` is an authorisation header name and its separator, as in
// "Authorization: Basic …" or "proxy-authorization=basic …".
bool AfterAuthorizationWord(std::string_view text, size_t at) {
  // Steps back over at most four separators, enough for the quote, colon, blank and quote in
  // `"authorization": "Basic`. What stands before the header word is not checked, so
  // "proxy-authorization" matches too.
  size_t i = at;
  size_t separators = 0;
  while (i > 0 && separators < 4 &&
         (IsSpace(text[i - 1]) || text[i - 1] == ':' || text[i - 1] == '=' || text[i - 1] == '"' ||
          text[i - 1] == '\'')) {
    --i;
    ++separators;
  }
  for (std::string_view word :
       {std::string_view("authorization"), std::string_view("authorisation")}) {
    if (i >= word.size() && StartsWithFold(text, i - word.size(), word)) return true;
  }
  return false;
}

// The end of a secret API key word ("sk-" and at least 12 key characters) at `at`, or npos.
size_t SecretKeyEnd(std::string_view text, size_t at) {
  // A key has to start a word: in "ask-bbbb" the "s" follows a letter, so nothing is redacted.
  if (at > 0 && IsWordChar(text[at - 1])) return std::string_view::npos;
  if (!StartsWithFold(text, at, "sk-")) return std::string_view::npos;
  size_t i = at + 3;
  while (i < text.size() && IsKeyChar(text[i])) ++i;
  return i - (at + 3) >= 12 ? i : std::string_view::npos;
}

// Credentials in text become "[redacted]". Scanned by hand: a backtracking pattern over a
// long run of key characters would recurse once per byte.
std::string RedactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Each turn copies one byte or jumps past a whole credential, so i grows every time. The
  // matchers read the input and not `out`, so an earlier replacement cannot hide the header word
  // that "basic" depends on.
  while (i < text.size()) {
    const char c = LowerASCII(text[i]);
    size_t end = std::string_view::npos;
    if (c == 'b') {
      end = SchemeCredentialEnd(text, i, "bearer");
      // "Basic" is an ordinary word, so unlike "bearer" it counts only after a header name; "a
      // basic idea" stays as it is.
      if (end == std::string_view::npos && AfterAuthorizationWord(text, i)) {
        end = SchemeCredentialEnd(text, i, "basic");
      }
    } else if (c == 's') {
      end = SecretKeyEnd(text, i);
    }
    if (end != std::string_view::npos) {
      out += kRedacted;
      i = end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool IsURLStop(char c) { return IsSpace(c) || c == '<' || c == '>' || c == '"' || c == '\''; }

std::string CleanURL(std::string_view raw) {
  Result<URL> parsed = ParseURL(raw);
  // Text that does not parse is dropped whole, because there is no telling which part of it is a
  // password or a query.
  if (!parsed.ok()) return kURLOmitted;
  URL u = std::move(parsed).value();
  u.user.reset();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  return u.String();
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A JSON value as the sanitiser sees it: numbers keep their literal text, object members
// are kept sorted (the order of the walk and of the output), lists hold at most the
// elements that are shown, and a value nested deeper than anything shown is a stub.
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kList, kObject, kTooDeep } kind = kNull;
  std::string text;  // number literal, string value, "true" or "false"
  std::vector<Node> items;
  bool more_items = false;  // the list had more elements than are kept
  std::map<std::string, Node> members;
};

// Builds the Node tree from parser events. stack_ holds the open containers, so its size is the
// depth of the next value; a nullptr entry is a container being dropped, and its children are
// dropped with it. The pointers survive the growth of lists because a list gains elements only
// while it is the innermost open container, when no pointer to one of its elements is on the
// stack.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Values at depth `stub_depth` (the top is 0) become stubs; nothing below them is kept.
  explicit TreeBuilder(int stub_depth) : stub_depth_(stub_depth) {}

  Node Take() { return std::move(root_); }

  bool null() override { return Leaf(Node::kNull, ""); }
  bool boolean(bool v) override { return Leaf(Node::kBool, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    return Leaf(Node::kNumber, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Leaf(Node::kNumber, std::to_string(v));
  }
  // Integers too big for 64 bits arrive here as well, so 12345678901234567890123 keeps all its
  // digits through the literal where the double would lose them.
  bool number_float(number_float_t, const string_t& literal) override {
    return Leaf(Node::kNumber, literal);
  }
  bool string(string_t& v) override { return Leaf(Node::kString, std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::kObject); }
  bool key(string_t& k) override {
    // Held until the value's first event, when Slot uses it; keys of a nested object may overwrite
    // it after that.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::kList); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next value goes: nullptr when it is not kept.
  Node* Slot() {
    if (skipping_ > 0) return nullptr;
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root_;
    }
    Node* parent = stack_.back();
    if (parent == nullptr) return nullptr;
    // A repeated key starts again from an empty node, so the last value wins and nothing of the
    // earlier one remains.
    if (parent->kind == Node::kObject) return &(parent->members[key_] = Node{});
    // From the 2,001st element on no node is made and only the flag is set, so a longer list takes
    // no more memory.
    if (parent->items.size() >= kMaxListElements) {
      parent->more_items = true;
      return nullptr;
    }
    return &parent->items.emplace_back();
  }
  bool Leaf(Node::Kind kind, std::string text) {
    Node* slot = Slot();
    if (slot != nullptr) {
      slot->kind = static_cast<int>(stack_.size()) >= stub_depth_ ? Node::kTooDeep : kind;
      if (slot->kind != Node::kTooDeep) slot->text = std::move(text);
    }
    return true;
  }
  bool Open(Node::Kind kind) {
    // Inside a stub only the nesting is counted. A million brackets then cost one integer, not a
    // deep tree that recursion would have to walk and destroy.
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    Node* slot = Slot();
    if (slot != nullptr && static_cast<int>(stack_.size()) >= stub_depth_) {
      slot->kind = Node::kTooDeep;
      // The stub is not pushed on stack_; its own closing event brings this back to 0 without a
      // pop.
      skipping_ = 1;
      return true;
    }
    if (slot != nullptr) slot->kind = kind;
    // Pushed even when nullptr, so that the pop in Close always has its partner.
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  int stub_depth_;
  Node root_;
  bool have_root_ = false;
  std::vector<Node*> stack_;
  std::string key_;
  int skipping_ = 0;  // nesting inside a stub
};

// Parses one JSON text; a value at depth `stub_depth` and below becomes a stub.
bool ParseTree(std::string_view text, int stub_depth, Node* out) {
  TreeBuilder builder(stub_depth);
  // The last argument makes the parser strict: text after the first value is a failure, so
  // `{"a":1} tail` does not pass for JSON.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return false;
  *out = builder.Take();
  return true;
}

void AppendNode(std::string& out, const Node& node);

void AppendString(std::string& out, std::string_view text) {
  json::AppendQuoted(out, text, {.html = false});
}

// Writes a parsed value back as JSON (members sorted, numbers as written).
void AppendNode(std::string& out, const Node& node) {
  switch (node.kind) {
    case Node::kNull:
    case Node::kTooDeep:
      out += "null";
      return;
    case Node::kBool:
    case Node::kNumber:
      out += node.text;
      return;
    case Node::kString:
      AppendString(out, node.text);
      return;
    case Node::kList: {
      out.push_back('[');
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendNode(out, node.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Node::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : node.members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, name);
        out.push_back(':');
        AppendNode(out, value);
      }
      out.push_back('}');
      return;
    }
  }
}

// Writes a Node tree as sanitised JSON under limits on depth, values and bytes of text. The
// counters run for the life of the object, nested JSON strings included, so use one walker per
// body.
class BodyWalker {
 public:
  explicit BodyWalker(int64_t text_budget) : budget_(text_budget) {}

  bool shortened() const { return shortened_; }

  void Walk(const Node& node, std::string_view name, int depth, std::string& out) {
    ++visited_;
    // Tested before the limits and the kind: a sensitive member is replaced whole, even a list or
    // object, and spends no text budget.
    if (SensitiveMemberName(name)) {
      AppendString(out, kRedacted);
      return;
    }
    // A left-out value still gets a placeholder, which keeps the JSON well formed and list
    // positions unchanged. Once the text budget is spent, numbers, booleans and containers are
    // left out too, not just strings.
    if (depth > kMaxDepth || visited_ > kMaxVisited || budget_ <= 0 ||
        node.kind == Node::kTooDeep) {
      shortened_ = true;
      AppendString(out, kOmitted);
      return;
    }
    switch (node.kind) {
      case Node::kNull:
      case Node::kBool:
      case Node::kNumber:
      case Node::kTooDeep:
        AppendNode(out, node);
        return;
      case Node::kList: {
        out.push_back('[');
        for (size_t i = 0; i < node.items.size(); ++i) {
          if (i > 0) out.push_back(',');
          // Elements get an empty name, so strings in a list under "image_url" are not taken for
          // media by that name.
          Walk(node.items[i], "", depth + 1, out);
        }
        out.push_back(']');
        if (node.more_items) shortened_ = true;
        return;
      }
      case Node::kObject: {
        out.push_back('{');
        bool first = true;
        for (const auto& [member, value] : node.members) {
          if (!first) out.push_back(',');
          first = false;
          AppendString(out, member);
          out.push_back(':');
          Walk(value, member, depth + 1, out);
        }
        out.push_back('}');
        return;
      }
      case Node::kString:
        WalkString(node.text, name, depth, out);
        return;
    }
  }

 private:
  void WalkString(const std::string& text, std::string_view name, int depth, std::string& out) {
    const std::string_view trimmed = strings::TrimSpace(text);
    // Only text that opens like an object or list is tried as JSON. If it does not parse, it falls
    // through to the rules below.
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      // The inner top value is walked one level below the string. For a string at depth 3 the
      // stubs therefore start at 33 - 4 = 29 inside it, which is depth 33 overall.
      Node inner;
      // Everything at depth 33 and deeper below the top is left out anyway.
      if (ParseTree(trimmed, std::max(1, kMaxDepth + 1 - (depth + 1)), &inner)) {
        std::string encoded;
        // The inner result is JSON text and is then quoted once more, so the member stays a string
        // for its reader.
        Walk(inner, "", depth + 1, encoded);
        AppendString(out, encoded);
        return;
      }
    }
    // The length is in bytes. Media takes nothing from the text budget and does not mark the body
    // as shortened.
    if (strings::HasPrefix(text, "data:") || name == "base64" || name == "image_url") {
      out += "{\"characters\":" + std::to_string(text.size()) + ",\"omitted\":\"media\"}";
      return;
    }
    std::string_view kept = text;
    if (static_cast<int64_t>(kept.size()) > budget_) {
      kept = utf8::TruncateBytes(kept, static_cast<size_t>(budget_));
      shortened_ = true;
    }
    // Charged by the bytes before sanitising, so replacements do not change what later strings may
    // use.
    budget_ -= static_cast<int64_t>(kept.size());
    AppendString(out, SanitizeText(kept));
  }

  int64_t budget_;
  int visited_ = 0;
  bool shortened_ = false;
};

SanitizedBody Placeholder(const char* text) {
  std::string out;
  AppendString(out, text);
  return {std::move(out), true};
}

}  // namespace

std::vector<std::string> Secrets(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // Splits at the first '=', so "API_KEY=ab==" gives the value "ab==".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = strings::ToUpperASCII(entry.substr(0, eq));
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "KEY", "AUTH"}) {
      if (Contains(name, word)) {
        out.push_back(entry.substr(eq + 1));
        // Without the break, "AUTH_TOKEN" would match two words and add its value twice.
        break;
      }
    }
  }
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // Replacing very short values such as "1" or "true" would blot out ordinary text.
    if (secret.size() < 6) continue;
    out = strings::ReplaceAll(out, secret, kRedacted);
  }
  // With the secret "abcdef", "Bearer abcdef" is by now "Bearer [redacted]" and stays so, as '['
  // is not a credential character.
  return RedactCredentials(out);
}

std::string SanitizeText(std::string_view text) {
  const std::string redacted = Redact(text, {});
  std::string out;
  out.reserve(redacted.size());
  size_t i = 0;
  while (i < redacted.size()) {
    const size_t found = redacted.find("http", i);
    if (found == std::string::npos) break;
    size_t scheme_end = std::string::npos;
    if (redacted.compare(found, 7, "http://") == 0) scheme_end = found + 7;
    if (redacted.compare(found, 8, "https://") == 0) scheme_end = found + 8;
    size_t end = scheme_end;
    while (end != std::string::npos && end < redacted.size() && !IsURLStop(redacted[end])) ++end;
    // A bare "http", or a scheme with nothing behind it, is copied as text. Moving past the four
    // letters keeps the search from finding them again.
    if (scheme_end == std::string::npos || end == scheme_end) {
      out.append(redacted, i, found + 4 - i);
      i = found + 4;
      continue;
    }
    out.append(redacted, i, found - i);
    out += CleanURL(std::string_view(redacted).substr(found, end - found));
    i = end;
  }
  out.append(redacted, i, std::string::npos);
  return out;
}

bool SensitiveMemberName(std::string_view name) {
  const std::string lower = strings::ToLowerASCII(name);
  for (std::string_view word : {"authorization", "cookie", "password", "secret", "signature"}) {
    if (Contains(lower, word)) return true;
  }
  if (strings::HasPrefix(lower, "encrypted") || lower == "headers") return true;
  // ^api.?key$, ^access.?token$, ^refresh.?token$
  for (auto [head, tail] : {std::pair<std::string_view, std::string_view>{"api", "key"},
                            {"access", "token"},
                            {"refresh", "token"}}) {
    // At most one character may stand between the parts: "api.key" gives 7 - 3 - 3 = 1 and
    // matches. For a name shorter than both parts the unsigned difference wraps to a huge value
    // and fails the test.
    if (strings::HasPrefix(lower, head) && strings::HasSuffix(lower, tail) &&
        lower.size() - head.size() - tail.size() <= 1 &&
        lower.size() >= head.size() + tail.size()) {
      return true;
    }
  }
  // Names of keys and tokens in any spelling: "x-api-key", "id_token", "OPENAI_API_KEY".
  std::string squashed;
  for (char c : lower) {
    if (c != '-' && c != '_') squashed.push_back(c);
  }
  // "inputTokens" ends in "tokens" and so stays visible.
  if (strings::HasSuffix(squashed, "token")) return true;
  for (std::string_view word : {"apikey", "privatekey", "credential", "clientsecret"}) {
    if (Contains(squashed, word)) return true;
  }
  return false;
}

SanitizedBody SanitizeBody(std::string_view json, std::string_view member_name, size_t limit) {
  if (json.size() > kMaxSanitizedInput) return Placeholder(kBodyTooLarge);
  Node root;
  if (!ParseTree(json, kMaxDepth + 1, &root)) return Placeholder(kInvalidBody);
  // An eighth of the limit goes to text: 2,097,152 gives 262,144 bytes.
  BodyWalker walker(static_cast<int64_t>(limit / 8));
  std::string out;
  walker.Walk(root, member_name, 0, out);
  // The budget counts string values only, so names, numbers, escapes and placeholders can still
  // push the output past the limit. The body is then dropped whole, because cut JSON text would no
  // longer parse.
  if (out.size() > limit) return Placeholder(kBodyTooLarge);
  return {std::move(out), walker.shortened()};
}

}  // namespace pluvo::service::agentdebug
