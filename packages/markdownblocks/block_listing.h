// Paging through the blocks of a loaded document, optionally inside one section and
// filtered by kind, literal Markdown text or an excluded hash. A filtered page also stays
// within a JSON byte budget, so one listing never floods an agent's context.
//
//   DocumentBlockFilter filter{.kind = "paragraph"};
//   PLUVO_ASSIGN_OR_RETURN(DocumentBlocksOutput page,
//       ListVersionedBlocks({.document_id = id, .expected_version = 3, .filter = filter}, doc));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks {

// Conditions that combine with AND; an empty field matches every block.
struct DocumentBlockFilter {
  std::string kind;
  std::string markdown_prefix;    // literal, case-sensitive
  std::string markdown_contains;  // literal, case-sensitive
  std::string exclude_hash;       // a returned lowercase SHA-256 block hash
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &DocumentBlockFilter::kind, json::kOmitEmpty),
      json::Field("markdownPrefix", &DocumentBlockFilter::markdown_prefix, json::kOmitEmpty),
      json::Field("markdownContains", &DocumentBlockFilter::markdown_contains, json::kOmitEmpty),
      json::Field("excludeHash", &DocumentBlockFilter::exclude_hash, json::kOmitEmpty));
  // The descriptions agents see in the listing tool's input schema, by JSON key.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4>
      kSchemaDescriptions = {{
          {"kind", "精确匹配区块 kind，例如 paragraph、heading、list、quote；省略匹配所有类型。"},
          {"markdownPrefix", "完整区块 Markdown 的字面前缀，区分大小写，不使用正则或摘要。"},
          {"markdownContains",
           "完整区块 Markdown 中包含的字面文字，区分大小写，不使用正则或摘要。"},
          {"excludeHash",
           "排除与已核验区块 hash 相同的区块，使用返回的 64 位小写 SHA-256；"
           "只适用于明确要求逐字一致的内容，不能判断语义等价。"},
      }};
};

// One page of a listing.
struct DocumentBlocksOutput {
  std::string document_id;
  int64_t document_version = 0;
  std::vector<DocumentBlock> blocks;  // without their Markdown; [] when empty
  int total = 0;
  std::optional<int> next_offset;  // absent on the last page
  bool complete = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &DocumentBlocksOutput::document_id),
      json::Field("documentVersion", &DocumentBlocksOutput::document_version),
      json::Field("blocks", &DocumentBlocksOutput::blocks),
      json::Field("total", &DocumentBlocksOutput::total),
      json::Field("nextOffset", &DocumentBlocksOutput::next_offset, json::kOmitEmpty),
      json::Field("complete", &DocumentBlocksOutput::complete));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2>
      kSchemaDescriptions = {{
          {"total", "当前章节范围内符合全部条件的区块总数。"},
          {"complete", "当前筛选集合已到末页；不代表未查询范围或语义质量已核验。"},
      }};
};

struct BlockListingRequest {
  std::string document_id;
  std::string section_id;                     // empty: the whole document
  int64_t expected_version = 0;               // 0: none
  std::optional<DocumentBlockFilter> filter;  // given, even empty, requires a version
  int offset = 0;
  int limit = 0;  // 0: the default page size
};

inline constexpr int kDefaultBlockPageSize = 50;
inline constexpr int kMaxBlockPageSize = 100;
inline constexpr size_t kFilteredBlockPageBytes = 16384;

// One page of the document's blocks. Refusals begin with a snake_case code
// ("invalid_pagination", "version_conflict", ...); a read error passes through.
[[nodiscard]] Result<DocumentBlocksOutput> ListVersionedBlocks(const BlockListingRequest& request,
                                                               const VersionedDocument& document);

}  // namespace pluvo::markdownblocks
