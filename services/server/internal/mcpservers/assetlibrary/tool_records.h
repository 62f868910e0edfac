// The records of the asset library tools: how a library asset and folder look to the agent,
// and the input and output of each tool. Input records give the tools' schemas (every key
// without omit-empty is required); their descriptions are prompts to the agent.
//
//   assetlibrary::AssetSearchInput in{.query = "cat", .limit = 10};
//   assetlibrary::AssetSearchOutput out{.scope = "project"};
//   out.items.push_back({.scope = "project", .asset_id = "asset-1"});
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
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"

namespace pluvo::mcpservers::assetlibrary {

using Descriptions = std::pair<std::string_view, std::string_view>;

// One asset as the tools show it; media facts and source only where a tool adds them.
struct LibraryAsset {
  std::string scope;
  std::string asset_id;
  // Revision of this one asset. The update and move tools ask for it back as expectedRevision, so
  // it is written even when it is 0.
  int64_t revision = 0;
  std::string filename;
  std::string kind;
  std::string mime_type;
  std::string status;
  std::string storage_kind;
  std::string folder_id;
  int64_t size_bytes = 0;
  // Zero stands for "not known" in width, height and duration_seconds: the keys are omit-empty, so
  // an asset without media facts shows no size at all instead of a misleading 0.
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  std::string source;
  std::string created_at;
  std::string updated_at;

  // Each entry ties a JSON key to a member. The keys are what the agent sees, so a member can be
  // renamed freely while changing a key changes the tool's contract. The table has to stay below
  // the fields, because a static member's initializer only finds class members declared before it.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &LibraryAsset::scope), json::Field("assetId", &LibraryAsset::asset_id),
      json::Field("revision", &LibraryAsset::revision),
      json::Field("filename", &LibraryAsset::filename), json::Field("kind", &LibraryAsset::kind),
      json::Field("mimeType", &LibraryAsset::mime_type),
      json::Field("status", &LibraryAsset::status),
      json::Field("storageKind", &LibraryAsset::storage_kind),
      json::Field("folderId", &LibraryAsset::folder_id),
      json::Field("sizeBytes", &LibraryAsset::size_bytes),
      json::Field("width", &LibraryAsset::width, json::kOmitEmpty),
      json::Field("height", &LibraryAsset::height, json::kOmitEmpty),
      json::Field("durationSeconds", &LibraryAsset::duration_seconds, json::kOmitEmpty),
      json::Field("source", &LibraryAsset::source, json::kOmitEmpty),
      json::Field("createdAt", &LibraryAsset::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &LibraryAsset::updated_at, json::kOmitEmpty));
};

struct LibraryFolder {
  std::string folder_id;
  // "" is the library root; absent: the parent could not be read, browse again.
  std::optional<std::string> parent_folder_id;
  std::string name;
  // Names the tree the folder belongs to; the browse input describes two such values, library and
  // legacy-work.
  std::string root;
  std::string path;
  // A folder update sends this number back as expectedRevision.
  int64_t revision = 0;

  // parentFolderId has three states. An id or an empty string is written as it is, and an unset
  // optional drops the key. A plain string with omit-empty would lose the difference between "at
  // the root" and "not readable".
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("folderId", &LibraryFolder::folder_id),
      json::Field("parentFolderId", &LibraryFolder::parent_folder_id, json::kOmitEmpty),
      json::Field("name", &LibraryFolder::name), json::Field("root", &LibraryFolder::root),
      json::Field("path", &LibraryFolder::path), json::Field("revision", &LibraryFolder::revision));
  // The array needs all three brace levels: one for std::array, one for the array inside it and
  // one for the pair. The text is keyed by the JSON key, parentFolderId, and not by the member
  // name.
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {
      {{"parentFolderId",
        "父目录 id；空字符串表示素材库根目录；缺少该字段表示父目录暂不可读，请重新浏览。"}}};
};

// A folder listing mixes two kinds of entry, and type says which optional to read. Whoever fills
// the record sets type together with the matching optional, as nothing here ties them. A folder
// entry then reads as type "folder" plus a folder object, with no asset key.
struct LibraryEntry {
  std::string type;  // "folder" or "asset"
  std::optional<LibraryFolder> folder;
  std::optional<LibraryAsset> asset;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &LibraryEntry::type),
                      json::Field("folder", &LibraryEntry::folder, json::kOmitEmpty),
                      json::Field("asset", &LibraryEntry::asset, json::kOmitEmpty));
};

// No key is required here, so a call with an empty object fits the schema. Each field's empty
// value therefore has to mean "not given".
struct AssetSearchInput {
  std::string scope;
  std::string query;
  // Optional, unlike the plain string in AssetBrowseInput, because leaving it out means no folder
  // limit, while an empty string is the way these tools name the library root.
  std::optional<std::string> folder_id;
  // Has a meaning only together with folder_id; leaving it out is the same as false.
  bool include_descendants = false;
  std::string cursor;
  // 0 means the agent gave no limit, for which the description promises 20. The record does not
  // check the range.
  int64_t limit = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetSearchInput::scope, json::kOmitEmpty),
      json::Field("query", &AssetSearchInput::query, json::kOmitEmpty),
      json::Field("folderId", &AssetSearchInput::folder_id, json::kOmitEmpty),
      json::Field("includeDescendants", &AssetSearchInput::include_descendants, json::kOmitEmpty),
      json::Field("cursor", &AssetSearchInput::cursor, json::kOmitEmpty),
      json::Field("limit", &AssetSearchInput::limit, json::kOmitEmpty));
  // The length is written by hand and has to follow the entries. Too small a number does not
  // compile, but too large a number compiles and leaves pairs with an empty key and an empty text
  // at the end.
  static constexpr std::array<Descriptions, 6> kJsonDescriptions = {{
      {"scope", "project 或 global；默认当前会话的范围。"},
      {"query", "按文件名和关联的文档、章节标题搜索，最多 1000 字节。"},
      {"folderId", "只在这个素材库文件夹内搜索；不填表示不限文件夹。"},
      {"includeDescendants", "与 folderId 一起使用时包含子文件夹。"},
      {"cursor", "上一页返回的 nextCursor。"},
      {"limit", "每页数量，默认 20，最多 50。"},
  }};
};

struct AssetSearchOutput {
  std::string scope;
  // The key is written for an empty result too, so "nothing found" still looks like a normal
  // answer.
  std::vector<LibraryAsset> items;
  // Goes back unchanged as the cursor of the next call. When it is empty the key is dropped, and
  // the agent has no cursor to continue with.
  std::string next_cursor;
  // Belongs to the catalog as a whole. It is not a value for expectedRevision, which takes the
  // revision of the single asset or folder.
  int64_t catalog_revision = 0;
  std::string sync_state;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetSearchOutput::scope),
                      json::Field("items", &AssetSearchOutput::items),
                      json::Field("nextCursor", &AssetSearchOutput::next_cursor, json::kOmitEmpty),
                      json::Field("catalogRevision", &AssetSearchOutput::catalog_revision),
                      json::Field("syncState", &AssetSearchOutput::sync_state));
};

struct AssetBrowseInput {
  std::string scope;
  std::string root;
  // A plain string is enough here: a missing key and an empty string both mean the library root.
  std::string folder_id;
  std::string cursor;
  int64_t limit = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetBrowseInput::scope, json::kOmitEmpty),
                      json::Field("root", &AssetBrowseInput::root, json::kOmitEmpty),
                      json::Field("folderId", &AssetBrowseInput::folder_id, json::kOmitEmpty),
                      json::Field("cursor", &AssetBrowseInput::cursor, json::kOmitEmpty),
                      json::Field("limit", &AssetBrowseInput::limit, json::kOmitEmpty));
  // Page sizes differ from the search tool: 30 by default and 100 at most, against 20 and 50. The
  // numbers here are only text for the agent, so a changed limit needs this text changed along
  // with the code that applies it.
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"scope", "project 或 global；默认当前会话的范围。"},
      {"root", "默认 library；项目还可以读取 legacy-work。"},
      {"folderId", "要浏览的文件夹；空表示素材库根目录。"},
      {"cursor", "上一页返回的 nextCursor。"},
      {"limit", "每页数量，默认 30，最多 100。"},
  }};
};

struct AssetBrowseOutput {
  std::string scope;
  std::string root;
  // Left out of the JSON when unset, while ancestors is written even when it is empty.
  std::optional<LibraryFolder> current_folder;
  std::vector<LibraryFolder> ancestors;
  std::vector<LibraryEntry> items;
  std::string next_cursor;
  int64_t catalog_revision = 0;
  std::string sync_state;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetBrowseOutput::scope),
      json::Field("root", &AssetBrowseOutput::root),
      json::Field("currentFolder", &AssetBrowseOutput::current_folder, json::kOmitEmpty),
      json::Field("ancestors", &AssetBrowseOutput::ancestors),
      json::Field("items", &AssetBrowseOutput::items),
      json::Field("nextCursor", &AssetBrowseOutput::next_cursor, json::kOmitEmpty),
      json::Field("catalogRevision", &AssetBrowseOutput::catalog_revision),
      json::Field("syncState", &AssetBrowseOutput::sync_state));
};

struct AssetGetInput {
  std::string scope;
  std::string asset_id;
  // The agent has to ask for the local path; without this flag the answer is meant to carry the
  // asset's record alone.
  bool include_local_file = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetGetInput::scope, json::kOmitEmpty),
      json::Field("assetId", &AssetGetInput::asset_id),
      json::Field("includeLocalFile", &AssetGetInput::include_local_file, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 3> kJsonDescriptions = {{
      {"scope", "project 或 global；默认当前会话的范围。"},
      {"assetId", "search_assets 或 browse_asset_library 返回的真实素材 id。"},
      {"includeLocalFile", "为 true 时返回经过校验的本地文件路径。"},
  }};
};

struct AssetLocalFile {
  std::string path;
  // Omit-empty, so a reader must cope with a file that comes without a hash. Path, size and
  // revision are written in every case.
  std::string sha256;
  int64_t size_bytes = 0;
  int64_t revision = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &AssetLocalFile::path),
                      json::Field("sha256", &AssetLocalFile::sha256, json::kOmitEmpty),
                      json::Field("sizeBytes", &AssetLocalFile::size_bytes),
                      json::Field("revision", &AssetLocalFile::revision));
};

struct AssetGetOutput {
  LibraryAsset asset;
  int64_t catalog_revision = 0;
  // Answers include_local_file. Unset leaves no localFile key, so an absent file cannot be
  // confused with one whose path is empty.
  std::optional<AssetLocalFile> local_file;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("asset", &AssetGetOutput::asset),
                      json::Field("catalogRevision", &AssetGetOutput::catalog_revision),
                      json::Field("localFile", &AssetGetOutput::local_file, json::kOmitEmpty));
};

struct AssetPreviewInput {
  std::string scope;
  std::string asset_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetPreviewInput::scope, json::kOmitEmpty),
                      json::Field("assetId", &AssetPreviewInput::asset_id));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"scope", "project 或 global；默认当前会话的范围。"},
      {"assetId", "要预览的真实素材 id。"},
  }};
};

struct AssetPreviewOutput {
  LibraryAsset asset;
  // Written in every answer, so the agent can tell a missing preview from a shown one even when
  // message and mimeType are both left out.
  std::string preview_kind;  // "image", "video_poster", "unavailable" or "unsupported"
  std::string message;
  // Separate from asset.mime_type: for "video_poster" the preview is an image while the asset
  // itself is a video.
  std::string mime_type;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("asset", &AssetPreviewOutput::asset),
                      json::Field("previewKind", &AssetPreviewOutput::preview_kind),
                      json::Field("message", &AssetPreviewOutput::message, json::kOmitEmpty),
                      json::Field("mimeType", &AssetPreviewOutput::mime_type, json::kOmitEmpty));
};

// What PreviewAsset answers: the record, and the preview bytes that travel as an image item.
struct AssetPreview {
  AssetPreviewOutput output;
  // Raw bytes, which may contain zeros, so the length comes from size() and not from a terminator.
  // This struct has no kJsonFields: only output is a JSON record, and the bytes stay outside it.
  std::string bytes;
};

// Neither key is omit-empty, so a target names both document and section once it is given.
struct AssetUseTarget {
  std::string document_id;
  std::string section_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &AssetUseTarget::document_id),
                      json::Field("sectionId", &AssetUseTarget::section_id));
};

struct AssetUseInput {
  // Required here, while the search, browse, get and preview tools fall back to the session's
  // scope. One scope covers the whole call, so all asset_ids come from the same library.
  std::string scope;
  std::vector<std::string> asset_ids;
  std::string purpose;
  // Whether it is needed depends on purpose: candidate needs a target and reference takes none. A
  // list of required keys cannot express that, so the key is optional in the schema and the
  // description states the rule.
  std::optional<AssetUseTarget> target;
  // Identifies the operation across retries. A retry repeats the same id with the same arguments;
  // a new piece of work takes a new id.
  std::string operation_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetUseInput::scope),
                      json::Field("assetIds", &AssetUseInput::asset_ids),
                      json::Field("purpose", &AssetUseInput::purpose),
                      json::Field("target", &AssetUseInput::target, json::kOmitEmpty),
                      json::Field("operationId", &AssetUseInput::operation_id));
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"scope", "素材所在的素材库：project 或 global，必须明确填写。"},
      {"assetIds", "1–20 个同一素材库的真实素材 id。"},
      {"purpose", "reference 准备生成参考；candidate 追加创作候选。"},
      {"target", "candidate 必填的文档与章节；reference 不填。"},
      {"operationId", "本次操作的唯一 id；技术重试保持这个 id 和所有参数不变。"},
  }};
};

struct AssetUseItem {
  // The id the agent sent, written for each item, so a result can be matched to its request even
  // when project_asset_id is empty.
  std::string source_asset_id;
  std::string project_asset_id;
  // Optional, so that "no revision to report" is unset and need not be written as 0.
  std::optional<int64_t> project_revision;
  std::string sha256;
  // Not omit-empty, so false is spelled out and the agent need not guess what a missing key means.
  bool added = false;
  // Concerns this item alone, and an empty text drops the key. The status in AssetUseOutput speaks
  // for the whole operation.
  std::string error;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sourceAssetId", &AssetUseItem::source_asset_id),
      json::Field("projectAssetId", &AssetUseItem::project_asset_id, json::kOmitEmpty),
      json::Field("projectRevision", &AssetUseItem::project_revision, json::kOmitEmpty),
      json::Field("sha256", &AssetUseItem::sha256, json::kOmitEmpty),
      json::Field("added", &AssetUseItem::added),
      json::Field("error", &AssetUseItem::error, json::kOmitEmpty));
};

struct AssetUseOutput {
  std::string operation_id;
  std::string status;
  std::vector<AssetUseItem> items;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("operationId", &AssetUseOutput::operation_id),
      json::Field("status", &AssetUseOutput::status), json::Field("items", &AssetUseOutput::items));
};

struct AssetImportFile {
  std::string path;
  // Empty means the source file's own name is kept.
  std::string filename;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &AssetImportFile::path),
                      json::Field("filename", &AssetImportFile::filename, json::kOmitEmpty));
  // These texts belong to the nested record, one level below the files entry in AssetImportInput,
  // which describes the list as a whole.
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"path", "普通文件的绝对路径，只能位于当前 Agent 工作目录或本会话临时目录。"},
      {"filename", "可选的目标文件名，默认源文件名，不含目录。"},
  }};
};

struct AssetImportInput {
  std::string scope;
  std::vector<AssetImportFile> files;
  std::string folder_id;
  // May be left out, as keep-both is both the default and the only value described. Importing a
  // second cat.png thus gives a second asset id and leaves the first asset alone.
  std::string policy;
  // A retry must also find the same file contents. The record carries only paths, so a file edited
  // between two tries would change the operation without changing any argument.
  std::string operation_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetImportInput::scope),
                      json::Field("files", &AssetImportInput::files),
                      json::Field("folderId", &AssetImportInput::folder_id, json::kOmitEmpty),
                      json::Field("policy", &AssetImportInput::policy, json::kOmitEmpty),
                      json::Field("operationId", &AssetImportInput::operation_id));
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"scope", "导入的目标素材库：project 或 global。"},
      {"files", "1–20 个本地文件，每个最多 200 MiB。"},
      {"folderId", "目标素材库文件夹，默认素材库根目录。"},
      {"policy", "只支持 keep-both（默认）：同名时保留为不同 id，绝不覆盖已有素材。"},
      {"operationId", "本次操作的唯一 id；技术重试保持这个 id、所有参数和源文件内容不变。"},
  }};
};

struct AssetImportItem {
  // The path links a result to its input file, since an imported file has no asset id before the
  // call.
  std::string path;
  std::string status;
  // Unset when there is no asset to show for the file; status and error then carry the outcome.
  std::optional<LibraryAsset> asset;
  std::string error;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("path", &AssetImportItem::path), json::Field("status", &AssetImportItem::status),
      json::Field("asset", &AssetImportItem::asset, json::kOmitEmpty),
      json::Field("error", &AssetImportItem::error, json::kOmitEmpty));
};

struct AssetImportOutput {
  std::string operation_id;
  std::string status;
  std::vector<AssetImportItem> items;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &AssetImportOutput::operation_id),
                      json::Field("status", &AssetImportOutput::status),
                      json::Field("items", &AssetImportOutput::items));
};

struct AssetFolderCreateInput {
  std::string scope;
  // Required although it may be empty: the agent has to write "" to mean the root. With
  // omit-empty, a forgotten parent would look the same as a deliberate choice of the root.
  std::string parent_folder_id;
  std::string name;
  std::string operation_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetFolderCreateInput::scope),
                      json::Field("parentFolderId", &AssetFolderCreateInput::parent_folder_id),
                      json::Field("name", &AssetFolderCreateInput::name),
                      json::Field("operationId", &AssetFolderCreateInput::operation_id));
  // The list need not cover each field; scope and name have no entry in it.
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"parentFolderId", "父文件夹 id；空字符串明确表示素材库根目录。"},
      {"operationId", "本次操作的唯一 id；技术重试保持这个 id 和所有参数不变。"},
  }};
};

struct AssetFolderUpdateInput {
  std::string scope;
  std::string folder_id;
  // The folder revision the agent last read. The key is required, so the agent has to have seen
  // the folder before changing it.
  int64_t expected_revision = 0;
  std::optional<std::string> name;
  // Unset keeps the parent and an empty string moves the folder to the root. With folderId "f1",
  // expectedRevision 4 and parentFolderId "", f1 goes to the root; without the last key it stays
  // where it is.
  std::optional<std::string> parent_folder_id;
  std::string operation_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetFolderUpdateInput::scope),
      json::Field("folderId", &AssetFolderUpdateInput::folder_id),
      json::Field("expectedRevision", &AssetFolderUpdateInput::expected_revision),
      json::Field("name", &AssetFolderUpdateInput::name, json::kOmitEmpty),
      json::Field("parentFolderId", &AssetFolderUpdateInput::parent_folder_id, json::kOmitEmpty),
      json::Field("operationId", &AssetFolderUpdateInput::operation_id));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"parentFolderId", "不填保持父目录；空字符串移回素材库根目录。"},
      {"operationId", "本次操作的唯一 id；技术重试保持这个 id 和所有参数不变。"},
  }};
};

struct AssetFolderOutput {
  std::string scope;
  std::string operation_id;
  // The whole folder comes back with its revision, which is the number to send with the next
  // update.
  LibraryFolder folder;
  std::string message;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetFolderOutput::scope),
                      json::Field("operationId", &AssetFolderOutput::operation_id),
                      json::Field("folder", &AssetFolderOutput::folder),
                      json::Field("message", &AssetFolderOutput::message, json::kOmitEmpty));
};

// The catalog's batch patch with the description the agent reads.
struct AssetPatch : service::assetcatalog::legacy::BatchMutationPatch {
  // Hides a member of the same name in the base, if there is one. The struct adds no data and no
  // field table, so filename has to be a JSON key of the base patch for this text to reach it.
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {
      {{"filename", "完整文件名；普通改名保留扩展名，不做任何转换。"}}};
};

struct AssetUpdateItem {
  std::string asset_id;
  // Kept per item, so one batch can hold assets at different revisions, such as one at 3 and
  // another at 7.
  int64_t expected_revision = 0;
  AssetPatch patch;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &AssetUpdateItem::asset_id),
                      json::Field("expectedRevision", &AssetUpdateItem::expected_revision),
                      json::Field("patch", &AssetUpdateItem::patch));
};

struct AssetUpdateInput {
  std::string scope;
  // The description asks for 1–50 items from one library; the vector itself accepts any number,
  // including none.
  std::vector<AssetUpdateItem> items;
  std::string operation_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &AssetUpdateInput::scope),
                      json::Field("items", &AssetUpdateInput::items),
                      json::Field("operationId", &AssetUpdateInput::operation_id));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {
      {{"items", "1–50 个同一素材库的素材，每个带当前 revision。"}}};
};

// Carries no destination: all assets of one call go to the same folder, named once in
// AssetMoveInput.
struct AssetMoveItem {
  std::string asset_id;
  int64_t expected_revision = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &AssetMoveItem::asset_id),
                      json::Field("expectedRevision", &AssetMoveItem::expected_revision));
};

struct AssetMoveInput {
  std::string scope;
  std::vector<AssetMoveItem> items;
  // Required and allowed to be empty, as with parent_folder_id on folder creation: "" moves the
  // assets to the library root, and leaving the key out does not fit the schema.
  std::string destination_folder_id;
  std::string operation_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetMoveInput::scope), json::Field("items", &AssetMoveInput::items),
      json::Field("destinationFolderId", &AssetMoveInput::destination_folder_id),
      json::Field("operationId", &AssetMoveInput::operation_id));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"items", "1–50 个同一素材库的素材，每个带当前 revision。"},
      {"destinationFolderId", "同一素材库的目标文件夹；空字符串移回素材库根目录。"},
  }};
};

struct AssetMutationItem {
  std::string asset_id;
  std::string status;
  // When set, it holds the asset's own revision, which a following change needs as its
  // expectedRevision.
  std::optional<LibraryAsset> asset;
  std::string error;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &AssetMutationItem::asset_id),
                      json::Field("status", &AssetMutationItem::status),
                      json::Field("asset", &AssetMutationItem::asset, json::kOmitEmpty),
                      json::Field("error", &AssetMutationItem::error, json::kOmitEmpty));
};

// Results are listed per asset id, so one answer can report a mix of outcomes. Read each item's
// status and error as well as the overall status.
struct AssetMutationOutput {
  std::string operation_id;
  std::string status;
  std::vector<AssetMutationItem> items;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &AssetMutationOutput::operation_id),
                      json::Field("status", &AssetMutationOutput::status),
                      json::Field("items", &AssetMutationOutput::items));
};

}  // namespace pluvo::mcpservers::assetlibrary
