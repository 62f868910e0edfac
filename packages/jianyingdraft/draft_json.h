// The JSON of the two draft files: a small tree and the one layout the editor's files use,
// keys in ascending byte order, one tab per level, "key": value members, [] and {} when
// empty, decimals such as 1.0 written as given, and a final newline. Strings are escaped
// as every JSON text of the server is (< > & U+2028 U+2029 as \u escapes).
//
//   using internal::JsonNode;
//   JsonNode doc = JsonNode::Object({{"b", JsonNode::Decimal("1.0")}, {"a", JsonNode::Array()}});
//   std::string text = internal::WriteDraftJSON(doc);  // "{\n\t\"a\": [],\n\t\"b\": 1.0\n}\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::jianyingdraft::internal {

class JsonNode {
 public:
  using Members = std::vector<std::pair<std::string, JsonNode>>;

  JsonNode() = default;  // null
  static JsonNode Null() { return JsonNode(); }
  static JsonNode Bool(bool v);
  static JsonNode Int(int64_t v);
  // A number written exactly as the literal given ("1.0", "0.0").
  static JsonNode Decimal(std::string literal);
  static JsonNode String(std::string v);
  static JsonNode Array(std::vector<JsonNode> items = {});
  static JsonNode Object(Members members = {});

  // Members of an object are replaced by key or appended.
  void Set(std::string key, JsonNode value);

 private:
  friend void AppendDraftJSON(std::string& out, const JsonNode& node, int depth);
  enum class Type { kNull, kBool, kInt, kDecimal, kString, kArray, kObject };

  Type type_ = Type::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  std::string text_;  // decimal literal or string value
  std::vector<JsonNode> items_;
  Members members_;
};

// The file text of a document: the layout above and one newline after it.
[[nodiscard]] std::string WriteDraftJSON(const JsonNode& root);

}  // namespace pluvo::jianyingdraft::internal
