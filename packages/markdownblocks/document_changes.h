// The change vocabulary agents edit documents with: one typed change of a batch, a piece of
// a change's text, the one failure record of a batch and the receipt of a saved change.
//
//   DocumentChange change{.type = "replace_block", .block_id = id, .expected_hash = hash,
//                         .markdown = "New paragraph."};
//   Error err = DocumentChangeError{.code = "block_conflict", .change_index = 0, ...}.ToError();
//   if (const DocumentChangeError* e = As<DocumentChangeError>(err)) Report(json::Marshal(*e));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

using SchemaDescription = std::pair<std::string_view, std::string_view>;  // JSON key, text

// One piece of a change's text: literal text, or a block of the base version copied as is.
struct DocumentMarkdownPart {
  std::optional<std::string> text;
  std::string block_id;
  std::string expected_hash;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("text", &DocumentMarkdownPart::text, json::kOmitEmpty),
      json::Field("blockId", &DocumentMarkdownPart::block_id, json::kOmitEmpty),
      json::Field("expectedHash", &DocumentMarkdownPart::expected_hash, json::kOmitEmpty));
  // The descriptions agents see in the tool's input schema.
  static const std::array<SchemaDescription, 3> kSchemaDescriptions;
};

// One requested edit of a batch. Which fields a type uses is the planner's business; the
// others are dropped when the change is prepared.
struct DocumentChange {
  std::string type;
  std::string section_id;
  std::string block_id;
  std::string end_block_id;
  std::string expected_hash;
  std::string expected_end_hash;
  std::string position;
  std::string scope;
  std::optional<std::string> markdown;                              // absent differs from empty
  std::optional<std::vector<DocumentMarkdownPart>> markdown_parts;  // absent differs from []
  std::optional<std::string> title;
  std::optional<std::string> category;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &DocumentChange::type),
      json::Field("sectionId", &DocumentChange::section_id, json::kOmitEmpty),
      json::Field("blockId", &DocumentChange::block_id, json::kOmitEmpty),
      json::Field("endBlockId", &DocumentChange::end_block_id, json::kOmitEmpty),
      json::Field("expectedHash", &DocumentChange::expected_hash, json::kOmitEmpty),
      json::Field("expectedEndHash", &DocumentChange::expected_end_hash, json::kOmitEmpty),
      json::Field("position", &DocumentChange::position, json::kOmitEmpty),
      json::Field("scope", &DocumentChange::scope, json::kOmitEmpty),
      json::Field("markdown", &DocumentChange::markdown, json::kOmitEmpty),
      json::Field("markdownParts", &DocumentChange::markdown_parts, json::kOmitEmpty),
      json::Field("title", &DocumentChange::title, json::kOmitEmpty),
      json::Field("category", &DocumentChange::category, json::kOmitEmpty));
  static const std::array<SchemaDescription, 12> kSchemaDescriptions;
};

// The one failure of a batch: the change at fault, what is wrong and what to do next. It
// travels as an Error (ToError) and is found again with As<DocumentChangeError>.
struct DocumentChangeError {
  std::string code;
  int change_index = -1;  // -1: the batch as a whole
  std::optional<int> related_change_index;
  std::string message;
  std::string recovery;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &DocumentChangeError::code),
                      json::Field("changeIndex", &DocumentChangeError::change_index),
                      json::Field("relatedChangeIndex", &DocumentChangeError::related_change_index,
                                  json::kOmitEmpty),
                      json::Field("message", &DocumentChangeError::message),
                      json::Field("recovery", &DocumentChangeError::recovery));

  // "code: changes[index]: message; recovery".
  std::string ErrorText() const;
  Error ToError() const;
};

// The failures the document tool raises around planning, all for the batch as a whole.
DocumentChangeError VersionRequiredChangeError();
DocumentChangeError DocumentNotFoundChangeError();
DocumentChangeError StaleVersionChangeError(int64_t expected, int64_t current);
DocumentChangeError SaveConflictChangeError(const Error& conflict);
DocumentChangeError MetadataEditScopeChangeError();
DocumentChangeError EditScopeChangeError(const Error& scope_check);

// What one change did once saved.
struct DocumentChangeReceipt {
  int change_index = 0;
  std::string type;
  std::string section_id;                      // only replace_section_body carries one
  std::vector<DocumentBlock> blocks;           // produced top-level blocks, without Markdown
  std::vector<std::string> removed_block_ids;  // base blocks of the span that are gone
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("changeIndex", &DocumentChangeReceipt::change_index),
      json::Field("type", &DocumentChangeReceipt::type),
      json::Field("sectionId", &DocumentChangeReceipt::section_id, json::kOmitEmpty),
      json::Field("blocks", &DocumentChangeReceipt::blocks),
      json::Field("removedBlockIds", &DocumentChangeReceipt::removed_block_ids));
};

}  // namespace pluvo::markdownblocks
