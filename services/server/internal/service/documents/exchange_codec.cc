#include "services/server/internal/service/documents/exchange_codec.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/base/yaml.h"
#include "packages/base/yaml_writer.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents {
namespace {

using nlohmann::ordered_json;

constexpr int kMaxExchangeDepth = 64;
constexpr int64_t kExchangeNodeBudget = 100000;

constexpr std::string_view kErrFileLimits = "文件须为 UTF-8，且不超过 32 MiB";
constexpr std::string_view kErrUnsupportedExtension = "仅支持 JSON、YAML 和 Markdown 文档";
constexpr std::string_view kErrBadJSON = "JSON 格式错误";
constexpr std::string_view kErrFrontMatterOpen = "Markdown frontmatter 未闭合";
constexpr std::string_view kErrFrontMatterBody = "Markdown frontmatter 不能重复包含 body";
constexpr std::string_view kErrOneDocument = "文件只能包含一个文档";
constexpr std::string_view kErrTooComplex = "文档结构过于复杂";
constexpr std::string_view kErrCustomTag = "不支持自定义 YAML 标签";
constexpr std::string_view kErrKeyNotString = "字段名必须是字符串，不支持 YAML 合并";
constexpr std::string_view kErrUnsupportedValue = "不支持 YAML 别名、标签或此字段值";
constexpr std::string_view kErrFormatVersion =
    "不支持的文档格式或版本；需要 quorvel-document / schemaVersion 2 或 3";
constexpr std::string_view kErrIdentity = "结构化文档缺少有效的 id 或 version";
constexpr std::string_view kErrBodyForm = "正文块与章节结构不一致";
constexpr std::string_view kErrExportFormat = "不支持的导出格式";
constexpr std::string_view kErrAnchors = "章节 ID 无效或重复";

Error ExchangeRefusal(std::string_view text) { return Error(std::string(text)); }

// The reader enforces its own bounds a little above the exchange rules, which then count
// exactly: its node count includes mapping keys, and its depth starts one level lower.
yaml::Limits ExchangeReaderLimits() {
  return {.max_bytes = kMaxExchangeFileBytes,
          .max_nodes = 2 * static_cast<size_t>(kExchangeNodeBudget) + 2,
          .max_depth = kMaxExchangeDepth + 1};
}

// The reader's refusals in the words of the exchange file.
Error ExchangeReaderError(const Error& err) {
  const yaml::Refusal* refusal = As<yaml::Refusal>(err);
  if (refusal == nullptr) return Errorf("文档格式错误：%w", err);
  switch (refusal->kind) {
    case yaml::RefusalKind::kAnchorOrAlias:
    case yaml::RefusalKind::kScalarTag:
      return ExchangeRefusal(kErrUnsupportedValue);
    case yaml::RefusalKind::kCollectionTag:
      return ExchangeRefusal(kErrCustomTag);
    case yaml::RefusalKind::kMergeKey:
    case yaml::RefusalKind::kNonScalarKey:
      return ExchangeRefusal(kErrKeyNotString);
    case yaml::RefusalKind::kDuplicateKey:
      return Errorf("重复字段：%s", refusal->key);
    case yaml::RefusalKind::kTooManyNodes:
    case yaml::RefusalKind::kTooDeep:
      return ExchangeRefusal(kErrTooComplex);
    case yaml::RefusalKind::kExtraDocument:
      return ExchangeRefusal(kErrOneDocument);
    case yaml::RefusalKind::kTooLarge:
    case yaml::RefusalKind::kInvalidUTF8:
      break;
  }
  return Errorf("文档格式错误：%w", err);
}

// The reader refuses what the value rules refuse while it reads, but a syntax fault or a
// second document outranks those rules: only a readable single document is held to them.
Error ExchangeReadFailure(std::string_view text, const Error& err) {
  const yaml::Refusal* refusal = As<yaml::Refusal>(err);
  if (refusal == nullptr || refusal->kind == yaml::RefusalKind::kExtraDocument ||
      refusal->kind == yaml::RefusalKind::kTooLarge ||
      refusal->kind == yaml::RefusalKind::kInvalidUTF8) {
    return ExchangeReaderError(err);
  }
  Error syntax = yaml::ScanDocumentSyntax(text, ExchangeReaderLimits());
  const yaml::Refusal* found = As<yaml::Refusal>(syntax);
  if (!syntax.ok() && (found == nullptr || found->kind == yaml::RefusalKind::kExtraDocument)) {
    return ExchangeReaderError(syntax);
  }
  return ExchangeReaderError(err);
}

// The value rules: a node before its children, one budget for the whole tree.
Result<ordered_json> ExchangeNodeValue(const yaml::Node& node, int depth, int64_t* budget) {
  if (--*budget < 0 || depth > kMaxExchangeDepth) return ExchangeRefusal(kErrTooComplex);
  switch (node.kind) {
    case yaml::NodeKind::kSequence: {
      ordered_json list = ordered_json::array();
      for (const yaml::Node& item : node.items) {
        PLUVO_ASSIGN_OR_RETURN(ordered_json value, ExchangeNodeValue(item, depth + 1, budget));
        list.push_back(std::move(value));
      }
      return list;
    }
    case yaml::NodeKind::kMapping: {
      ordered_json map = ordered_json::object();
      for (const yaml::MapEntry& entry : node.entries) {
        // A plain date is a timestamp to a YAML 1.1 reader, so no string key either.
        if (entry.key_kind != yaml::NodeKind::kString ||
            (entry.key_plain && yaml::LooksLikeTimestamp(entry.key))) {
          return ExchangeRefusal(kErrKeyNotString);
        }
        PLUVO_ASSIGN_OR_RETURN(ordered_json value,
                               ExchangeNodeValue(entry.value, depth + 1, budget));
        map[entry.key] = std::move(value);
      }
      return map;
    }
    case yaml::NodeKind::kString:
      // A YAML 1.1 reader would have read a plain date as a timestamp.
      if (node.plain && yaml::LooksLikeTimestamp(node.text))
        return ExchangeRefusal(kErrUnsupportedValue);
      return ordered_json(node.text);
    case yaml::NodeKind::kInt:
      if (node.int_overflow) return ExchangeRefusal(kErrUnsupportedValue);
      return ordered_json(node.int_value);
    case yaml::NodeKind::kBool:
      return ordered_json(node.bool_value);
    case yaml::NodeKind::kNull:
      return ordered_json(nullptr);
    case yaml::NodeKind::kFloat:
      break;
  }
  return ExchangeRefusal(kErrUnsupportedValue);
}

// The plain value of one JSON or YAML object text.
Result<ordered_json> ExchangeObjectValue(std::string_view text) {
  // YAML reads CR LF and a lone CR as line breaks; the parser underneath keeps a CR that
  // ends the input as text, which a front matter's last line would meet.
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized = strings::ReplaceAll(strings::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
    text = normalized;
  }
  Result<std::optional<yaml::Node>> read = yaml::ParseDocument(text, ExchangeReaderLimits());
  if (!read.ok()) return ExchangeReadFailure(text, read.error());
  if (!read->has_value()) return Errorf("文档格式错误：%w", json::kErrEOF);
  int64_t budget = kExchangeNodeBudget - 1;  // the document node itself
  return ExchangeNodeValue(**read, 1, &budget);
}

Error DecodeExchangeValue(const ordered_json& value, DocumentContentSnapshot* out) {
  if (Error err = json::UnmarshalComplete(value.dump(), out)) {
    return Errorf("不支持的字段或字段类型：%w", err);
  }
  return Error();
}

// The member of an object matched as the record reader matches keys: exactly, else
// without regard to letter case.
const ordered_json* ExchangeMember(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// An assetIds list that is there, even empty; null counts as none.
bool HasExchangeAssetIDs(const ordered_json& value) {
  const ordered_json* document = ExchangeMember(value, "document");
  const ordered_json* ids = document ? ExchangeMember(*document, "assetIds") : nullptr;
  return ids != nullptr && !ids->is_null();
}

// A Markdown file with a front matter: the snapshot from the front matter, the body from
// the Markdown after it.
Error DecodeExchangeFrontMatter(std::string_view text, DocumentContentSnapshot* out,
                                bool* asset_ids_present) {
  // The lines are read as views over the text: the front matter is the text between the
  // opening line and the closing one, the body all of it after the closing line.
  const size_t matter_begin = text.find('\n') + 1;
  size_t start = matter_begin;
  std::optional<std::string_view> matter;
  std::string_view rest;
  while (true) {
    const size_t newline = text.find('\n', start);
    std::string_view line = text.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      matter = text.substr(matter_begin, start > matter_begin ? start - 1 - matter_begin : 0);
      if (newline != std::string_view::npos) rest = text.substr(newline + 1);
      break;
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  if (!matter) return ExchangeRefusal(kErrFrontMatterOpen);
  PLUVO_ASSIGN_OR_RETURN(ordered_json value, ExchangeObjectValue(*matter));
  PLUVO_TRY(DecodeExchangeValue(value, out));
  const ordered_json* document = ExchangeMember(value, "document");
  *asset_ids_present = HasExchangeAssetIDs(value);
  const ordered_json* body = document ? ExchangeMember(*document, "body") : nullptr;
  if (body != nullptr && !body->is_null()) return ExchangeRefusal(kErrFrontMatterBody);
  out->document.body = DatabaseDocumentBlocks(rest);
  return Error();
}

// The extension from the last "." of the last path element, lower-cased; "" without one.
std::string_view ExchangeBaseName(std::string_view filename) {
  const size_t slash = filename.rfind('/');
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

std::string_view ExchangeRawExtension(std::string_view base) {
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

Error CheckDecodedExchange(const DocumentContentSnapshot& snapshot, bool structured) {
  if (snapshot.format != kDocumentSnapshotFormat ||
      (snapshot.schema_version != 2 && snapshot.schema_version != 3)) {
    return ExchangeRefusal(kErrFormatVersion);
  }
  if (structured &&
      (strings::TrimSpace(snapshot.document.id).empty() || snapshot.document.version <= 0)) {
    return ExchangeRefusal(kErrIdentity);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string markdown, DatabaseDocumentMarkdown(snapshot));
  // Only the form the block split gives survives a store and a later read unchanged.
  if (DatabaseDocumentBlocks(markdown) != snapshot.document.body)
    return ExchangeRefusal(kErrBodyForm);
  return Error();
}

ordered_json SortedExchangeKeys(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json list = ordered_json::array();
    for (const ordered_json& item : value) list.push_back(SortedExchangeKeys(item));
    return list;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  ordered_json map = ordered_json::object();
  for (const std::string& key : keys) map[key] = SortedExchangeKeys(value.at(key));
  return map;
}

Error DecodeExchangeObjectTracked(std::string_view text, DocumentContentSnapshot* out,
                                  bool* asset_ids_present) {
  PLUVO_ASSIGN_OR_RETURN(ordered_json value, ExchangeObjectValue(text));
  PLUVO_TRY(DecodeExchangeValue(value, out));
  *asset_ids_present = HasExchangeAssetIDs(value);
  return Error();
}

}  // namespace

Error DecodeExchangeObject(std::string_view text, DocumentContentSnapshot* out) {
  bool ignored = false;
  return DecodeExchangeObjectTracked(text, out, &ignored);
}

Result<DocumentContentSnapshot> DecodeDocumentExchange(std::string_view filename,
                                                       std::string_view content,
                                                       bool* asset_ids_present) {
  bool ignored = false;
  if (asset_ids_present == nullptr) asset_ids_present = &ignored;
  *asset_ids_present = false;
  if (content.size() > kMaxExchangeFileBytes || !utf8::Valid(content)) {
    return ExchangeRefusal(kErrFileLimits);
  }
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const std::string_view base = ExchangeBaseName(filename);
  const std::string_view raw_extension = ExchangeRawExtension(base);
  const std::string extension = strings::ToLower(raw_extension);

  DocumentContentSnapshot snapshot;
  bool structured = true;
  if (extension == ".json" || extension == ".yaml" || extension == ".yml") {
    if (extension == ".json" && !ordered_json::accept(content)) return ExchangeRefusal(kErrBadJSON);
    PLUVO_TRY(DecodeExchangeObjectTracked(content, &snapshot, asset_ids_present));
  } else if (extension == ".md" || extension == ".markdown") {
    if (content.starts_with("---\n") || content.starts_with("---\r\n")) {
      PLUVO_TRY(DecodeExchangeFrontMatter(content, &snapshot, asset_ids_present));
    } else {
      structured = false;
      snapshot.format = std::string(kDocumentSnapshotFormat);
      snapshot.schema_version = 2;
      snapshot.document.title = std::string(base.substr(0, base.size() - raw_extension.size()));
      snapshot.document.category = "reference";
      snapshot.document.body = DatabaseDocumentBlocks(content);
    }
  } else {
    return ExchangeRefusal(kErrUnsupportedExtension);
  }
  PLUVO_TRY(CheckDecodedExchange(snapshot, structured));
  return snapshot;
}

std::optional<PlainMarkdownFile> ReadPlainMarkdownFile(std::string_view filename,
                                                       std::string_view content) {
  if (content.size() > kMaxExchangeFileBytes || !utf8::Valid(content)) return std::nullopt;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const std::string_view base = ExchangeBaseName(filename);
  const std::string_view raw_extension = ExchangeRawExtension(base);
  const std::string extension = strings::ToLower(raw_extension);
  if ((extension != ".md" && extension != ".markdown") || content.starts_with("---\n") ||
      content.starts_with("---\r\n")) {
    return std::nullopt;
  }
  PlainMarkdownFile out{.title = std::string(base.substr(0, base.size() - raw_extension.size()))};
  // The block split keeps every other line as it is; a marker line becomes the block's id.
  for (size_t start = 0; start <= content.size();) {
    size_t newline = content.find('\n', start);
    if (newline == std::string_view::npos) newline = content.size();
    const std::string_view line = content.substr(start, newline - start);
    if (line.find("<!--") == std::string_view::npos ||
        sections::CanonicalIDFromLine(line).empty()) {
      out.text_floor += line.size();
    }
    start = newline + 1;
  }
  return out;
}

Result<std::string> EncodeDocumentExchange(std::string_view format,
                                           const DocumentContentSnapshot& snapshot) {
  if (format == "json") {
    PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(snapshot));
    return text + "\n";
  }
  if (format != "yaml" && format != "markdown") return ExchangeRefusal(kErrExportFormat);
  PLUVO_ASSIGN_OR_RETURN(std::string compact, json::MarshalChecked(snapshot));
  ordered_json mapping = SortedExchangeKeys(ordered_json::parse(compact));
  std::string markdown;
  if (format == "markdown") {
    PLUVO_ASSIGN_OR_RETURN(markdown, DatabaseDocumentMarkdown(snapshot));
    mapping["document"].erase("body");
  }
  PLUVO_ASSIGN_OR_RETURN(std::string yaml_text, yaml::Write(mapping));
  if (format == "yaml") return yaml_text;
  return "---\n" + yaml_text + "---\n" + markdown;
}

Error ValidateExchangeAnchors(std::string_view markdown) {
  sections::FenceState fence;
  std::set<std::string> seen;
  // Each line is a view over the text, taken as the walk reaches it.
  for (size_t start = 0;;) {
    const size_t newline = markdown.find('\n', start);
    const std::string_view line = markdown.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    const bool examined = !fence.open;
    fence.Update(line);
    if (examined && line.find("<!--") != std::string_view::npos &&
        line.find("section-id:") != std::string_view::npos) {
      std::string id = sections::CanonicalIDFromLine(line);
      if (id.empty() || !seen.insert(std::move(id)).second) return ExchangeRefusal(kErrAnchors);
    }
    if (newline == std::string_view::npos) return Error();
    start = newline + 1;
  }
}

}  // namespace pluvo::service::documents
