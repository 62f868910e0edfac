// Import of an exchange file as a new document: the preparation that preview and import
// share (fresh identities from the operation id, remapped sections, rewritten mentions,
// media and image checks, the preview hash) and the creation behind the confirmed hash.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/markdownblocks/block_identities.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documentrecords/document_media_ids.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/document_text_patterns.h"
#include "services/server/internal/service/documents/exchange_codec.h"
#include "services/server/internal/service/documents/sections/document_anchors.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_history.h"
#include "services/server/internal/service/documents/sections/section_markers.h"
#include "services/server/internal/service/documents/sections/section_mentions.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocument;

constexpr size_t kMaxOperationIDBytes = 100;
// The size every stored document keeps to (ValidateDatabaseDocument).
constexpr size_t kMaxImportContentBytes = 4 * 1024 * 1024;
// The length of the section ids an import gives.
constexpr size_t kImportSectionIDBytes = 32;
constexpr std::string_view kImportMentionPrefix = "mention://";
constexpr std::string_view kImportStale = "文件、选项或引用已变化，请重新预览并确认";

constexpr std::string_view kWarnCopy =
    "将在项目根目录新建副本，保留现有文档；文档与章节使用新身份，文件中的旧版本号不用于覆盖。";
constexpr std::string_view kWarnNormalized =
    "标题和标签将按现有保存规则去除多余空白、空标签及重复标签。";
constexpr std::string_view kWarnPlacement = "源文件夹和父文档关系不导入；副本放在项目根目录。";
constexpr std::string_view kWarnAssets =
    "素材源文件不随文档导入，仅使用已关联当前项目的同一素材；不会复制或自动关联。";
constexpr std::string_view kWarnRemoteImage =
    "正文含外部图片地址，保留原地址但不会下载图片，离线时可能不可用。";

const RE2& ImportSectionIDPattern() {
  // Shared by every thread until the process ends.
  static const RE2& re = *new RE2("^section_[A-Za-z0-9_-]+$");
  return re;
}

std::string_view ImportGroup(const re2::StringPiece& piece) {
  return piece.data() == nullptr ? std::string_view()
                                 : std::string_view(piece.data(), piece.size());
}

std::vector<std::string_view> SplitImportLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
}

template <typename Line>
std::string JoinImportLines(const std::vector<Line>& lines) {
  size_t size = 0;
  for (const Line& line : lines) size += std::string_view(line).size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(std::string_view(lines[i]));
  }
  return out;
}

bool IsImportIndentedCodeLine(std::string_view line) {
  return line.starts_with("    ") || line.starts_with("\t");
}

// The hash of the seed's text pieces, as every derived identity uses it.
std::string ImportHash(std::string_view text) { return DocumentContentHash(text); }

// The first runes of text, at most count of them.
std::string_view ImportFirstRunes(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t runes = 0; runes < count && pos < text.size(); ++runes) {
    char32_t rune = 0;
    const size_t n = utf8::DecodeRune(text.substr(pos), &rune);
    pos += n == 0 ? 1 : n;
  }
  return text.substr(0, pos);
}

// The part of a target from its first "?" or "#" on; "" without one.
std::string_view ImportTargetSuffix(std::string_view target) {
  const size_t cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? std::string_view() : target.substr(cut);
}

struct ExchangeMention {
  std::string document_id;
  std::string section_id;  // empty when the mention names the whole document
};

// Reads "mention://<document>[/<section>]" with each part percent-encoded; nullopt for
// anything else.
std::optional<ExchangeMention> ParseExchangeMention(std::string_view target) {
  const size_t cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  if (target.starts_with(kImportMentionPrefix)) target.remove_prefix(kImportMentionPrefix.size());
  const std::vector<std::string> parts = strings::Split(target, "/");
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  std::optional<std::string> document = PercentDecode(parts[0]);
  if (!document || document->empty() || document->find_first_of("?#") != std::string::npos) {
    return std::nullopt;
  }
  ExchangeMention mention{.document_id = std::move(*document)};
  if (parts.size() == 2) {
    std::optional<std::string> section = PercentDecode(parts[1]);
    if (!section || !RE2::FullMatch(*section, ImportSectionIDPattern())) return std::nullopt;
    mention.section_id = std::move(*section);
  }
  return mention;
}

// Every line with a canonical marker outside code fences gets the n-th derived id of the
// seed; headings without a marker get one first.
struct RemappedSections {
  std::string markdown;
  std::map<std::string, std::string> ids;  // old id to new id
};

RemappedSections RemapImportSections(std::string_view markdown, std::string_view seed) {
  const std::string anchored = sections::EnsureDocumentAnchors(markdown, {});
  std::vector<std::string> lines;
  for (std::string_view line : SplitImportLines(anchored)) lines.emplace_back(line);
  RemappedSections out;
  sections::FenceState fence;
  int ordinal = 0;
  for (std::string& line : lines) {
    const bool inside = fence.open;
    fence.Update(line);
    if (inside) continue;
    const std::string old_id = sections::CanonicalIDFromLine(line);
    if (old_id.empty()) continue;
    const std::string new_id =
        "section_" + ImportHash(Sprintf("%s:%d", seed, ordinal++)).substr(0, 24);
    out.ids[old_id] = new_id;
    line = sections::FormatSectionMarker(new_id);
  }
  out.markdown = JoinImportLines(lines);
  return out;
}

// The Markdown with fences, their contents and indented code blanked; lines keep their
// places.
std::string ExchangeProse(std::string_view markdown) {
  std::vector<std::string_view> lines = SplitImportLines(markdown);
  sections::FenceState fence;
  for (std::string_view& line : lines) {
    const bool inside = fence.open;
    fence.Update(line);
    if (inside || fence.open || IsImportIndentedCodeLine(line)) line = std::string_view();
  }
  return JoinImportLines(lines);
}

// What resolving the file's mentions against the project found.
class MentionResolver {
 public:
  MentionResolver(std::string_view file_document_id, std::string_view new_document_id,
                  const RemappedSections& remapped, const std::vector<WorkspaceDocument>& stored)
      : file_document_id_(file_document_id), new_document_id_(new_document_id) {
    for (const std::string& id : SectionIDs(remapped.markdown)) new_sections_.insert(id);
    remapped_ids_ = &remapped.ids;
    for (const WorkspaceDocument& doc : stored) documents_.emplace(doc.id, &doc);
  }

  // The content with every recognised mention of the file's own document pointed at the
  // copy; other targets stay as they are.
  std::string Rewrite(std::string_view markdown) {
    std::vector<std::string_view> lines = SplitImportLines(markdown);
    std::vector<std::string> rewritten(lines.size());
    sections::FenceState fence;
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool inside = fence.open;
      fence.Update(lines[i]);
      rewritten[i] = inside || IsImportIndentedCodeLine(lines[i]) ? std::string(lines[i])
                                                                  : RewriteLine(lines[i]);
    }
    return JoinImportLines(rewritten);
  }

  int64_t reference_count() const { return static_cast<int64_t>(keys_.size()); }
  const std::map<std::string, int64_t>& references() const { return references_; }
  std::vector<std::string>& blockers() { return blockers_; }
  std::vector<std::string>& warnings() { return warnings_; }

 private:
  static std::vector<std::string> SectionIDs(std::string_view markdown) {
    std::vector<std::string> ids;
    for (const sections::IdentifiedHistorySection& s :
         sections::HistorySectionsFromContent(markdown)) {
      ids.push_back(s.section_id);
    }
    return ids;
  }

  std::string RewriteLine(std::string_view line) {
    std::string out;
    re2::StringPiece groups[3];
    size_t pos = 0;
    size_t copied = 0;
    while (pos <= line.size() &&
           EscapedMentionLinkPattern().Match(line, pos, line.size(), RE2::UNANCHORED, groups, 3)) {
      const size_t begin = static_cast<size_t>(groups[0].data() - line.data());
      const size_t end = begin + groups[0].size();
      const std::string_view match = line.substr(begin, end - begin);
      std::string_view target = ImportGroup(groups[1]);
      if (target.empty()) target = ImportGroup(groups[2]);
      out.append(line.substr(copied, begin - copied));
      if (target.starts_with(kImportMentionPrefix)) {
        const std::string& resolved = Resolve(std::string(target));
        const size_t at = match.find(target);
        out.append(match.substr(0, at));
        out.append(resolved);
        out.append(match.substr(at + target.size()));
      } else {
        out.append(match);
      }
      copied = end;
      pos = end > begin ? end : end + 1;
    }
    out.append(line.substr(copied));
    return out;
  }

  // Each distinct target text once.
  const std::string& Resolve(const std::string& target) {
    auto cached = resolved_.find(target);
    if (cached != resolved_.end()) return cached->second;
    return resolved_.emplace(target, ResolveFresh(target)).first->second;
  }

  std::string ResolveFresh(const std::string& target) {
    std::optional<ExchangeMention> mention = ParseExchangeMention(target);
    if (!mention) {
      blockers_.push_back("无法识别的文档引用：" + target);
      return target;
    }
    const std::string key = mention->document_id + "/" + mention->section_id;
    keys_.insert(key);
    if (!file_document_id_.empty() && mention->document_id == file_document_id_) {
      std::string section;
      if (!mention->section_id.empty()) {
        auto mapped = remapped_ids_->find(mention->section_id);
        if (mapped == remapped_ids_->end() || !new_sections_.contains(mapped->second)) {
          blockers_.push_back("文件内的自引用章节不存在：" + mention->section_id);
          return target;
        }
        section = mapped->second;
      }
      return sections::WorkspaceSectionMentionHref(new_document_id_, section) +
             std::string(ImportTargetSuffix(target));
    }
    auto found = documents_.find(mention->document_id);
    bool present = found != documents_.end();
    if (present && !mention->section_id.empty()) {
      const std::vector<std::string> ids = SectionIDs(found->second->content);
      present = std::find(ids.begin(), ids.end(), mention->section_id) != ids.end();
    }
    if (!present) {
      blockers_.push_back("目标项目中缺少引用文档或章节：" + key);
      return target;
    }
    const WorkspaceDocument& doc = *found->second;
    references_[doc.id] = doc.version;
    if (found_keys_.insert(key).second) {
      warnings_.push_back(
          Sprintf("引用将连接目标项目中的「%s」（版本 %d）。", doc.title, doc.version));
    }
    return target;
  }

  std::string file_document_id_;
  std::string new_document_id_;
  const std::map<std::string, std::string>* remapped_ids_ = nullptr;
  std::unordered_set<std::string> new_sections_;
  std::unordered_map<std::string, const WorkspaceDocument*> documents_;
  std::unordered_map<std::string, std::string> resolved_;
  std::set<std::string> keys_;
  std::set<std::string> found_keys_;
  std::map<std::string, int64_t> references_;
  std::vector<std::string> blockers_;
  std::vector<std::string> warnings_;
};

// What the preview hash covers, in this order.
struct ImportHashRequest {
  std::string filename;
  std::string content;
  std::string operation_id;
  std::optional<std::string> title;
  std::optional<std::string> category;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("filename", &ImportHashRequest::filename),
                      json::Field("content", &ImportHashRequest::content),
                      json::Field("operationId", &ImportHashRequest::operation_id),
                      json::Field("title", &ImportHashRequest::title, json::kOmitEmpty),
                      json::Field("category", &ImportHashRequest::category, json::kOmitEmpty));
};

struct ImportHashRecord {
  std::string project;
  ImportHashRequest request;
  WorkspaceDocument document;
  std::map<std::string, int64_t> references;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Project", &ImportHashRecord::project),
                      json::Field("Request", &ImportHashRecord::request),
                      json::Field("Document", &ImportHashRecord::document),
                      json::Field("References", &ImportHashRecord::references));
};

Result<std::string> ImportPreviewHash(std::string_view project,
                                      const DocumentImportRequest& request,
                                      const WorkspaceDocument& document,
                                      const std::map<std::string, int64_t>& references) {
  const ImportHashRecord record{.project = std::string(project),
                                .request = {.filename = request.filename,
                                            .content = request.content,
                                            .operation_id = request.operation_id,
                                            .title = request.title,
                                            .category = request.category},
                                .document = document,
                                .references = references};
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(record));
  return ImportHash(text);
}

// The image targets of the prose: media addresses pass, remote ones warn once per image,
// anything else (local paths, data URLs) blocks.
void CheckImportImages(std::string_view prose, std::vector<std::string>& warnings,
                       std::vector<std::string>& blockers) {
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= prose.size() &&
         ImageReferencePattern().Match(prose, pos, prose.size(), RE2::UNANCHORED, groups, 3)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - prose.data());
    const size_t end = begin + groups[0].size();
    pos = end > begin ? end : end + 1;
    std::string_view target = ImportGroup(groups[1]);
    if (target.empty()) target = ImportGroup(groups[2]);
    if (!documentrecords::DocumentMediaIDs(target).empty()) continue;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      warnings.emplace_back(kWarnRemoteImage);
    } else {
      blockers.push_back("本地或内嵌图片须先上传素材库并使用素材地址：" +
                         std::string(ImportFirstRunes(target, 200)));
    }
  }
}

// The import creates the document with fresh block identities, which must read back for
// the creation to store it: a text whose identities would not fails the preparation as it
// would fail the creation, so the preview never offers an import that cannot succeed.
Error CheckNewDocumentIdentities(const WorkspaceDocument& doc) {
  const markdownblocks::VersionedDocument next{
      .id = doc.id, .version = doc.version, .content = doc.content};
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<markdownblocks::DocumentBlockIdentity> identities,
      markdownblocks::ReconcileBlockIdentities(markdownblocks::VersionedDocument{}, next));
  markdownblocks::VersionedDocument saved = next;
  saved.block_identities = &identities;
  Result<markdownblocks::VersionedBlocks> read = markdownblocks::ReadVersionedBlocks(saved);
  return read.ok() ? Error() : read.error();
}

}  // namespace

Result<PreparedDocumentImport> Service::PrepareDocumentImport(
    const Context& ctx, std::string_view project_id, const DocumentImportRequest& request) const {
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  if (!domain::ValidCatalogID(request.operation_id) ||
      request.operation_id.size() > kMaxOperationIDBytes) {
    return Errorf("%w: operationId 无效", ErrInvalidDocumentInput);
  }
  std::string operation = project;
  operation += '\0';
  operation += request.operation_id;
  const std::string seed = ImportHash(operation);
  const std::string document_id = "doc-import-" + seed.substr(0, 32);
  // Splitting and joining the blocks of a file costs several times its size: a plain Markdown
  // file whose text alone is too long for a document is refused first, as it would be later.
  if (std::optional<PlainMarkdownFile> plain =
          ReadPlainMarkdownFile(request.filename, request.content);
      plain && plain->text_floor > kMaxImportContentBytes) {
    const std::string& title = request.title ? *request.title : plain->title;
    if (strings::TrimSpace(title).empty()) {
      return Errorf("%w: 文档标题不能为空", ErrInvalidDocumentInput);
    }
    if (Error refused = ValidateDocumentParts(
            document_id, strings::TrimSpaceCopy(title), request.content,
            request.category ? std::string_view(*request.category) : "reference")) {
      return refused;
    }
  }
  bool asset_ids_present = false;
  Result<DocumentContentSnapshot> decoded =
      DecodeDocumentExchange(request.filename, request.content, &asset_ids_present);
  if (!decoded.ok()) return Errorf("%w: %v", ErrInvalidDocumentInput, decoded.error());
  const DocumentContentSnapshotData& file = decoded->document;
  Result<std::string> markdown = DatabaseDocumentMarkdown(*decoded);
  if (!markdown.ok()) return Errorf("%w: %v", ErrInvalidDocumentInput, markdown.error());
  if (Error err = ValidateExchangeAnchors(*markdown)) {
    return Errorf("%w: %v", ErrInvalidDocumentInput, err);
  }

  // Remapping reads the whole text as Markdown, which costs many times its size: a text
  // that stays too long for a document whatever the remapping does (new markers are only
  // added, and replaced ones can shrink by at most their id's excess over the new length)
  // fails now with the refusal the check after remapping would give.
  size_t shrink = 0;
  for (const DocumentRawBlock& block : file.body) {
    if (block.id.size() > kImportSectionIDBytes) shrink += block.id.size() - kImportSectionIDBytes;
  }
  if (markdown->size() > kMaxImportContentBytes + shrink) {
    const std::string& title = request.title ? *request.title : file.title;
    if (strings::TrimSpace(title).empty()) {
      return Errorf("%w: 文档标题不能为空", ErrInvalidDocumentInput);
    }
    WorkspaceDocument oversized;
    oversized.id = document_id;
    oversized.title = strings::TrimSpaceCopy(title);
    oversized.category = request.category ? *request.category : file.category;
    // Borrowed, not copied: the text may be tens of MiB.
    oversized.content = std::move(*markdown);
    Error refused = ValidateDatabaseDocument(oversized);
    *markdown = std::move(oversized.content);
    if (refused) return refused;
  }
  const RemappedSections remapped = RemapImportSections(*markdown, seed);

  const std::string& title_source = request.title ? *request.title : file.title;
  WorkspaceDocument doc;
  doc.id = document_id;
  doc.title = strings::TrimSpaceCopy(title_source);
  doc.content = remapped.markdown;
  doc.category = request.category ? *request.category : file.category;
  doc.tags = documentrecords::NormalizeDocumentTags(file.tags);
  doc.version = 1;
  if (doc.title.empty()) return Errorf("%w: 文档标题不能为空", ErrInvalidDocumentInput);
  PLUVO_TRY(ValidateDatabaseDocument(doc));

  PreparedDocumentImport out;
  DocumentImportPreview& preview = out.preview;
  preview.warnings.emplace_back(kWarnCopy);
  if (doc.title != title_source || doc.tags != file.tags) {
    preview.warnings.emplace_back(kWarnNormalized);
  }
  if (!file.folder_id.empty() || !file.parent_id.empty()) {
    preview.warnings.emplace_back(kWarnPlacement);
  }

  ProjectLock lock = ReadProject(project);
  PLUVO_ASSIGN_OR_RETURN(std::vector<WorkspaceDocument> stored,
                         LoadDocumentsFromDBUnlocked(ctx, project));
  MentionResolver mentions(file.id, document_id, remapped, stored);
  doc.content = mentions.Rewrite(remapped.markdown);
  PLUVO_TRY(ValidateDatabaseDocument(doc));
  PLUVO_TRY(CheckNewDocumentIdentities(doc));
  preview.blockers = std::move(mentions.blockers());
  for (std::string& warning : mentions.warnings()) preview.warnings.push_back(std::move(warning));
  preview.references = mentions.reference_count();
  out.references = mentions.references();

  const std::vector<std::string> media = documentrecords::DocumentMediaIDs(doc.content);
  preview.assets = static_cast<int64_t>(media.size());
  if (asset_ids_present && file.asset_ids != media) {
    preview.blockers.emplace_back("assetIds 与正文中的素材引用不一致");
  }
  if (!media.empty()) {
    if (Error err = contents_->ValidateImportAssets(ctx, project, media)) {
      // A refused id is the file's problem; a store that failed is not a blocker to show.
      if (err.Kind() != ErrorKind::kInvalidInput) return err;
      preview.blockers.push_back(err.Message());
    }
    preview.warnings.emplace_back(kWarnAssets);
  }
  CheckImportImages(ExchangeProse(doc.content), preview.warnings, preview.blockers);

  for (const DocumentRawBlock& block : DatabaseDocumentBlocks(doc.content)) {
    if (block.type == "section") ++preview.sections;
  }
  preview.can_import = preview.blockers.empty();
  PLUVO_ASSIGN_OR_RETURN(preview.preview_hash,
                         ImportPreviewHash(project, request, doc, out.references));
  preview.document = std::move(doc);
  return out;
}

Result<DocumentImportPreview> Service::PreviewDocumentImport(
    const Context& ctx, std::string_view project_id, const DocumentImportRequest& request) const {
  PLUVO_ASSIGN_OR_RETURN(PreparedDocumentImport prepared,
                         PrepareDocumentImport(ctx, project_id, request));
  return std::move(prepared.preview);
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::ImportDocument(
    const Context& ctx, std::string_view project_id, const DocumentImportRequest& request) const {
  PLUVO_ASSIGN_OR_RETURN(PreparedDocumentImport prepared,
                         PrepareDocumentImport(ctx, project_id, request));
  const DocumentImportPreview& preview = prepared.preview;
  if (!preview.can_import || request.preview_hash.empty() ||
      request.preview_hash != preview.preview_hash) {
    return Errorf("%w: %s", ErrInvalidDocumentInput, kImportStale);
  }
  documentrecords::CreateWorkspaceDocumentRequest create;
  create.id = preview.document.id;
  create.title = preview.document.title;
  create.content = preview.document.content;
  create.category = preview.document.category;
  create.tags = preview.document.tags;
  return CreateDatabaseDocumentWithReferences(ctx, project_id, &prepared.references, create);
}

}  // namespace pluvo::service::documents
