/*
 * Serves the document tools of one project's run: it lists, reads, creates and edits Markdown
 * documents through the document service and shapes the answers for the tools. Before it touches a
 * document, a call passes Scope, which ties it to the bound project and yields what the run may
 * edit. Reads then cut sections or blocks out of the loaded text. An edit is planned against a
 * named version, checked against the scope, saved under that version and announced through
 * Changed. The methods share server_ and keep no other state between calls.
 */
#include "services/server/internal/mcpservers/document/adapter.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_convert.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/block_listing.h"
#include "packages/markdownblocks/change_planner.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/sections/section_headings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::mcpservers::document {
namespace {

namespace md = ::pluvo::markdownblocks;
namespace records = service::documentrecords;
namespace sections = service::documents::sections;

// A limit of 0 selects the default. A limit above the maximum is rejected, not cut down to it.
constexpr int64_t kDefaultDocumentPage = 50;
constexpr int64_t kMaxDocumentPage = 100;

// One heading with a section marker above it, in document order.
struct IdentifiedSection {
  std::string id;
  std::string title;
  int level = 0;
  // Empty for a top-level heading and also when the parent heading has no marker, so a section
  // nested under an unmarked heading looks like a root.
  std::string parent_id;
  int heading_line = 0;  // 0-based
  int end_line = 0;      // exclusive
  std::string markdown;  // heading line to the end of its subtree
};

std::vector<IdentifiedSection> IdentifySections(std::string_view content) {
  std::vector<std::string> lines = sections::SplitContentLines(content);
  std::vector<::pluvo::markdownblocks::MarkdownHeading> headings = sections::Headings(content);
  std::vector<std::string> ids(headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    // ids has one entry for each heading, empty where no marker was found, so that parent_index
    // can be used on it directly. Leaving out unmarked headings here would shift the indexes and
    // give wrong parents.
    ids[i] = sections::IDBeforeHeadingLineWithIndex(lines, headings[i].start_line).first;
  }
  std::vector<IdentifiedSection> out;
  for (size_t i = 0; i < headings.size(); ++i) {
    if (ids[i].empty()) continue;
    const auto& h = headings[i];
    IdentifiedSection s{.id = ids[i],
                        .title = sections::NormalizeHeading(h.text),
                        .level = h.level,
                        .heading_line = h.start_line,
                        .end_line = sections::EndLine(lines, h.start_line, h.level)};
    if (h.parent_index >= 0) s.parent_id = ids[h.parent_index];
    s.end_line = std::clamp(s.end_line, s.heading_line, static_cast<int>(lines.size()));
    for (int l = s.heading_line; l < s.end_line; ++l) {
      if (l > s.heading_line) s.markdown += "\n";
      s.markdown += lines[l];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Takes an unsigned char because isalnum is undefined for negative values, which UTF-8 bytes can
// be as plain char. The slash and the percent sign are not in the list, so an id holding either
// cannot add a path segment or pass for an escape.
bool SegmentByteKept(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash, 0x2F,
// gives %2F: the high four bits pick the first digit and the low four the second.
std::string EscapeMentionSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (SegmentByteKept(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

DocumentSummary SummaryOf(bool read_only, const records::WorkspaceDocument& doc) {
  return {.id = doc.id,
          .title = doc.title,
          .category = doc.category,
          .version = doc.version,
          .read_only = read_only,
          .mention = DocumentMention(doc.title, doc.id)};
}

std::vector<DocumentSectionSummary> SectionList(std::string_view document_id,
                                                const std::vector<const IdentifiedSection*>& list) {
  std::vector<DocumentSectionSummary> out;
  for (const IdentifiedSection* s : list) {
    out.push_back({.id = s->id,
                   .title = s->title,
                   .mention = DocumentMention(s->title, document_id, s->id),
                   .heading_level = s->level,
                   .parent_section_id = s->parent_id});
  }
  return out;
}

DocumentContentOutput ContentWith(bool read_only, const records::WorkspaceDocument& doc,
                                  const std::vector<const IdentifiedSection*>& list) {
  DocumentSummary s = SummaryOf(read_only, doc);
  return {.id = s.id,
          .title = s.title,
          .category = s.category,
          .version = s.version,
          .read_only = s.read_only,
          .mention = s.mention,
          .content = doc.content,
          .sections = SectionList(doc.id, list)};
}

DocumentContentOutput WholeDocumentOutput(bool read_only, const records::WorkspaceDocument& doc) {
  std::vector<IdentifiedSection> all = IdentifySections(doc.content);
  std::vector<const IdentifiedSection*> list;
  for (const auto& s : all) list.push_back(&s);
  return ContentWith(read_only, doc, list);
}

// An empty section_id reads the whole document. An id that normalizes to nothing is a different
// case: it matches no section and ends in section_not_found, so a malformed id does not quietly
// return everything. With duplicate ids the first section in document order wins.
Result<DocumentContentOutput> ReadOutput(bool read_only, std::string_view section_id,
                                         const records::WorkspaceDocument& doc) {
  if (section_id.empty()) return WholeDocumentOutput(read_only, doc);
  const std::string id = sections::NormalizeID(section_id);
  std::vector<IdentifiedSection> all = IdentifySections(doc.content);
  auto target = std::find_if(all.begin(), all.end(),
                             [&](const IdentifiedSection& s) { return !id.empty() && s.id == id; });
  if (target == all.end()) return Error("section_not_found", ErrorKind::kNotFound);
  std::vector<const IdentifiedSection*> subtree;
  for (const auto& s : all) {
    if (s.heading_line >= target->heading_line && s.heading_line < target->end_line) {
      subtree.push_back(&s);
    }
  }
  DocumentContentOutput out = ContentWith(read_only, doc, subtree);
  // The section's markdown starts at its heading, below the marker, so the marker line is written
  // again to keep the id with the text. Version, title and mention still describe the whole
  // document.
  out.content = sections::FormatSectionMarker(id) + "\n" + target->markdown;
  out.section_id = id;
  return out;
}

// The digest is taken over in.content, so in must come from WholeDocumentOutput for it to be the
// hash of the stored document; a section read would give the hash of the excerpt.
DocumentMutationOutput MutationOutput(std::string status, std::string_view section_id,
                                      DocumentContentOutput in) {
  DocumentMutationOutput out{.id = in.id,
                             .title = in.title,
                             .category = in.category,
                             .version = in.version,
                             .read_only = in.read_only,
                             .mention = in.mention,
                             .status = std::move(status),
                             .document_sha256 = crypto::Sha256Hex(in.content),
                             .section_id = std::string(section_id)};
  if (section_id.empty()) {
    out.sections = std::move(in.sections);
    return out;
  }
  std::set<std::string> keep{std::string(section_id)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& s : in.sections) {
      if (!keep.contains(s.id) && keep.contains(s.parent_section_id)) {
        keep.insert(s.id);
        grew = true;
      }
    }
  }
  for (auto& s : in.sections) {
    if (keep.contains(s.id)) out.sections.push_back(std::move(s));
  }
  return out;
}

// block_identities becomes a bare pointer into doc, or null when doc has none. The result does not
// own it, so doc must stay alive and unchanged for as long as the result is used.
md::VersionedDocument VersionedOf(const records::WorkspaceDocument& doc) {
  return {.id = doc.id,
          .version = doc.version,
          .content = doc.content,
          .block_identities = doc.block_identities ? &*doc.block_identities : nullptr};
}

Result<bool> ProjectReadOnly(const service::documents::Service& docs, const Context& ctx,
                             std::string_view project_id) {
  if (!docs.Projects()) return Error("project store is unavailable", ErrorKind::kUnavailable);
  PLUVO_ASSIGN_OR_RETURN(service::projects::ProjectSummary summary,
                         docs.Projects()->Metadata().GetProjectMetadata(ctx, project_id));
  return summary.read_only;
}

Result<records::WorkspaceDocument> LoadDocument(const service::documents::Service& docs,
                                                const Context& ctx, std::string_view project_id,
                                                std::string_view document_id) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<records::WorkspaceDocument> doc,
                         docs.GetWorkspaceDocument(ctx, project_id, document_id));
  if (!doc) return Error("document_not_found", ErrorKind::kNotFound);
  return std::move(*doc);
}

// The lines before and after [start, end) of the document must stay as they are.
bool KeepsOutside(const std::vector<std::string>& lines, int start, int end,
                  std::string_view content) {
  // Both pieces carry the newline next to the range, so the range may grow, shrink or become empty
  // while its borders stay line borders. For lines a, b, c and range [1, 2), before is "a\n" and
  // after is "\nc".
  std::string before;
  for (int l = 0; l < start; ++l) before += lines[l] + "\n";
  std::string after;
  for (int l = end; l < static_cast<int>(lines.size()); ++l) after += "\n" + lines[l];
  // The length test keeps the two pieces from sharing bytes. Without it "a\nc" would pass in the
  // example above, as it starts with "a\n" and ends with "\nc" over the same newline; it has 3
  // bytes where 4 are needed.
  return content.size() >= before.size() + after.size() && strings::HasPrefix(content, before) &&
         strings::HasSuffix(content, after);
}

// Payload of the proposal event. kJsonFields sets the names on the wire, so a member can be
// renamed without affecting readers, but a string there cannot.
struct DocumentProposal {
  std::string document_id;
  std::string title;
  std::string content;
  std::string summary;
  using R = DocumentProposal;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &R::document_id), json::Field("title", &R::title),
                      json::Field("content", &R::content), json::Field("summary", &R::summary));
};

}  // namespace

std::string DocumentMention(std::string_view title, std::string_view document_id,
                            std::string_view section_id) {
  std::string escaped;
  for (char c : title) {
    if (c == '\\' || c == '[' || c == ']') escaped += '\\';
    escaped += c;
  }
  std::string href = "mention://" + EscapeMentionSegment(document_id);
  if (!section_id.empty()) href += "/" + EscapeMentionSegment(section_id);
  return "@[" + escaped + "](" + href + ")";
}

// An empty Error means the edit is allowed. The target and the selection are separate limits, and
// when both are set both must hold. A target without a section_id ties the edit to the document,
// not to a part of it.
Error ValidateBlockScope(const DocumentToolScope& scope, const records::WorkspaceDocument& doc,
                         std::string_view new_content) {
  if (scope.target) {
    if (scope.target->document_id != doc.id) return Error("edit_scope: target mismatch");
    if (!scope.target->section_id.empty()) {
      PLUVO_ASSIGN_OR_RETURN(md::VersionedBlocks blocks, md::ReadVersionedBlocks(VersionedOf(doc)));
      const std::string& id = scope.target->section_id;
      auto end = blocks.section_end_by_section.find(id);
      int start = -1;
      if (auto marker = blocks.marker_line_by_section.find(id);
          marker != blocks.marker_line_by_section.end()) {
        start = marker->second;
      } else if (auto block = blocks.index_by_id.find(id); block != blocks.index_by_id.end()) {
        start = blocks.blocks[block->second].range.start_line - 1;
      }
      if (start < 0 || end == blocks.section_end_by_section.end()) {
        return Error("edit_scope: section missing");
      }
      std::vector<std::string> lines = sections::SplitContentLines(doc.content);
      int stop = std::clamp(end->second, start, static_cast<int>(lines.size()));
      if (!KeepsOutside(lines, start, stop, new_content)) {
        return Error("edit_scope: content outside target section changed");
      }
    }
  }
  if (scope.selection_text.empty()) return Error();
  const std::string& selected = scope.selection_text;
  size_t at = doc.content.find(selected);
  // The selection is known only by its text, so it must occur exactly once for its place to be
  // certain. The second search starts one byte after the first hit and so also catches overlapping
  // matches: "aa" in "aaa" is found at 0 and again at 1, and is refused.
  if (scope.document_id != doc.id || at == std::string::npos ||
      doc.content.find(selected, at + 1) != std::string::npos) {
    return Error("edit_scope: selected text missing or ambiguous");
  }
  std::string_view content(doc.content);
  std::string_view before = content.substr(0, at);
  std::string_view after = content.substr(at + selected.size());
  // As in KeepsOutside, the length test stops prefix and suffix from overlapping. In "xAx" with
  // "A" selected, new content "x" matches both sides but is shorter than the 2 bytes that must
  // remain.
  if (new_content.size() < before.size() + after.size() ||
      !strings::HasPrefix(new_content, before) || !strings::HasSuffix(new_content, after)) {
    return Error("edit_scope: block exceeds the selected text");
  }
  return Error();
}

Result<DocumentToolScope> Adapter::Scope(const Context& ctx, std::string_view project_id) const {
  // Methods that dereference server_->documents() after calling Scope rely on this check of both
  // pointers.
  if (!server_ || !server_->documents()) return Error("document mcp adapter is not configured");
  const protocol::DocumentConfig& config = server_->config();
  // An empty bound project id matches nothing, not even an empty project_id, so an unbound server
  // gets no scope.
  if (!server_->project_id().empty() && server_->project_id() == project_id &&
      config.document_scope) {
    return config.document_scope(ctx);
  }
  return Error("run_unavailable: active project Agent required", ErrorKind::kUnavailable);
}

// Called only after a successful save, with the document as the service returned it and not as it
// was asked for. Without an event publisher it does nothing, and the save stands.
void Adapter::Changed(const records::SharedDocuments& documents,
                      const records::WorkspaceDocument& saved) const {
  const std::shared_ptr<protocol::EventPublisher>& events = server_->config().events;
  if (!events) return;
  service::agentcontracts::AgentEvent event;
  event.type = "agent.patch.proposed";
  event.project_id = server_->project_id();
  event.run_id = server_->config().run_id;
  event.document_proposal =
      json::Raw(json::Marshal(DocumentProposal{.document_id = saved.id,
                                               .title = saved.title,
                                               .content = saved.content,
                                               .summary = "已保存文档：" + saved.title}));
  // Kept texts and fields alone: the encoding cannot fail.
  Result<std::string> listed = json::MarshalChecked(documents);
  event.documents = json::Raw(listed.ok() ? std::move(listed).value() : std::string("null"));
  events->PublishEvent(event);
}

Result<DocumentListOutput> Adapter::ListDocuments(const Context& ctx, std::string_view project_id,
                                                  DocumentListInput in) const {
  // Reading does not need the scope itself; the call is made for its gate alone.
  PLUVO_TRY(Scope(ctx, project_id).error());
  int64_t limit = in.limit == 0 ? kDefaultDocumentPage : in.limit;
  if (limit < 1 || limit > kMaxDocumentPage || in.offset < 0) {
    return Error("invalid_input: offset or limit", ErrorKind::kInvalidInput);
  }
  const service::documents::Service& docs = *server_->documents();
  PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocumentsResponse listed,
                         docs.ListWorkspaceDocuments(ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(bool read_only, ProjectReadOnly(docs, ctx, project_id));
  DocumentListOutput out;
  const int64_t count = static_cast<int64_t>(listed.documents.size());
  // An offset past the end gives an empty page, not an error. Returning here also keeps a huge
  // offset out of the sum below, which could otherwise overflow.
  if (in.offset >= count) return out;
  const int64_t end = std::min(in.offset + limit, count);
  for (int64_t i = in.offset; i < end; ++i) {
    out.documents.push_back(SummaryOf(read_only, listed.documents[i]));
  }
  // Set only when documents remain. With 120 documents and limit 50, offset 50 ends at 100 and
  // reports 100 as the next offset; offset 100 ends at 120 and reports none.
  if (end < count) out.next_offset = end;
  return out;
}

Result<DocumentContentOutput> Adapter::GetDocument(const Context& ctx, std::string_view project_id,
                                                   DocumentGetInput in) const {
  PLUVO_TRY(Scope(ctx, project_id).error());
  const service::documents::Service& docs = *server_->documents();
  PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocument doc,
                         LoadDocument(docs, ctx, project_id, in.document_id));
  PLUVO_ASSIGN_OR_RETURN(bool read_only, ProjectReadOnly(docs, ctx, project_id));
  // Because of the trimming, a section_id of blanks alone reads the whole document.
  return ReadOutput(read_only, strings::TrimSpace(in.section_id), doc);
}

Result<DocumentMutationOutput> Adapter::CreateDocument(const Context& ctx,
                                                       std::string_view project_id,
                                                       DocumentCreateInput in) const {
  PLUVO_ASSIGN_OR_RETURN(DocumentToolScope scope, Scope(ctx, project_id));
  const service::documents::Service& docs = *server_->documents();
  PLUVO_TRY(docs.RequireAgentWritable(ctx, project_id));
  // A run narrowed to a target or a selection may not add documents beside it, however valid the
  // input is.
  if (scope.target || !scope.selection_text.empty()) {
    return Error("edit_scope: this turn may only modify its existing target", ErrorKind::kDenied);
  }
  if (!domain::ValidCatalogID(in.document_id)) {
    return Error("invalid_input: stable documentId required", ErrorKind::kInvalidInput);
  }
  PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocumentMutationResponse created,
                         docs.CreateWorkspaceDocument(ctx, project_id,
                                                      {.id = in.document_id,
                                                       .title = in.title,
                                                       .content = in.content,
                                                       .category = in.category}));
  Changed(created.state.documents, created.document);
  // read_only is false without a lookup because RequireAgentWritable has already let the call
  // pass.
  return MutationOutput("created", "", WholeDocumentOutput(false, created.document));
}

// Plans, checks, then saves. This method writes nothing before UpdateWorkspaceDocument, so an
// earlier failure leaves the document as it was. A missing document has its own change error here,
// which is why LoadDocument is not used.
Result<DocumentChangesOutput> Adapter::ApplyDocumentChanges(const Context& ctx,
                                                            std::string_view project_id,
                                                            DocumentChangesInput in) const {
  PLUVO_ASSIGN_OR_RETURN(DocumentToolScope scope, Scope(ctx, project_id));
  if (in.expected_version < 1) return md::VersionRequiredChangeError().ToError();
  const service::documents::Service& docs = *server_->documents();
  PLUVO_TRY(docs.RequireAgentWritable(ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(std::optional<records::WorkspaceDocument> loaded,
                         docs.GetWorkspaceDocument(ctx, project_id, in.document_id));
  if (!loaded) return md::DocumentNotFoundChangeError().ToError();
  const records::WorkspaceDocument& doc = *loaded;
  // Stops an edit early when it was made for other text: one for version 3 of a document now at 4
  // ends here. A write between this load and the save is not covered by this test but by the
  // expected_version in the update.
  if (doc.version != in.expected_version) {
    return md::StaleVersionChangeError(in.expected_version, doc.version).ToError();
  }
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(md::DocumentChangePlan plan,
                         md::PlanDocumentChanges(in.changes, VersionedOf(doc)));
  // ValidateBlockScope sees the markdown alone, so a new title or category has to be refused here
  // for a narrowed run.
  if ((plan.title || plan.category) && (scope.target || !scope.selection_text.empty())) {
    return md::MetadataEditScopeChangeError().ToError();
  }
  if (Error err = ValidateBlockScope(scope, doc, plan.markdown)) {
    return md::EditScopeChangeError(err).ToError();
  }
  // Checked again so that a run cancelled during planning does not go on to save.
  PLUVO_TRY(ctx.Err());
  records::UpdateWorkspaceDocumentRequest update{.title = plan.title,
                                                 .content = plan.markdown,
                                                 .category = plan.category,
                                                 .expected_version = in.expected_version,
                                                 .block_edit = plan.block_edit};
  Result<records::WorkspaceDocumentMutationResponse> saved =
      docs.UpdateWorkspaceDocument(ctx, project_id, doc.id, update);
  if (!saved.ok()) {
    // The version moved after the load. This conflict is turned into the change tool's own error;
    // other save errors pass through as they are.
    if (As<records::WorkspaceVersionConflictError>(saved.error()) != nullptr) {
      return md::SaveConflictChangeError(saved.error()).ToError();
    }
    return saved.error();
  }
  // Published before the receipts are built, so listeners hear of the save even if the receipts
  // fail.
  Changed(saved->state.documents, saved->document);
  DocumentChangesOutput out{.document_id = saved->document.id,
                            .previous_version = in.expected_version,
                            .document_version = saved->document.version,
                            .status = "saved",
                            .document_sha256 = crypto::Sha256Hex(saved->document.content)};
  Result<std::vector<md::DocumentChangeReceipt>> receipts =
      plan.Receipts(VersionedOf(saved->document));
  // The document is already saved at this point, so the error names the saved version and asks for
  // a fresh read. A plain failure would invite a retry of edits that are already in the text.
  if (!receipts.ok()) {
    return Errorf(
        "document_saved: version=%d; receipt unavailable; read the document before "
        "retrying: %w",
        saved->document.version, receipts.error());
  }
  out.changes = std::move(receipts).value();
  return out;
}

namespace {

// The versioned load the block tools share: gate, document, and the version when one is named.
Result<std::pair<DocumentToolScope, records::WorkspaceDocument>> BlockDocument(
    const Adapter& adapter, const service::documents::Service& docs, const Context& ctx,
    std::string_view project_id, std::string_view document_id, int64_t expected_version) {
  PLUVO_ASSIGN_OR_RETURN(DocumentToolScope scope, adapter.Scope(ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocument doc,
                         LoadDocument(docs, ctx, project_id, document_id));
  // 0 stands for no version named and skips the test. Any other value, a negative one included,
  // must equal the current version.
  if (expected_version != 0 && expected_version != doc.version) {
    return Error(Sprintf("version_conflict: expectedVersion=%d currentVersion=%d; read the "
                         "current document again",
                         expected_version, doc.version),
                 ErrorKind::kConflict);
  }
  return std::make_pair(std::move(scope), std::move(doc));
}

// The engine pages in int; a larger number stays out of range instead of wrapping.
int PageNumber(int64_t n) {
  // A plain cast of 4294967297 to a 32-bit int would typically give 1, which looks like a valid
  // number; clamped, it becomes 2147483647.
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

Result<md::DocumentBlocksOutput> Adapter::ListDocumentBlocks(const Context& ctx,
                                                             std::string_view project_id,
                                                             DocumentBlocksInput in) const {
  // Offsets count blocks of one version, and an edit in between could move them so that the next
  // page skips or repeats some. An unfiltered first page may go without a version, and
  // BlockDocument then accepts the current one.
  if ((in.filter || in.offset > 0) && in.expected_version <= 0) {
    return Error("expectedVersion is required for filtering or continuation",
                 ErrorKind::kInvalidInput);
  }
  const service::documents::Service& docs = *server_->documents();
  PLUVO_ASSIGN_OR_RETURN(auto loaded, BlockDocument(*this, docs, ctx, project_id, in.document_id,
                                                    in.expected_version));
  return md::ListVersionedBlocks({.document_id = in.document_id,
                                  .section_id = in.section_id,
                                  .expected_version = in.expected_version,
                                  .filter = in.filter,
                                  .offset = PageNumber(in.offset),
                                  .limit = PageNumber(in.limit)},
                                 VersionedOf(loaded.second));
}

Result<DocumentBlockReadOutput> Adapter::ReadDocumentBlock(const Context& ctx,
                                                           std::string_view project_id,
                                                           DocumentBlockReadInput in) const {
  // A single block is read only at a named version, so an id taken from a listing is not answered
  // from later text. A change since then ends in BlockDocument's version_conflict.
  if (in.expected_version <= 0) {
    return Error("expectedVersion is required", ErrorKind::kInvalidInput);
  }
  const service::documents::Service& docs = *server_->documents();
  PLUVO_ASSIGN_OR_RETURN(auto loaded, BlockDocument(*this, docs, ctx, project_id, in.document_id,
                                                    in.expected_version));
  const records::WorkspaceDocument& doc = loaded.second;
  PLUVO_ASSIGN_OR_RETURN(md::VersionedBlocks blocks, md::ReadVersionedBlocks(VersionedOf(doc)));
  // The map gives a position in blocks.blocks. The id is looked up exactly as sent, without
  // trimming or normalizing.
  auto found = blocks.index_by_id.find(in.block_id);
  if (found == blocks.index_by_id.end()) return Error("block_not_found", ErrorKind::kNotFound);
  return DocumentBlockReadOutput{.document_id = doc.id,
                                 .document_version = doc.version,
                                 .block = blocks.blocks[found->second]};
}

Result<DocumentAssetsOutput> Adapter::ListDocumentAssets(const Context& ctx,
                                                         std::string_view project_id,
                                                         DocumentAssetsInput in) const {
  PLUVO_TRY(Scope(ctx, project_id).error());
  PLUVO_ASSIGN_OR_RETURN(records::DocumentAssetsOutput page,
                         server_->documents()->QueryDocumentAssets(
                             ctx, project_id, in.document_id, in.expected_version, in.section_id,
                             in.include_descendants, in.relation, in.kind, in.offset, in.limit));
  // The service's page and the tool's output are separate types in spite of the shared name, hence
  // the conversion. Version, offset and limit went to the service as sent, with no check here.
  return json::Convert<DocumentAssetsOutput>(page);
}

Result<ProjectResourcesOutput> Adapter::ListProjectResources(const Context& ctx,
                                                             std::string_view project_id,
                                                             ProjectResourcesInput in) const {
  PLUVO_TRY(Scope(ctx, project_id).error());
  return server_->documents()->QueryProjectResources(ctx, project_id, in.type, in.offset, in.limit);
}

}  // namespace pluvo::mcpservers::document
