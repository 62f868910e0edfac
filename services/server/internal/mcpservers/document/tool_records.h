// The records of the document tools: how a document, its sections, its blocks, its assets
// and the project's resources look to an agent, and the input and output of each tool.
// Input keys without omit-empty are required in the tool's schema. The project resources
// and the document assets are the document service's records, the assets with a relation
// type that may be left out.
//
//   document::DocumentListInput in{.limit = 20};
//   document::DocumentListOutput out;
//   out.documents.push_back({.id = "ep-01", .title = "第一集", .version = 3});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/markdownblocks/block_listing.h"
#include "packages/markdownblocks/block_records.h"
#include "packages/markdownblocks/document_changes.h"
#include "services/server/internal/service/documentrecords/document_resources.h"

namespace pluvo::mcpservers::document {

using Descriptions = std::pair<std::string_view, std::string_view>;

// Its six keys also open DocumentContentOutput and DocumentMutationOutput, where they are written
// out again rather than shared. A key added or renamed here has to be changed by hand in both.
struct DocumentSummary {
  std::string id;
  std::string title;
  std::string category;
  // Callers send this number back as expectedVersion when they change the document, so it has to
  // be the version the rest of the record was read from.
  int64_t version = 0;
  bool read_only = false;
  std::string mention;
  // Pairs each JSON key with the member that holds its value. The key is what agents see, so a
  // member can be renamed freely but a key can't. The initializer of a static member sees only
  // what is declared above it, so the tuple has to stay below the members it points to.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentSummary::id), json::Field("title", &DocumentSummary::title),
      json::Field("category", &DocumentSummary::category),
      json::Field("version", &DocumentSummary::version),
      json::Field("readOnly", &DocumentSummary::read_only),
      json::Field("mention", &DocumentSummary::mention));
};

// Sections travel as a flat list, and the tree is rebuilt from parent_section_id. An H2 "s2" under
// an H1 "s1" carries headingLevel 2 and parentSectionId "s1", while a section without a parent has
// no parentSectionId key at all.
struct DocumentSectionSummary {
  std::string id;
  std::string title;
  std::string mention;
  // Real headings run from 1 to 6, which leaves 0 free to mean that no level is given; the key is
  // then left out.
  int heading_level = 0;
  std::string parent_section_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentSectionSummary::id),
      json::Field("title", &DocumentSectionSummary::title),
      json::Field("mention", &DocumentSectionSummary::mention),
      json::Field("headingLevel", &DocumentSectionSummary::heading_level, json::kOmitEmpty),
      json::Field("parentSectionId", &DocumentSectionSummary::parent_section_id, json::kOmitEmpty));
};

// A document's six summary keys, then its content and the sections it holds.
struct DocumentContentOutput {
  std::string id;
  std::string title;
  std::string category;
  int64_t version = 0;
  bool read_only = false;
  std::string mention;
  std::string content;
  // Empty means no single section is named, and the key is dropped, matching DocumentGetInput,
  // where leaving sectionId out reads the whole document.
  std::string section_id;
  std::vector<DocumentSectionSummary> sections;  // [] when none
  using R = DocumentContentOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &R::id), json::Field("title", &R::title),
                      json::Field("category", &R::category), json::Field("version", &R::version),
                      json::Field("readOnly", &R::read_only), json::Field("mention", &R::mention),
                      json::Field("content", &R::content),
                      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
                      json::Field("sections", &R::sections));
};

// The receipt of a creation: no content, the digest of what was saved.
struct DocumentMutationOutput {
  std::string id;
  std::string title;
  std::string category;
  int64_t version = 0;
  bool read_only = false;
  std::string mention;
  std::string status;
  // The key spells the digest as documentSHA256, with capitals, as DocumentChangesOutput does. The
  // usual camel case of the member name would give a different key.
  std::string document_sha256;
  std::string section_id;
  std::vector<DocumentSectionSummary> sections;  // [] when none
  using R = DocumentMutationOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("title", &R::title),
      json::Field("category", &R::category), json::Field("version", &R::version),
      json::Field("readOnly", &R::read_only), json::Field("mention", &R::mention),
      json::Field("status", &R::status), json::Field("documentSHA256", &R::document_sha256),
      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
      json::Field("sections", &R::sections));
};

// An omitted key leaves its member at 0, so limit 0 stands for "not given". The default of 50 and
// the maximum of 100 are only told to the agent in the text below; the record stores any number,
// and whoever reads it has to apply them.
struct DocumentListInput {
  int64_t offset = 0;
  int64_t limit = 0;
  using R = DocumentListInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("offset", &R::offset, json::kOmitEmpty),
                      json::Field("limit", &R::limit, json::kOmitEmpty));
  // Texts shown to the agent, matched by JSON key and not by member name, so a renamed key has to
  // be renamed here too. The array size is written by hand: too many entries fail to compile, but
  // too few leave empty pairs at the end without an error.
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"offset", "首次为 0 或省略，之后传上一页返回的 nextOffset。"},
      {"limit", "每页数量，默认 50，最多 100。"},
  }};
};

struct DocumentListOutput {
  std::vector<DocumentSummary> documents;  // [] when none
  // An optional keeps "no more pages" apart from any real offset. With 120 documents and limit 50,
  // the pages at 0 and 50 answer 50 and 100, and the page at 100 holds the last 20 and has no
  // nextOffset.
  std::optional<int64_t> next_offset;      // only while more documents follow
  using R = DocumentListOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documents", &R::documents),
                      json::Field("nextOffset", &R::next_offset, json::kOmitEmpty));
};

// The id comes from an earlier listing or creation receipt, and a section id from the sections of
// an earlier read; titles and paths are not accepted in their place.
struct DocumentGetInput {
  std::string document_id;
  std::string section_id;
  using R = DocumentGetInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &R::document_id),
                      json::Field("sectionId", &R::section_id, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"documentId",
       "list_documents 或 create_document 回执中的真实文档 id；不要传标题或文件路径。"},
      {"sectionId", "已读取到的 sections[].id；省略时读取整篇文档。"},
  }};
};

struct DocumentCreateInput {
  // Chosen by the caller, not handed out by the server. Repeating the same id marks a retry of the
  // same creation, so a fresh id on each attempt would lose that link.
  std::string document_id;
  std::string title;
  // A plain string: the six allowed names stand only in the description, and the type itself
  // rejects nothing.
  std::string category;
  std::string content;
  using R = DocumentCreateInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &R::document_id), json::Field("title", &R::title),
                      json::Field("category", &R::category), json::Field("content", &R::content));
  static constexpr std::array<Descriptions, 4> kJsonDescriptions = {{
      {"documentId", "本次创建的稳定 id；重试同一创建时使用同一个 id；不能是已有文档的 id。"},
      {"title", "显示名称，与 documentId 分开。"},
      {"category", "screenplay、character、scene、prop、storyboard 或 reference。"},
      {"content", "不含 frontmatter 的正文 Markdown；其中的 H1 到 H6 标题获得稳定章节身份。"},
  }};
};

struct DocumentChangesInput {
  std::string document_id;
  // Every target in the batch is located in this one version, so a change can't aim at text that
  // another change of the same batch adds. The version rises by one per batch, not per change:
  // three changes sent with 3 give previousVersion 3 and documentVersion 4.
  int64_t expected_version = 0;
  // The changes must not overlap and are saved together or not at all. The vector can hold an
  // empty list, though the tool asks for at least one change.
  std::vector<markdownblocks::DocumentChange> changes;
  using R = DocumentChangesInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id),
      json::Field("expectedVersion", &R::expected_version), json::Field("changes", &R::changes));
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"documentId",
       "list_documents、get_document 或 create_document 回执中的真实文档 "
       "id；不要传标题或文件路径。"},
      {"expectedVersion",
       "本批修改依据的文档版本：get_document.version、list_document_blocks.documentVersion "
       "或上一次成功回执的 documentVersion；所有目标都在这个版本中定位，成功后版本加一。"},
      {"changes",
       "非空列表，每项用 type 选择一种操作；同一文档中互不重叠的多处修改，全部成功才保存。"},
  }};
};

struct DocumentChangesOutput {
  std::string document_id;
  int64_t previous_version = 0;
  // Serves as the expectedVersion of the next batch, so edits can follow one another without
  // reading the document again.
  int64_t document_version = 0;
  std::string status;
  std::string document_sha256;
  std::vector<markdownblocks::DocumentChangeReceipt> changes;
  using R = DocumentChangesOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id),
      json::Field("previousVersion", &R::previous_version),
      json::Field("documentVersion", &R::document_version), json::Field("status", &R::status),
      json::Field("documentSHA256", &R::document_sha256), json::Field("changes", &R::changes));
};

struct DocumentBlocksInput {
  std::string document_id;
  std::string section_id;
  // Needed only with a filter or on later pages. A per-key flag can't express that condition, so
  // the key is optional in the schema and 0 means it was not given.
  int64_t expected_version = 0;
  // An unset filter gives the plain listing, which the optional keeps apart from a filter that was
  // sent.
  std::optional<markdownblocks::DocumentBlockFilter> filter;
  // Counts positions among the matching blocks, not lines or blocks of the document. If 30 of 200
  // blocks match, offset 20 starts at the 21st match. The filter, section and version must stay
  // the same between pages, or the position points into a different set.
  int64_t offset = 0;
  // An upper bound: a filtered page may end sooner at its 16 KiB budget. Continue from the
  // returned nextOffset, since adding limit to offset could skip blocks.
  int64_t limit = 0;
  using R = DocumentBlocksInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &R::document_id),
                      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
                      json::Field("expectedVersion", &R::expected_version, json::kOmitEmpty),
                      json::Field("filter", &R::filter, json::kOmitEmpty),
                      json::Field("offset", &R::offset, json::kOmitEmpty),
                      json::Field("limit", &R::limit, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 6> kJsonDescriptions = {{
      {"documentId", "文档查询或创建回执中的目标文档 id。"},
      {"sectionId", "真实章节 id，只列出该章节范围内的区块；查找文档末尾时省略。"},
      {"expectedVersion",
       "首次不带 filter 的读取可省略；使用 filter 或继续翻页时必填，传已读取或已保存的文档版本。"},
      {"filter",
       "按 AND 组合的条件，在分页前匹配章节范围内的完整 Markdown；需要 expectedVersion；"
       "省略时为普通列表。"},
      {"offset",
       "首次为 0 或省略，之后传 nextOffset；它是筛选集合中的位置，不是行号；后续页保持相同的 "
       "filter、sectionId 和 expectedVersion。"},
      {"limit", "默认 50，最多 100；带筛选的查询还受 16 KiB 预算限制，一页可能更少。"},
  }};
};

struct DocumentBlockReadInput {
  std::string document_id;
  std::string block_id;
  // Required here, unlike in DocumentBlocksInput, because a block id is taken from a listing and
  // has to be read against the documentVersion that listing returned.
  int64_t expected_version = 0;
  using R = DocumentBlockReadInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id), json::Field("blockId", &R::block_id),
      json::Field("expectedVersion", &R::expected_version));
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"documentId", "目标文档 id。"},
      {"blockId", "list_document_blocks 返回的区块 id；不要传标题或行号。"},
      {"expectedVersion", "必须是该列表返回的 documentVersion。"},
  }};
};

struct DocumentBlockReadOutput {
  std::string document_id;
  int64_t document_version = 0;
  markdownblocks::DocumentBlock block;
  using R = DocumentBlockReadOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id),
      json::Field("documentVersion", &R::document_version), json::Field("block", &R::block));
};

struct DocumentAssetsInput {
  std::string document_id;
  // May be left out on the first page only; later pages pass the documentVersion of the first,
  // which keeps them all on one version.
  int64_t expected_version = 0;
  std::string section_id;
  // Widens a query by section_id to the sections below that heading. Leaving it out is the same as
  // false.
  bool include_descendants = false;
  std::string relation;
  std::string kind;
  int64_t offset = 0;
  int64_t limit = 0;
  using R = DocumentAssetsInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &R::document_id),
                      json::Field("expectedVersion", &R::expected_version, json::kOmitEmpty),
                      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
                      json::Field("includeDescendants", &R::include_descendants, json::kOmitEmpty),
                      json::Field("relation", &R::relation, json::kOmitEmpty),
                      json::Field("kind", &R::kind, json::kOmitEmpty),
                      json::Field("offset", &R::offset, json::kOmitEmpty),
                      json::Field("limit", &R::limit, json::kOmitEmpty));
  // Describes five of the eight keys; kind, offset and limit have no text here. The size counts
  // the entries of this array, not the fields.
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"documentId", "目标文档 id。"},
      {"expectedVersion", "后续页必须传第一页返回的 documentVersion。"},
      {"sectionId", "只查询某个标题。"},
      {"includeDescendants", "是否包含该标题的下级章节。"},
      {"relation", "embedded、generation_input、generation_output、candidate 或 selected。"},
  }};
};

// The service's records, except that a relation's type may be left out here.
using DocumentAssetRelation =
    service::documentrecords::BasicDocumentAssetRelation<json::kOmitEmpty>;
using DocumentAsset = service::documentrecords::BasicDocumentAsset<json::kOmitEmpty>;
using DocumentAssetsOutput = service::documentrecords::BasicDocumentAssetsOutput<json::kOmitEmpty>;

struct ProjectResourcesInput {
  // Empty asks for all four kinds at once, so a caller wanting two of them sends two requests or
  // picks them out of the full answer.
  std::string type;
  // Unlike the asset query, this input has no expectedVersion, so paging here is not tied to a
  // version.
  int64_t offset = 0;
  int64_t limit = 0;
  using R = ProjectResourcesInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &R::type, json::kOmitEmpty),
                      json::Field("offset", &R::offset, json::kOmitEmpty),
                      json::Field("limit", &R::limit, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"type", "character、scene、prop 或 storyboard；省略时查询全部四类。"},
  }};
};

// The document service's resource records: the tool answers them as they are.
using ProjectResource = service::documentrecords::ProjectResource;
using ProjectResourcesOutput = service::documentrecords::ProjectResourcesOutput;

}  // namespace pluvo::mcpservers::document
