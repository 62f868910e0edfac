// A strict YAML reader: one document becomes a tree of Nodes with core-schema typing.
// Plain scalars resolve to null (null, ~, empty), bool (true/false in three casings),
// int (decimal, 0x, 0o), float, or else string; quoted and block scalars are always
// strings. Anchors, aliases, merge keys and duplicate keys are refused, and the input
// size, the node count and the nesting depth are bounded, so a hostile file cannot blow
// up memory or the stack.
//
//   PLUVO_ASSIGN_OR_RETURN(pluvo::yaml::Node root, pluvo::yaml::Parse(text));
//   if (const pluvo::yaml::Node* port = root.Find("port")) {
//     PLUVO_ASSIGN_OR_RETURN(int64_t value, pluvo::yaml::DecodeInt(*port));
//   }   // port: "9000" fails: yaml: line 1: cannot unmarshal !!str `9000` into int
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::yaml {

enum class NodeKind { kNull, kBool, kInt, kFloat, kString, kSequence, kMapping };

struct Limits {
  size_t max_bytes = 8 * 1024 * 1024;
  size_t max_nodes = 100000;  // scalars, sequences and mappings, keys included
  int max_depth = 64;         // nesting of sequences and mappings
};

// The reader's own refusals carry this payload (As<Refusal>(err)), so a caller can answer
// each in its own words; the error texts stay the reader's.
enum class RefusalKind {
  kTooLarge,
  kInvalidUTF8,
  kAnchorOrAlias,
  kMergeKey,
  kNonScalarKey,
  kDuplicateKey,
  kScalarTag,      // a tag on a scalar outside the core schema (!!binary, !custom, ...)
  kCollectionTag,  // a tag on a sequence or mapping other than !!seq or !!map
  kTooManyNodes,
  kTooDeep,
  kExtraDocument,  // a second document, or any fault after the first one ended
};

struct Refusal {
  RefusalKind kind;
  std::string key;  // kDuplicateKey: the repeated key
};

struct MapEntry;

struct Node {
  NodeKind kind = NodeKind::kNull;
  int line = 0;      // 1-based; 0 for the empty document
  int column = 0;    // 1-based
  std::string text;  // scalars: the value as written (after YAML folding and escapes)
  bool bool_value = false;
  int64_t int_value = 0;
  bool int_overflow = false;  // an integer literal outside the signed 64-bit range
  double float_value = 0;
  bool plain = false;             // a scalar written without quotes, block style or tag
  std::vector<Node> items;        // kSequence
  std::vector<MapEntry> entries;  // kMapping, in document order

  // The resolved tag in short form: "!!null", "!!bool", "!!int", "!!float", "!!str",
  // "!!seq" or "!!map".
  std::string_view Tag() const;
  bool IsScalar() const { return kind != NodeKind::kSequence && kind != NodeKind::kMapping; }
  // The value of a mapping entry, or nullptr (also for non-mappings).
  const Node* Find(std::string_view key) const;
};

struct MapEntry {
  std::string key;                        // the key scalar's text; a null key is ""
  NodeKind key_kind = NodeKind::kString;  // what the key scalar resolved to
  bool key_plain = false;                 // the key was written without quotes or a tag
  int line = 0;
  Node value;
};

// Parses exactly one document. Empty input (or only comments) gives a null node.
// Syntax errors read "yaml: line N: <reason>".
[[nodiscard]] Result<Node> Parse(std::string_view text, const Limits& limits = {});
// The same, telling input without any document (empty, blank or only comments) apart:
// nullopt then.
[[nodiscard]] Result<std::optional<Node>> ParseDocument(std::string_view text,
                                                        const Limits& limits = {});

// Reads text as YAML syntax alone, setting aside the reader's own rules (anchors, aliases,
// tags, keys, node count), for a caller that ranks a refusal of Parse below what the text
// holds around it: ok for at most one well-formed document; a syntax error of the first
// document in Parse's words; a Refusal of kind kExtraDocument for a second document or any
// fault after the first one; the input refusals of Parse; kTooDeep, ending the scan, past
// limits.max_depth.
[[nodiscard]] Error ScanDocumentSyntax(std::string_view text, const Limits& limits = {});

// A plain scalar that YAML 1.1 readers take for a timestamp (2001-12-14, 2001-12-14t21:59:43.10Z,
// 2001-12-14 21:59:43.10): this reader keeps it a string, but writers quote it and strict
// callers may refuse it.
[[nodiscard]] bool LooksLikeTimestamp(std::string_view text);

// "yaml: line N: cannot unmarshal !!str `9000` into int" (long values shortened).
Error TypeError(const Node& node, std::string_view type_name);

// Typed readers; each refuses a node of another type with TypeError.
// Any scalar gives its text; null gives "".
[[nodiscard]] Result<std::string> DecodeString(const Node& node);
// An integer within [min, max]; type_name is what the message calls the target.
[[nodiscard]] Result<int64_t> DecodeInt(const Node& node, std::string_view type_name = "int",
                                        int64_t min = INT64_MIN, int64_t max = INT64_MAX);
[[nodiscard]] Result<bool> DecodeBool(const Node& node);
// A sequence of scalars (each read as DecodeString does).
[[nodiscard]] Result<std::vector<std::string>> DecodeStringList(const Node& node);
// Succeeds for a mapping (or null, meaning "nothing to read").
[[nodiscard]] Error ExpectMapping(const Node& node, std::string_view type_name);

// The tree as JSON: mappings become objects in document order, sequences arrays,
// integers outside the signed 64-bit range unsigned or floating numbers.
nlohmann::ordered_json ToJSON(const Node& node);

}  // namespace pluvo::yaml
