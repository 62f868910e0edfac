/*
 * Converts a loosely typed JSON object into block attributes and back. The readers find a value
 * through AttrValue and, where its JSON type does not already fit, interpret its TextForm, so 2,
 * 2.0 and "2" all give level 2. DocumentBlockAttrsFromMap combines the readers, the Map overloads
 * build new objects from attributes, and HeadingAttrs, CodeAttrs and ListAttrs narrow optional
 * attributes to one kind, with defaults for what is unset.
 */
#include "packages/markdownblocks/block_attrs.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "packages/base/strings.h"

namespace pluvo::markdownblocks {
namespace {

using Tree = nlohmann::ordered_json;

// The value under key, or null when there is no map or no such key.
const Tree* AttrValue(const json::Value& map, std::string_view key) {
  const Tree& tree = map.get();
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(key);
  // A key that holds JSON null gives a pointer to that null, not nullptr, so callers can tell a
  // null value from an absent key.
  return it == tree.end() ? nullptr : &*it;
}

// The default text form of a loose value: what printing it plainly gives.
std::string TextForm(const Tree* value) {
  // This text has no leading digits and is not "true", so a missing or null value becomes 0 in
  // IntAttr and false in BoolAttr. StringAttr returns early to keep it out of its results.
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  // Whole floats print without a fraction: 3.0 becomes "3", where dump() would give "3.0".
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
      return std::to_string(static_cast<long long>(d));
    }
  }
  // Booleans and integers print as "true" or "3"; arrays and objects become compact JSON.
  return value->dump();
}

// A leading decimal integer as scanf's %d reads one: blanks, an optional sign, digits.
int LeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Marks the place after the sign, so a lone "-" has no digits and reads 0, while " -12abc"
  // passes "-12" on.
  size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return 0;
  return static_cast<int>(
      std::strtoll(std::string(text.substr(start, i - start)).c_str(), nullptr, 10));
}

}  // namespace

std::string StringAttr(const json::Value& map, std::string_view key) {
  const Tree* value = AttrValue(map, key);
  if (value == nullptr || value->is_null()) return "";
  return strings::TrimSpaceCopy(TextForm(value));
}

bool BoolAttr(const json::Value& map, std::string_view key) {
  if (!map.get().is_object()) return false;
  const Tree* value = AttrValue(map, key);
  if (value != nullptr && value->is_boolean()) return value->get<bool>();
  // Only the word true counts, in upper or lower case: the number 1 has the text "1" and reads
  // false.
  return strings::EqualFold(TextForm(value), "true");
}

int IntAttr(const json::Value& map, std::string_view key) {
  if (!map.get().is_object()) return 0;
  const Tree* value = AttrValue(map, key);
  if (value != nullptr && value->is_number_integer()) return value->get<int>();
  if (value != nullptr && value->is_number_float()) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int>(std::trunc(value->get<double>()));
  }
  return LeadingInteger(TextForm(value));
}

DocumentBlockAttrs DocumentBlockAttrsFromMap(const json::Value& map) {
  DocumentBlockAttrs attrs{.level = IntAttr(map, "level"),
                           .language = StringAttr(map, "language"),
                           .src = StringAttr(map, "src"),
                           .alt = StringAttr(map, "alt")};
  // Ordered stays unset unless the key is present, so an explicit false, or a null read as false,
  // differs from no key at all.
  if (AttrValue(map, "ordered") != nullptr) attrs.ordered = BoolAttr(map, "ordered");
  return attrs;
}

std::optional<DocumentBlockAttrs> NewDocumentBlockAttrsFromMap(const json::Value& map) {
  DocumentBlockAttrs attrs = DocumentBlockAttrsFromMap(map);
  if (attrs.IsZero()) return std::nullopt;
  return attrs;
}

bool Empty(const std::optional<DocumentBlockAttrs>& attrs) { return !attrs || attrs->IsZero(); }

// Keys come out in the order they are written here, because the tree is an ordered one. A level of
// -1 is left out, so attributes that are not zero can still give none.
std::optional<json::Value> Map(const DocumentBlockAttrs& attrs) {
  Tree out = Tree::object();
  if (attrs.level > 0) out["level"] = attrs.level;
  if (std::string language = strings::TrimSpaceCopy(attrs.language); !language.empty()) {
    out["language"] = language;
  }
  // Tests whether a value is set, not whether it is true: a set false is written out.
  if (attrs.ordered) out["ordered"] = *attrs.ordered;
  if (std::string src = strings::TrimSpaceCopy(attrs.src); !src.empty()) out["src"] = src;
  if (std::string alt = strings::TrimSpaceCopy(attrs.alt); !alt.empty()) out["alt"] = alt;
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

std::optional<json::Value> Map(const HeadingBlockAttrs& attrs) {
  if (attrs.level <= 0) return std::nullopt;
  // The nested braces make nlohmann build an object from a key and value pair, here {"level":2}
  // for level 2.
  return json::Value(Tree{{"level", attrs.level}});
}

json::Value Map(const CodeBlockAttrs& attrs) {
  return json::Value(Tree{{"language", strings::TrimSpaceCopy(attrs.language)}});
}

json::Value Map(const ListBlockAttrs& attrs) {
  return json::Value(Tree{{"ordered", attrs.ordered}});
}

HeadingBlockAttrs HeadingAttrs(const std::optional<DocumentBlockAttrs>& attrs) {
  return {.level = attrs ? attrs->level : 0};
}

CodeBlockAttrs CodeAttrs(const std::optional<DocumentBlockAttrs>& attrs) {
  // Trims again because attributes can be filled in directly, without passing through StringAttr.
  return {.language = attrs ? strings::TrimSpaceCopy(attrs->language) : ""};
}
CodeBlockAttrs CodeAttrs(const DocumentBlockInput& block) { return CodeAttrs(block.attrs); }
CodeBlockAttrs CodeAttrs(const DocumentBlockNode& block) { return CodeAttrs(block.attrs); }

ListBlockAttrs ListAttrs(const std::optional<DocumentBlockAttrs>& attrs) {
  // Missing attributes and an unset ordered both read as unordered.
  return {.ordered = attrs && attrs->ordered.value_or(false)};
}
ListBlockAttrs ListAttrs(const DocumentBlockInput& block) { return ListAttrs(block.attrs); }
ListBlockAttrs ListAttrs(const DocumentBlockNode& block) { return ListAttrs(block.attrs); }

}  // namespace pluvo::markdownblocks
