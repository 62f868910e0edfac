// The records of the Markdown block engine as agents and the web client see them: line
// ranges, block attributes, structure nodes, headings, versioned blocks, saved block
// identities and typed block inputs.
//
//   DocumentBlockAttrs attrs;
//   attrs.language = "go";
//   std::string body = json::Marshal(attrs);   // {"language":"go"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::markdownblocks {

// Source lines of a block, 1-based and inclusive; {0, 0} means the block has no source lines.
struct DocumentLineRange {
  int start_line = 0;
  int end_line = 0;
  bool operator==(const DocumentLineRange&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("startLine", &DocumentLineRange::start_line),
                      json::Field("endLine", &DocumentLineRange::end_line));
};

struct DocumentBlockAttrs {
  int level = 0;
  std::string language;
  std::optional<bool> ordered;  // present means set, even when false
  std::string src;
  std::string alt;
  bool operator==(const DocumentBlockAttrs&) const = default;
  // True when no attribute is set; such a record is never attached to a block.
  bool IsZero() const;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("level", &DocumentBlockAttrs::level, json::kOmitEmpty),
                      json::Field("language", &DocumentBlockAttrs::language, json::kOmitEmpty),
                      json::Field("ordered", &DocumentBlockAttrs::ordered, json::kOmitEmpty),
                      json::Field("src", &DocumentBlockAttrs::src, json::kOmitEmpty),
                      json::Field("alt", &DocumentBlockAttrs::alt, json::kOmitEmpty));
};

// One node of the structure view; its id depends on where the block stands, never on its
// own content, so edits of a block's words keep it.
struct DocumentBlockNode {
  std::string id;
  std::string kind;
  int level = 0;
  std::string text;
  std::string markdown;
  std::optional<DocumentBlockAttrs> attrs;
  std::vector<DocumentBlockNode> children;
  DocumentLineRange range;
  std::string hash;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentBlockNode::id), json::Field("kind", &DocumentBlockNode::kind),
      json::Field("level", &DocumentBlockNode::level, json::kOmitEmpty),
      json::Field("text", &DocumentBlockNode::text, json::kOmitEmpty),
      json::Field("markdown", &DocumentBlockNode::markdown),
      json::Field("attrs", &DocumentBlockNode::attrs, json::kOmitEmpty),
      json::Field("children", &DocumentBlockNode::children, json::kOmitEmpty),
      json::Field("range", &DocumentBlockNode::range),
      json::Field("hash", &DocumentBlockNode::hash));
};

struct DocumentHeadingNode {
  std::string id;
  std::string text;
  int level = 0;
  DocumentLineRange range;
  std::string hash;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentHeadingNode::id), json::Field("text", &DocumentHeadingNode::text),
      json::Field("level", &DocumentHeadingNode::level),
      json::Field("range", &DocumentHeadingNode::range),
      json::Field("hash", &DocumentHeadingNode::hash));
};

// The saved identity of one block other than a top-level heading.
struct DocumentBlockIdentity {
  std::string block_id;
  std::string kind;
  DocumentLineRange range;
  std::string hash;
  bool operator==(const DocumentBlockIdentity&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("blockId", &DocumentBlockIdentity::block_id),
                      json::Field("kind", &DocumentBlockIdentity::kind),
                      json::Field("range", &DocumentBlockIdentity::range),
                      json::Field("hash", &DocumentBlockIdentity::hash));
};

// One block of the versioned view, the unit agents read and edit.
struct DocumentBlock {
  std::string block_id;
  std::string kind;
  int level = 0;
  std::string section_id;
  std::string parent_section_id;
  std::string owner_section_id;
  std::string parent_block_id;
  std::vector<std::string> child_block_ids;
  std::string hash;
  std::string summary;
  std::string markdown;
  DocumentLineRange range;
  bool read_only = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("blockId", &DocumentBlock::block_id), json::Field("kind", &DocumentBlock::kind),
      json::Field("level", &DocumentBlock::level, json::kOmitEmpty),
      json::Field("sectionId", &DocumentBlock::section_id, json::kOmitEmpty),
      json::Field("parentSectionId", &DocumentBlock::parent_section_id, json::kOmitEmpty),
      json::Field("ownerSectionId", &DocumentBlock::owner_section_id, json::kOmitEmpty),
      json::Field("parentBlockId", &DocumentBlock::parent_block_id, json::kOmitEmpty),
      json::Field("childBlockIds", &DocumentBlock::child_block_ids, json::kOmitEmpty),
      json::Field("hash", &DocumentBlock::hash), json::Field("summary", &DocumentBlock::summary),
      json::Field("markdown", &DocumentBlock::markdown, json::kOmitEmpty),
      json::Field("range", &DocumentBlock::range),
      json::Field("readOnly", &DocumentBlock::read_only));
};

// One block to write, as raw Markdown or as a typed description.
struct DocumentBlockInput {
  std::string kind;
  int level = 0;
  std::string text;
  std::string markdown;
  std::optional<DocumentBlockAttrs> attrs;
  std::vector<json::Value> children;  // never rendered: the single-block check refuses them
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &DocumentBlockInput::kind, json::kOmitEmpty),
                      json::Field("level", &DocumentBlockInput::level, json::kOmitEmpty),
                      json::Field("text", &DocumentBlockInput::text, json::kOmitEmpty),
                      json::Field("markdown", &DocumentBlockInput::markdown, json::kOmitEmpty),
                      json::Field("attrs", &DocumentBlockInput::attrs, json::kOmitEmpty),
                      json::Field("children", &DocumentBlockInput::children, json::kOmitEmpty));
};

}  // namespace pluvo::markdownblocks
