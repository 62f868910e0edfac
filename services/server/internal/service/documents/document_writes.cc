// The document writes of database projects: create, update and delete under expected
// versions, each re-deriving the section markers, block identities, snapshot, content hash
// and section rows and storing them in one transaction of the content store; and the
// retired writes, which only refuse.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/markdownblocks/block_identities.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/markdown_tree.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documentrecords/document_media_ids.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/decoded_documents.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/sections/document_anchors.h"
#include "services/server/internal/service/documents/sections/section_observation.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocument;
using repository::documents::DocumentContentModel;
using repository::documents::DocumentSectionModel;

constexpr size_t kMaxDocumentIDBytes = 200;
constexpr size_t kMaxTitleBytes = 2000;
constexpr size_t kMaxContentBytes = 4 * 1024 * 1024;
constexpr std::string_view kUntitledDocument = "未命名文档";

std::string TitleOrUntitled(std::string_view title) {
  std::string trimmed = strings::TrimSpaceCopy(title);
  return trimmed.empty() ? std::string(kUntitledDocument) : trimmed;
}

// Every stored document keeps to these bounds. They are checked before the text is read as
// Markdown, which holds many times its size: a save the server refuses costs little more
// than its body.
Error CheckDocumentText(std::string_view title, std::string_view content) {
  if (title.size() > kMaxTitleBytes || content.size() > kMaxContentBytes || !utf8::Valid(title) ||
      !utf8::Valid(content)) {
    return Errorf("%w: 文档标题或正文超出范围", ErrInvalidDocumentInput);
  }
  return Error();
}

markdownblocks::VersionedDocument Versioned(const WorkspaceDocument& doc) {
  return {.id = doc.id,
          .version = doc.version,
          .content = doc.content,
          .block_identities = doc.block_identities ? &*doc.block_identities : nullptr};
}

// A refusal that protects the links of sections to media and tasks is a refusal of the
// input; every other failure stays what it was.
Error MutationError(Error err) {
  if (Is(err, repository::documents::ErrDocumentAssociation)) {
    return Errorf("%w: %v", ErrInvalidDocumentInput, err);
  }
  return err;
}

// The text of a write with its section markers, read once for its blocks: the text as given
// is parsed for its headings, and parsed again only when markers had to be added.
struct AnchoredText {
  markdownblocks::VersionedBlocks blocks;  // read without saved ids
  bool marked = false;                     // whether markers were added or rewritten
  // The early marking's ids, when they were found held by no other document and the text
  // keeps them.
  const std::vector<std::string>* free_ids = nullptr;
};

// The reads of a text that need nothing of its project, made before the project's lock is
// taken so that the writes of one project hold it for less: the text's headings, and the
// text marked as if no other document held an id. It keeps views of its own strings, so it
// stays where it was made.
struct EarlyAnchors {
  // A tree costs a few times its text: only one is held at a time, and none once the
  // blocks are read.
  explicit EarlyAnchors(std::string text) : content(std::move(text)) {
    const markdownblocks::MarkdownTree& parsed = Tree();
    outline = markdownblocks::HeadingOutline(parsed, markdownblocks::SplitLines(content));
    anchored = sections::EnsureDocumentAnchors(content, outline, {}, &ids);
    if (anchored != content) tree_.reset();
  }
  EarlyAnchors(const EarlyAnchors&) = delete;
  EarlyAnchors& operator=(const EarlyAnchors&) = delete;

  // The tree of content, parsed again when it was let go.
  const markdownblocks::MarkdownTree& Tree() {
    if (!tree_) tree_.emplace(markdownblocks::ParseMarkdown(content));
    return *tree_;
  }
  // The tree of anchored; the same as Tree() when anchored is content.
  const markdownblocks::MarkdownTree& AnchoredTree() {
    if (anchored == content) return Tree();
    if (!anchored_tree_) anchored_tree_.emplace(markdownblocks::ParseMarkdown(anchored));
    return *anchored_tree_;
  }
  void ReleaseTrees() {
    tree_.reset();
    anchored_tree_.reset();
  }

  // Reads the blocks of anchored as the document id at version would have them, for a
  // write of that version whose markers no other document holds.
  void ReadAhead(std::string_view id, int64_t version) {
    read_id = std::string(id);
    read_version = version;
    read.emplace(markdownblocks::ReadVersionedBlocks(
        {.id = read_id, .version = version, .content = anchored}, AnchoredTree()));
    ReleaseTrees();
  }
  // The read ahead when it is of doc's text as doc stands; taken once.
  std::optional<Result<markdownblocks::VersionedBlocks>> TakeRead(const WorkspaceDocument& doc) {
    if (!read || read_id != doc.id || read_version != doc.version || anchored != doc.content) {
      return std::nullopt;
    }
    std::optional<Result<markdownblocks::VersionedBlocks>> out = std::move(read);
    read.reset();
    return out;
  }

  const std::string content;
  std::vector<markdownblocks::MarkdownHeading> outline;
  std::vector<std::string> ids;  // of the markers of anchored
  std::string anchored;
  std::string read_id;
  int64_t read_version = 0;
  std::optional<Result<markdownblocks::VersionedBlocks>> read;

 private:
  std::optional<markdownblocks::MarkdownTree> tree_;
  std::optional<markdownblocks::MarkdownTree> anchored_tree_;  // when anchored differs
};

// held_elsewhere(ids) tells whether another document of the project holds one of ids;
// all_held() gives every id they hold. early, when it read the document's text, spares
// reading it again.
template <typename HeldElsewhere, typename AllHeld>
Result<AnchoredText> AnchorAndRead(WorkspaceDocument& doc, HeldElsewhere held_elsewhere,
                                   AllHeld all_held, EarlyAnchors* early) {
  std::optional<EarlyAnchors> now;
  if (early == nullptr || early->content != doc.content) early = &now.emplace(doc.content);
  const bool lasts = !now;  // early outlives the answer
  AnchoredText out;
  // Fresh ids are random and all but never met elsewhere, so the text is first marked as if
  // no other document held an id. When none of the ids it ends up with is held elsewhere,
  // marking it against every held id would have made the very same choices; only when one
  // is does it pay to gather the project's ids.
  PLUVO_ASSIGN_OR_RETURN(bool held, held_elsewhere(early->ids));
  // The text marked afresh against every held id; else the early marking stands, copied
  // only when it differs from the text.
  std::optional<std::string> remarked;
  if (held) {
    PLUVO_ASSIGN_OR_RETURN(std::unordered_set<std::string> taken, all_held());
    remarked = sections::EnsureDocumentAnchors(doc.content, early->outline, taken);
  }
  if (!held && lasts) out.free_ids = &early->ids;
  const std::string& anchored = remarked ? *remarked : early->anchored;
  const bool marked = anchored != doc.content;
  if (marked) {
    out.marked = true;
    doc.content = remarked ? std::move(*remarked) : anchored;
  }
  std::optional<Result<markdownblocks::VersionedBlocks>> ahead;
  if (!held) ahead = early->TakeRead(doc);
  if (ahead) {
    PLUVO_ASSIGN_OR_RETURN(out.blocks, std::move(*ahead));
    return out;
  }
  std::optional<markdownblocks::MarkdownTree> reparsed;
  const markdownblocks::MarkdownTree* tree = nullptr;
  if (!marked) {
    tree = &early->Tree();
  } else if (!held) {
    tree = &early->AnchoredTree();
  } else {
    early->ReleaseTrees();
    tree = &reparsed.emplace(markdownblocks::ParseMarkdown(doc.content));
  }
  markdownblocks::VersionedDocument bare = Versioned(doc);
  bare.block_identities = nullptr;  // the list the write makes replaces whatever it held
  Result<markdownblocks::VersionedBlocks> read = markdownblocks::ReadVersionedBlocks(bare, *tree);
  early->ReleaseTrees();
  PLUVO_ASSIGN_OR_RETURN(out.blocks, std::move(read));
  return out;
}

// What a write stores besides the content row.
struct PreparedRow {
  DocumentContentModel row;
  std::string content_hash;
  std::vector<DocumentSectionModel> sections;
  repository::documents::SnapshotMedia media;  // as the store would read it from row
  // The document as the decode reads it back from row; empty when only the decode tells.
  std::optional<WorkspaceDocument> stored;
};

// The document's identities were just reconciled from its text, whose read gave outline.
Result<PreparedRow> PrepareRow(std::string_view project_id, const WorkspaceDocument& doc,
                               const markdownblocks::VersionedBlocks& read, Time created_at,
                               Time updated_at) {
  PreparedRow out;
  PLUVO_ASSIGN_OR_RETURN(
      std::string snapshot,
      EncodeDatabaseDocument(doc, IdentityCheck::kMadeFromText, &out.media, &out.stored));
  out.row = {.project_id = std::string(project_id),
             .document_id = doc.id,
             .version = doc.version,
             .sort_order = doc.sort_order,
             .snapshot_json = std::move(snapshot),
             .created_at = created_at,
             .updated_at = updated_at};
  if (out.stored) {
    out.stored->sort_order = out.row.sort_order;
    out.stored->updated_at = FormatRFC3339Nano(out.row.updated_at);
  }
  out.content_hash = DocumentContentHash(doc.content);
  out.sections = sections::ObserveDocument(project_id, doc, read.outline, doc.updated_at);
  return out;
}

// The write's read of its text stands for the stored row only when the row reads back to
// that very text and list.
bool ReadsBackAsWritten(const WorkspaceDocument& doc, const WorkspaceDocument& written) {
  return written.content == doc.content && written.block_identities == doc.block_identities;
}

// Keeps the decode of the row just written, with the write's read of its text where it
// stands for the row; the document as the row reads back.
Result<WorkspaceDocument> KeepWrittenRow(DecodedDocuments& decoded, PreparedRow& prepared,
                                         const WorkspaceDocument& doc,
                                         markdownblocks::VersionedBlocks blocks) {
  // The next write of the project asks for the row's section ids: known from the encoding,
  // they spare it reading the snapshot back.
  auto section_ids =
      std::make_shared<const std::vector<std::string>>(SnapshotSectionIDs(prepared.media));
  if (prepared.stored && ReadsBackAsWritten(doc, *prepared.stored)) {
    // Known before the row is kept, so the document and the read go in as one entry.
    return decoded.KeepWritten(
        prepared.row, std::move(prepared.stored),
        std::make_shared<const markdownblocks::VersionedBlocks>(std::move(blocks)),
        std::move(section_ids));
  }
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocument written,
                         decoded.KeepWritten(prepared.row, std::move(prepared.stored), nullptr,
                                             std::move(section_ids)));
  if (ReadsBackAsWritten(doc, written)) {
    decoded.KeepBlocks(prepared.row,
                       std::make_shared<const markdownblocks::VersionedBlocks>(std::move(blocks)));
  }
  return written;
}

// What an update leaves behind once its row is kept: the replaced version's document and
// blocks, the write's reads of its text and its section rows. Thousands of blocks of a long
// document take a while to free, which the answer need not wait for.
struct LeftByUpdate {
  std::shared_ptr<const markdownblocks::VersionedBlocks> blocks_before;
  std::shared_ptr<const WorkspaceDocument> previous;
  std::shared_ptr<const EarlyAnchors> early;
  std::vector<DocumentSectionModel> sections;
};

// The stored document with the text fields an update asks for.
WorkspaceDocument WithRequestedText(
    const WorkspaceDocument& previous,
    const documentrecords::UpdateWorkspaceDocumentRequest& request) {
  WorkspaceDocument doc = previous;
  if (request.title) doc.title = TitleOrUntitled(*request.title);
  if (request.content) doc.content = *request.content;
  if (request.category) doc.category = *request.category;
  if (request.tags) doc.tags = *request.tags;
  return doc;
}

// The place in the project an update asks for; checked later against the folders.
void PlaceAsRequested(const documentrecords::UpdateWorkspaceDocumentRequest& request,
                      WorkspaceDocument& doc) {
  if (request.parent_id) doc.parent_id = *request.parent_id;
  if (request.folder_id) doc.folder_id = *request.folder_id;
  if (request.sort_order) doc.sort_order = *request.sort_order;
}

// The stored version's blocks as the write that stored them read them (kept), else read now.
// None for an unreadable version that never had saved ids: it has nothing worth keeping.
Result<std::shared_ptr<const markdownblocks::VersionedBlocks>> BlocksBefore(
    std::shared_ptr<const markdownblocks::VersionedBlocks> kept, const WorkspaceDocument& previous,
    bool block_edit) {
  if (kept) return kept;
  Result<markdownblocks::VersionedBlocks> read =
      markdownblocks::ReadVersionedBlocks(Versioned(previous));
  if (read.ok()) {
    return std::make_shared<const markdownblocks::VersionedBlocks>(std::move(read).value());
  }
  if (previous.block_identities || block_edit) return read.error();
  return std::shared_ptr<const markdownblocks::VersionedBlocks>();
}

// The version an update must replace; an update of a database project writes none of the
// fields it refuses.
Result<int64_t> ExpectedVersion(const documentrecords::UpdateWorkspaceDocumentRequest& request) {
  if (!request.expected_version || *request.expected_version <= 0) {
    return Errorf("%w: expectedVersion is required", ErrInvalidDocumentInput);
  }
  if (request.comments || request.workbench_draft || request.artifact) {
    return Errorf("%w: 不支持评论或生成产物写入", ErrInvalidDocumentInput);
  }
  return *request.expected_version;
}

// The reads of an update's new text made before the project's lock; none when the text stays.
std::shared_ptr<EarlyAnchors> EarlyAnchorsOf(
    const documentrecords::UpdateWorkspaceDocumentRequest& request, std::string_view document_id,
    int64_t expected) {
  std::shared_ptr<EarlyAnchors> early;
  if (request.content) {
    early = std::make_shared<EarlyAnchors>(*request.content);
    // The stored version is the one expected, or the write goes no further.
    early->ReadAhead(document_id, expected);
  }
  return early;
}

// The stored version an update replaces.
struct StoredVersion {
  size_t own = 0;  // its row's place in the listing; the listing's size when it lacks the row
  std::optional<DocumentContentModel> fetched;  // the row, read whole when the listing lacks it
  int64_t version = 0;
  Time created_at;
  // As the decoded rows hold it, shared: only the write's own copy is made.
  std::shared_ptr<const WorkspaceDocument> document;

  bool Listed(const ListedRows& rows) const { return own < rows.size(); }
  // The stored row is the listing's own (its snapshot is not copied). Asked for afresh at
  // each use: a decode may point the listing at another entry for the same row.
  const DocumentContentModel& Row(const ListedRows& rows) const {
    return fetched ? *fetched : rows.row(own);
  }
};

// The stored version of document_id among the rows just listed, when it is the one expected;
// a conflict remembers the listing as it stands.
Result<StoredVersion> ReadStoredVersion(
    const Context& ctx, const repository::documents::DocumentContentRepository& contents,
    DecodedDocuments& decoded, const std::string& project, std::string_view document_id,
    int64_t expected, ListedRows& rows) {
  StoredVersion out;
  while (out.own < rows.size() && rows.row(out.own).document_id != document_id) ++out.own;
  if (out.own == rows.size()) {
    PLUVO_ASSIGN_OR_RETURN(out.fetched, contents.Get(ctx, project, document_id));
  }
  out.version = out.Row(rows).version;
  out.created_at = out.Row(rows).created_at;
  if (out.version != expected) {
    Error conflict = documentrecords::NewWorkspaceVersionConflictError(std::string(document_id),
                                                                       expected, out.version);
    decoded.RememberListing(project, std::move(rows));
    return conflict;
  }
  if (out.Listed(rows)) {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept,
                           decoded.Kept(rows, out.own));
    out.document = kept->source;
  } else {
    PLUVO_ASSIGN_OR_RETURN(WorkspaceDocument read, decoded.Decode(*out.fetched));
    out.document = std::make_shared<const WorkspaceDocument>(std::move(read));
  }
  return out;
}

// One update's write as it goes: the text's early reads, the document to store, the stored
// version's blocks, the write's read of its text and the row it stores, and how the store
// went.
struct UpdateWrite {
  std::shared_ptr<EarlyAnchors> early;
  WorkspaceDocument doc;
  std::shared_ptr<const markdownblocks::VersionedBlocks> before;
  AnchoredText text;
  PreparedRow prepared;
  sqldb::TxMarks marks;
  Result<bool> changed = false;
};

// Anchors write.doc's text, reconciles its block identities with the stored version's and
// stores its row under the expected version; write.changed tells how the store went, the
// answer what failed before it. First with the ids that no kept row vouches for checked by
// the write itself; should another document's row hold one, the text is marked again
// against every held id. held_elsewhere(ids, by_write) and all_held() answer AnchorAndRead;
// kept_before() gives the blocks the decoded rows keep of the stored version.
template <typename HeldElsewhere, typename AllHeld, typename KeptBefore>
Error AnchorAndStore(const Context& ctx,
                     const repository::documents::DocumentContentRepository& contents,
                     const std::string& project,
                     const documentrecords::UpdateWorkspaceDocumentRequest& request,
                     const StoredVersion& stored, int64_t expected, HeldElsewhere held_elsewhere,
                     AllHeld all_held, KeptBefore kept_before, UpdateWrite& write) {
  const WorkspaceDocument& previous = *stored.document;
  WorkspaceDocument& doc = write.doc;
  const markdownblocks::DocumentBlockEdit* edit =
      request.block_edit ? &*request.block_edit : nullptr;
  for (const bool first : {true, false}) {
    if (!first) doc.content = request.content ? *request.content : previous.content;
    bool by_write = false;
    PLUVO_ASSIGN_OR_RETURN(write.text, AnchorAndRead(
                                           doc,
                                           [&](const std::vector<std::string>& ids) {
                                             return held_elsewhere(ids,
                                                                   first ? &by_write : nullptr);
                                           },
                                           all_held, write.early.get()));
    if (first) {
      PLUVO_ASSIGN_OR_RETURN(write.before, BlocksBefore(kept_before(), previous, edit != nullptr));
    }
    PLUVO_ASSIGN_OR_RETURN(doc.block_identities, markdownblocks::ReconcileBlockIdentities(
                                                     write.before.get(), write.text.blocks,
                                                     previous.content == doc.content, edit));

    const Time now = contents.db()->Now();
    doc.updated_at = FormatRFC3339Nano(now);
    doc.version = stored.version + 1;
    PLUVO_ASSIGN_OR_RETURN(write.prepared,
                           PrepareRow(project, doc, write.text.blocks, stored.created_at, now));
    write.changed = contents.Update(ctx, write.prepared.row, expected, write.prepared.content_hash,
                                    write.prepared.sections, &write.prepared.media, &write.marks,
                                    by_write ? repository::documents::SectionIDCheck::kByWrite
                                             : repository::documents::SectionIDCheck::kByCaller);
    if (write.changed.ok() || !Is(write.changed.error(), repository::documents::ErrSectionIDHeld)) {
      break;
    }
  }
  return Error();
}

// Puts the row an update stored in place of the listing's while the document keeps its sort
// order, and tells whether it did: a move is listed afresh, as the engine's collation orders
// ids of one sort order.
bool ReplaceInListing(ListedRows& rows, const StoredVersion& stored, UpdateWrite& write) {
  if (!stored.Listed(rows) || rows.row(stored.own).sort_order != write.prepared.row.sort_order) {
    return false;
  }
  rows.Replace(stored.own, std::move(write.prepared.row), write.marks);
  if (write.text.free_ids != nullptr) rows.FoundFree(write.doc.id, *write.text.free_ids);
  return true;
}

}  // namespace

Error Service::ValidateDatabaseDocument(const WorkspaceDocument& document) const {
  return ValidateDocumentParts(document.id, document.title, document.content, document.category);
}

Error Service::ValidateDocumentParts(std::string_view id, std::string_view title,
                                     std::string_view content, std::string_view category) const {
  if (!account_id_.empty() && !documentrecords::DocumentMediaIDs(content).empty()) {
    return Errorf("%w: Web 素材引用尚未开放", ErrInvalidDocumentInput);
  }
  if (id.size() > kMaxDocumentIDBytes || strings::TrimSpace(id).empty() ||
      documentrecords::IsOverviewDocumentID(id)) {
    return Errorf("%w: invalid document ID", ErrInvalidDocumentInput);
  }
  PLUVO_TRY(CheckDocumentText(title, content));
  if (Error err = documentrecords::ValidateRequiredDocumentCategory(category)) {
    return Errorf("%w: %v", ErrInvalidDocumentInput, err);
  }
  return Error();
}

Result<std::unordered_set<std::string>> Service::OtherSectionIDsUnlocked(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const ListedRows& stored) const {
  std::unordered_set<std::string> taken;
  if (sections_) {
    // Deleted rows count too: an id once given to another document's section stays its.
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                           sections_->ListOtherDocumentSectionIDs(ctx, project_id, document_id));
    for (std::string& id : ids) taken.insert(std::move(id));
  }
  // Only the section ids of the other documents matter: they are read from the stored
  // snapshots without assembling every document's Markdown.
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored.row(i).document_id == document_id) continue;
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<std::string>> ids,
                           decoded_->SectionIDs(stored, i));
    taken.insert(ids->begin(), ids->end());
  }
  return taken;
}

Result<bool> Service::SectionIDsHeldElsewhereUnlocked(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const ListedRows& stored, const std::vector<std::string>& ids, const HeldAhead* ahead,
    bool* by_write) const {
  if (by_write != nullptr) *by_write = false;
  if (ids.empty()) return false;
  PLUVO_ASSIGN_OR_RETURN(bool listed, decoded_->SectionIDsHeldElsewhere(stored, document_id, ids));
  if (listed) return true;
  if (!sections_) return false;
  // The last write of the document found these very ids free, and nothing was written since.
  if (stored.KnownFree(document_id, ids)) return false;
  if (ahead != nullptr && ahead->read && ahead->document_id == document_id && ahead->ids == ids) {
    return !ahead->held.empty();
  }
  // The upsert of the section rows meets every row that holds one of them anyway.
  if (by_write != nullptr) {
    *by_write = true;
    return false;
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> held, sections_->ListSectionIDsOfOtherDocuments(
                                                            ctx, project_id, document_id, ids));
  return !held.empty();
}

Error Service::DatabaseVersionConflict(const Context& ctx, std::string_view project_id,
                                       std::string_view document_id, int64_t expected) const {
  PLUVO_ASSIGN_OR_RETURN(DocumentContentModel row, contents_->Get(ctx, project_id, document_id));
  return documentrecords::NewWorkspaceVersionConflictError(std::string(document_id), expected,
                                                           row.version);
}

Result<documentrecords::WorkspaceDocumentsResponse> Service::ReloadDocumentsUnlocked(
    const Context& ctx, std::string_view project_id) const {
  const std::string cleaned = domain::CleanProjectID(project_id);
  if (contents_ && workspace_ && !cleaned.empty()) {
    PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel project,
                           workspace_->GetProject(ctx, cleaned));
    // A database project's answer is its rows, listed through the decoded rows: only the
    // rows that changed since the last listing are read and decoded.
    if (project.storage_mode == repository::projects::kStorageModeDocumentDB) {
      std::vector<documentrecords::DocumentFolder> folders;
      PLUVO_ASSIGN_OR_RETURN(ListedRows rows, ListRowsUnlocked(ctx, cleaned, &folders));
      PLUVO_ASSIGN_OR_RETURN(
          documentrecords::WorkspaceDocumentsResponse out,
          DocumentsAfterWriteUnlocked(ctx, cleaned, rows, std::move(folders), &project));
      decoded_->RememberListing(cleaned, std::move(rows));
      return out;
    }
  }
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state,
                         LoadUnlocked(ctx, project_id));
  return documentrecords::WorkspaceDocumentsFromState(state);
}

Result<documentrecords::WorkspaceDocumentsResponse> Service::DocumentsAfterWriteUnlocked(
    const Context& ctx, std::string_view project_id, const ListedRows& rows,
    std::optional<std::vector<documentrecords::DocumentFolder>> folders,
    const repository::projects::WorkspaceProjectModel* checked) const {
  std::optional<repository::projects::WorkspaceProjectModel> read;
  if (checked == nullptr || checked->id != project_id) {
    PLUVO_ASSIGN_OR_RETURN(read, workspace_->GetProject(ctx, project_id));
    checked = &*read;
  }
  const repository::projects::WorkspaceProjectModel& project = *checked;
  // Only a database project's answer is its rows.
  if (project.storage_mode != repository::projects::kStorageModeDocumentDB) {
    return ReloadDocumentsUnlocked(ctx, project_id);
  }
  documentrecords::WorkspaceDocumentsResponse out;
  // Mostly the documents of the project's last answer, and one more after a create.
  PLUVO_TRY(decoded_->PushKept(rows, out.documents, decoded_->Runs(std::string(project_id))));
  if (folders) {
    out.folders = std::move(*folders);
  } else {
    PLUVO_ASSIGN_OR_RETURN(out.folders, LoadDatabaseFoldersUnlocked(ctx, project_id));
  }
  out.document_write_enabled = project.status == repository::projects::kProjectStatusActive;
  out.workspace_dir = ProjectDirOf(project);
  out.project_id = std::string(project_id);
  return out;
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::CreateWorkspaceDocument(
    const Context& ctx, std::string_view project_id,
    const documentrecords::CreateWorkspaceDocumentRequest& request) const {
  return CreateDatabaseDocumentWithReferences(ctx, project_id, nullptr, request);
}

Result<documentrecords::WorkspaceDocumentMutationResponse>
Service::CreateDatabaseDocumentWithReferences(
    const Context& ctx, std::string_view project_id,
    const std::map<std::string, int64_t>* references,
    const documentrecords::CreateWorkspaceDocumentRequest& request) const {
  // The project row read before the write gives the answer its project fields: a read after
  // the commit could fail for a write that is stored.
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel checked,
                         RequireDatabaseDocumentsRow(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  if (!request.comments.empty() || request.workbench_draft || request.artifact ||
      !request.derived_from.empty() || request.replace_same_slot) {
    return Errorf("%w: 此步骤仅支持普通文档", ErrInvalidDocumentInput);
  }
  WorkspaceDocument doc;
  doc.id = strings::TrimSpaceCopy(request.id);
  if (doc.id.empty()) doc.id = platform::id::MustRandomID("doc");
  doc.title = TitleOrUntitled(request.title);
  doc.version = 1;
  PLUVO_TRY(CheckDocumentText(doc.title, request.content));
  doc.content = request.content;
  doc.category = request.category;
  doc.tags = request.tags;
  PLUVO_TRY(ValidateDatabaseDocument(doc));
  EarlyAnchors early(doc.content);

  ProjectLock lock = WriteProject(project);
  std::vector<documentrecords::DocumentFolder> read_folders;
  // Whether another document holds the ids the text was marked with comes with the keys.
  HeldAhead held{.document_id = doc.id, .ids = early.ids};
  PLUVO_ASSIGN_OR_RETURN(ListedRows rows, ListRowsUnlocked(ctx, project, &read_folders, &held));
  const ListedRows::Place place = rows.Locate(doc.id);
  if (place.at) {
    const size_t i = *place.at;
    // Read before the decode, which may point the place at a fresh entry.
    const int64_t stored_version = rows.row(i).version;
    Result<WorkspaceDocument> stored = decoded_->Decode(rows, i);
    const bool repeat = stored.ok() && stored->version == 1 && stored->title == doc.title &&
                        stored->content == doc.content && stored->category == doc.category &&
                        documentrecords::NormalizeDocumentTags(stored->tags) ==
                            documentrecords::NormalizeDocumentTags(doc.tags);
    if (!repeat) {
      return documentrecords::NewWorkspaceVersionConflictError(doc.id, 0, stored_version);
    }
    PLUVO_ASSIGN_OR_RETURN(
        documentrecords::WorkspaceDocumentsResponse state,
        DocumentsAfterWriteUnlocked(ctx, project, rows, std::move(read_folders), &checked));
    decoded_->RememberListing(project, std::move(rows));
    return documentrecords::WorkspaceDocumentMutationResponse{std::move(stored).value(),
                                                              std::move(state)};
  }
  doc.sort_order = place.next_sort_order;
  if (request.parent_id) doc.parent_id = *request.parent_id;
  if (request.folder_id) doc.folder_id = *request.folder_id;
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<documentrecords::DocumentFolder> folders,
      ValidateDatabasePlacementUnlocked(ctx, project, doc, std::move(read_folders)));

  AnchoredText text;
  PreparedRow prepared;
  static const std::map<std::string, int64_t> kNoReferences;
  sqldb::TxMarks marks;
  Error err;
  // As for an update: the write checks the ids first, and a clash marks the text again.
  for (const bool first : {true, false}) {
    if (!first) doc.content = request.content;
    bool by_write = false;
    PLUVO_ASSIGN_OR_RETURN(
        text, AnchorAndRead(
                  doc,
                  [&](const std::vector<std::string>& ids) {
                    return SectionIDsHeldElsewhereUnlocked(ctx, project, doc.id, rows, ids, &held,
                                                           first ? &by_write : nullptr);
                  },
                  [&] { return OtherSectionIDsUnlocked(ctx, project, doc.id, rows); }, &early));
    if (references && text.marked) {
      return Errorf("%w: 章节身份已被占用，请重新导入", ErrInvalidDocumentInput);
    }
    PLUVO_ASSIGN_OR_RETURN(doc.block_identities, markdownblocks::ReconcileBlockIdentities(
                                                     nullptr, text.blocks, /*same_text=*/false));

    const Time now = contents_->db()->Now();
    doc.updated_at = FormatRFC3339Nano(now);
    PLUVO_ASSIGN_OR_RETURN(prepared, PrepareRow(project, doc, text.blocks, now, now));
    err = contents_->CreateWithReferences(
        ctx, prepared.row, references ? *references : kNoReferences, prepared.content_hash,
        prepared.sections, &prepared.media, &marks,
        by_write ? repository::documents::SectionIDCheck::kByWrite
                 : repository::documents::SectionIDCheck::kByCaller);
    if (!Is(err, repository::documents::ErrSectionIDHeld)) break;
  }
  if (err) {
    if (Is(err, repository::documents::ErrReferenceChanged)) {
      return Errorf("%w: %v", ErrInvalidDocumentInput, err);
    }
    return MutationError(std::move(err));
  }
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocument written,
                         KeepWrittenRow(*decoded_, prepared, doc, std::move(text.blocks)));
  // Its sort order is past every listed row's, so it is the last of the listing.
  rows.Append(std::move(prepared.row), marks);
  if (text.free_ids != nullptr) rows.FoundFree(doc.id, *text.free_ids);
  PLUVO_ASSIGN_OR_RETURN(
      documentrecords::WorkspaceDocumentsResponse state,
      DocumentsAfterWriteUnlocked(ctx, project, rows, std::move(folders), &checked));
  decoded_->RememberListing(project, std::move(rows));
  return documentrecords::WorkspaceDocumentMutationResponse{std::move(written), std::move(state)};
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::UpdateWorkspaceDocument(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const documentrecords::UpdateWorkspaceDocumentRequest& request) const {
  // The project row the write is checked against gives the answer its project fields; the
  // write's transaction confirms again that the project takes document writes.
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel checked,
                         RequireDatabaseDocumentsRow(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  PLUVO_ASSIGN_OR_RETURN(const int64_t expected, ExpectedVersion(request));
  if (request.content) {
    PLUVO_TRY(
        CheckDocumentText(request.title ? TitleOrUntitled(*request.title) : "", *request.content));
  }
  UpdateWrite write{.early = EarlyAnchorsOf(request, document_id, expected)};

  ProjectLock lock = WriteProject(project);
  // The stored row comes with the listing, which reads only keys: the row itself is read
  // only when the listing lacks it. The folders come with the keys, and so do the section
  // rows that hold the ids the text was marked with.
  std::vector<documentrecords::DocumentFolder> read_folders;
  HeldAhead held{.document_id = std::string(document_id)};
  if (write.early) held.ids = write.early->ids;
  PLUVO_ASSIGN_OR_RETURN(ListedRows rows, ListRowsUnlocked(ctx, project, &read_folders, &held));
  PLUVO_ASSIGN_OR_RETURN(
      StoredVersion stored,
      ReadStoredVersion(ctx, *contents_, *decoded_, project, document_id, expected, rows));
  write.doc = WithRequestedText(*stored.document, request);
  PLUVO_TRY(ValidateDatabaseDocument(write.doc));
  PlaceAsRequested(request, write.doc);
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<documentrecords::DocumentFolder> folders,
      ValidateDatabasePlacementUnlocked(ctx, project, write.doc, std::move(read_folders)));

  PLUVO_TRY(AnchorAndStore(
      ctx, *contents_, project, request, stored, expected,
      [&](const std::vector<std::string>& ids, bool* by_write) {
        return SectionIDsHeldElsewhereUnlocked(ctx, project, write.doc.id, rows, ids, &held,
                                               by_write);
      },
      [&] { return OtherSectionIDsUnlocked(ctx, project, write.doc.id, rows); },
      [&] { return decoded_->Blocks(stored.Row(rows)); }, write));
  if (!write.changed.ok()) return MutationError(write.changed.error());
  if (!*write.changed) return DatabaseVersionConflict(ctx, project, document_id, expected);
  PLUVO_ASSIGN_OR_RETURN(
      WorkspaceDocument written,
      KeepWrittenRow(*decoded_, write.prepared, write.doc, std::move(write.text.blocks)));
  const bool in_place = ReplaceInListing(rows, stored, write);
  PLUVO_ASSIGN_OR_RETURN(
      documentrecords::WorkspaceDocumentsResponse state,
      DocumentsAfterUpdateUnlocked(ctx, project, rows, in_place, std::move(folders), checked));
  // The kept rows hold the new version now, so these are mostly the last references.
  auto left = std::make_shared<const LeftByUpdate>(
      LeftByUpdate{.blocks_before = std::move(write.before),
                   .previous = std::move(stored.document),
                   .early = std::move(write.early),
                   .sections = std::move(write.prepared.sections)});
  return documentrecords::WorkspaceDocumentMutationResponse{std::move(written), std::move(state),
                                                            std::move(left)};
}

Result<documentrecords::WorkspaceDocumentsResponse> Service::DocumentsAfterUpdateUnlocked(
    const Context& ctx, const std::string& project, ListedRows& rows, bool in_place,
    std::vector<documentrecords::DocumentFolder> folders,
    const repository::projects::WorkspaceProjectModel& checked) const {
  if (!in_place) return ReloadDocumentsUnlocked(ctx, project);
  Result<documentrecords::WorkspaceDocumentsResponse> state =
      DocumentsAfterWriteUnlocked(ctx, project, rows, std::move(folders), &checked);
  if (state.ok()) decoded_->RememberListing(project, std::move(rows));
  return state;
}

Result<documentrecords::DeleteWorkspaceDocumentResponse>
Service::DeleteWorkspaceDocumentWithExpectedVersion(const Context& ctx, std::string_view project_id,
                                                    std::string_view document_id,
                                                    int64_t expected_version) const {
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel checked,
                         RequireDatabaseDocumentsRow(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  if (expected_version <= 0) {
    return Errorf("%w: expectedVersion is required", ErrInvalidDocumentInput);
  }
  ProjectLock lock = WriteProject(project);
  // The rows as they stand before the delete, which the answer gives less the one deleted:
  // the other documents are neither read nor decoded again.
  std::vector<documentrecords::DocumentFolder> folders;
  PLUVO_ASSIGN_OR_RETURN(ListedRows rows, ListRowsUnlocked(ctx, project, &folders));
  sqldb::TxMarks marks;
  Result<bool> deleted = contents_->Delete(ctx, project, document_id, expected_version, &marks);
  if (!deleted.ok() || !*deleted) decoded_->RememberListing(project, std::move(rows));
  if (!deleted.ok()) return MutationError(deleted.error());
  if (!*deleted) return DatabaseVersionConflict(ctx, project, document_id, expected_version);
  decoded_->Forget(project, std::string(document_id));
  const std::optional<size_t> own = rows.Locate(document_id).at;
  Result<documentrecords::WorkspaceDocumentsResponse> state = Error();
  if (own) {
    rows.Remove(*own, marks);
    state = DocumentsAfterWriteUnlocked(ctx, project, rows, std::move(folders), &checked);
    if (state.ok()) decoded_->RememberListing(project, std::move(rows));
  } else {
    // Written by another process after the listing: the rows are listed again.
    state = ReloadDocumentsUnlocked(ctx, project);
  }
  if (!state.ok()) return state.error();
  return documentrecords::DeleteWorkspaceDocumentResponse{{std::string(document_id)},
                                                          std::move(state).value()};
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::MoveWorkspaceDocument(
    const Context&, std::string_view, std::string_view, const DocumentPlacement&) const {
  return ErrDocumentsReadOnly;
}

Result<documentrecords::DeleteWorkspaceDocumentResponse> Service::DeleteWorkspaceDocument(
    const Context&, std::string_view, std::string_view) const {
  return ErrDocumentsReadOnly;
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::UpdateWorkspaceDocumentMetadata(
    const Context&, std::string_view, std::string_view,
    const documentrecords::UpdateWorkspaceDocumentRequest&) const {
  return ErrDocumentsReadOnly;
}

Result<documentrecords::WorkspaceDocumentMutationResponse> Service::UpdateWorkspaceDocumentContent(
    const Context&, std::string_view, std::string_view, std::string_view) const {
  return ErrDocumentsReadOnly;
}

Error Service::AppendDocumentOperationLog(
    const Context&, std::string_view, const documentrecords::DocumentOperationLogRecord&) const {
  return ErrDocumentsReadOnly;
}

}  // namespace pluvo::service::documents
