// Block attributes read from loosely typed input: tolerant readers of one value of a
// key-value map decoded from JSON (a wrong type reads as empty, false or 0, never fails),
// the attributes of a map, and the per-kind views of headings, code blocks and lists with
// their map forms.
//
//   json::Value in = *json::Parse(R"({"level":"2","ordered":"TRUE"})");
//   DocumentBlockAttrs attrs = DocumentBlockAttrsFromMap(in);   // level 2, ordered true
//   std::optional<json::Value> back = Map(attrs);              // {"level":2,"ordered":true}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/json.h"
#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

struct HeadingBlockAttrs {
  int level = 0;
  bool operator==(const HeadingBlockAttrs&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("level", &HeadingBlockAttrs::level, json::kOmitEmpty));
};
struct CodeBlockAttrs {
  std::string language;
  bool operator==(const CodeBlockAttrs&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("language", &CodeBlockAttrs::language, json::kOmitEmpty));
};
struct ListBlockAttrs {
  bool ordered = false;
  bool operator==(const ListBlockAttrs&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ordered", &ListBlockAttrs::ordered));
};

// A map that is not a JSON object counts as no map.
std::string StringAttr(const json::Value& map, std::string_view key);
bool BoolAttr(const json::Value& map, std::string_view key);
int IntAttr(const json::Value& map, std::string_view key);

DocumentBlockAttrs DocumentBlockAttrsFromMap(const json::Value& map);
// None when the attributes read are zero.
std::optional<DocumentBlockAttrs> NewDocumentBlockAttrsFromMap(const json::Value& map);

// None counts as empty.
bool Empty(const std::optional<DocumentBlockAttrs>& attrs);

// Fresh maps; none instead of an empty one where noted.
std::optional<json::Value> Map(const DocumentBlockAttrs& attrs);  // none when nothing is set
std::optional<json::Value> Map(const HeadingBlockAttrs& attrs);   // none for a level <= 0
json::Value Map(const CodeBlockAttrs& attrs);                     // language even when blank
json::Value Map(const ListBlockAttrs& attrs);

HeadingBlockAttrs HeadingAttrs(const std::optional<DocumentBlockAttrs>& attrs);
CodeBlockAttrs CodeAttrs(const std::optional<DocumentBlockAttrs>& attrs);
CodeBlockAttrs CodeAttrs(const DocumentBlockInput& block);
CodeBlockAttrs CodeAttrs(const DocumentBlockNode& block);
ListBlockAttrs ListAttrs(const std::optional<DocumentBlockAttrs>& attrs);
ListBlockAttrs ListAttrs(const DocumentBlockInput& block);
ListBlockAttrs ListAttrs(const DocumentBlockNode& block);

}  // namespace pluvo::markdownblocks
