// The resource reads of the document service: the project's resources with their image
// counts, the paged resources agents mention, and the media tied to one document. Each
// works on the copy one state load or document read gives, and writes nothing.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/markdownblocks/media_references.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documentrecords/document_media_ids.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/resource_records.h"
#include "services/server/internal/service/documents/sections/section_mentions.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

// Builds lists of resources and media from document content, then adds what other stores hold:
// image counts from the counter, file details from the content store. Both resource reads take
// their records from the same function. The two paged reads build the full filtered list before
// cutting a page, because the total and the page bounds come from its length. The media read
// merges uses found in the text with recorded ones, groups them by asset id, and looks those ids
// up in batches no larger than this constant. Data passes through local maps, so nothing is kept
// between calls.
constexpr size_t kAssetLookupBatch = 100;

// The zero byte keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share the key
// "abc". Both ids are trimmed so that a count row for " c1 " still meets the record of "c1".
std::string SectionKey(std::string_view document_id, std::string_view section_id) {
  std::string key(strings::TrimSpace(document_id));
  key.push_back('\0');
  key.append(strings::TrimSpace(section_id));
  return key;
}

// An empty value passes too, and the callers treat it as no filter. The comparison is exact, so
// "Character" is refused where "character" is accepted.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return value.empty() || std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

}  // namespace

Result<documentrecords::WorkspaceDocumentResourcesResponse> Service::ListWorkspaceDocumentResources(
    const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty()) return Error("projectId is required", ErrorKind::kInvalidInput);
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentsResponse listing,
                         ListWorkspaceDocuments(ctx, project));
  documentrecords::WorkspaceDocumentResourcesResponse out;
  out.project_id = project;
  out.resources = WorkspaceDocumentResourceRecordsFromDocuments(listing.documents);
  // With no counter, or no resources to fill, no count is asked for and the records keep the count
  // they were built with.
  if (counter_ && !out.resources.empty()) {
    Result<std::vector<GeneratedAssetCount>> counts =
        counter_->CountGeneratedAssetsBySection(ctx, project, "image");
    // A failed count fails the whole call; otherwise the caller could not tell an unknown count
    // from a true zero.
    if (!counts.ok())
      return Errorf("counting generated images for %s: %w", project, counts.error());
    std::map<std::string, int64_t> by_section;
    for (const GeneratedAssetCount& row : *counts) {
      // A row that lacks either id cannot point at a resource, so it is passed over instead of
      // being stored under a partial key.
      if (strings::TrimSpace(row.document_id).empty() ||
          strings::TrimSpace(row.section_id).empty()) {
        continue;
      }
      // The count is assigned, not added: two rows whose ids trim to the same key, with counts 2
      // and then 3, leave 3.
      by_section[SectionKey(row.document_id, row.section_id)] = row.count;
    }
    for (documentrecords::WorkspaceDocumentResourceRecord& record : out.resources) {
      auto it = by_section.find(SectionKey(record.document_id, record.section_id));
      if (it != by_section.end()) record.generated_image_count = it->second;
    }
  }
  return out;
}

Result<documentrecords::ProjectResourcesOutput> Service::QueryProjectResources(
    const Context& ctx, std::string_view project_id, std::string_view type, int64_t offset,
    int64_t limit) const {
  // The type is checked before the state is loaded, so a wrong one costs no read.
  if (!OneOf(type, {"character", "scene", "prop", "storyboard"})) {
    return Error("invalid_type", ErrorKind::kInvalidInput);
  }
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state, LoadState(ctx, project_id));
  // Versions come from the same loaded state as the records below, so each listed version belongs
  // to the content in which its section was found.
  std::map<std::string, int64_t, std::less<>> versions;
  for (const documentrecords::WorkspaceDocument& doc : state.documents)
    versions[doc.id] = doc.version;
  std::vector<documentrecords::ProjectResource> listed;
  bool left_out = false;
  for (const documentrecords::WorkspaceDocumentResourceRecord& record :
       WorkspaceDocumentResourceRecordsFromDocuments(
           documentrecords::RegularWorkspaceDocuments(state.documents))) {
    if (!type.empty() && record.type != type) continue;
    // A record without this id prefix is dropped, and the flag keeps the answer from being called
    // complete, even on its last page. The test stands after the type filter, so a dropped
    // character does not make a query for scenes incomplete.
    if (!strings::HasPrefix(record.section_id, "section_")) {
      left_out = true;
      continue;
    }
    listed.push_back({.type = record.type,
                      .title = record.title,
                      .summary = record.summary,
                      .document_id = record.document_id,
                      .document_title = record.document_title,
                      .document_version = versions[record.document_id],
                      .section_id = record.section_id,
                      .heading_level = record.heading_level,
                      .mention = sections::WorkspaceSectionMentionMarkdown(
                          record.document_id, record.section_id, record.title)});
  }
  // The total counts what is left after the type filter and the dropped records, but before
  // paging.
  const auto total = static_cast<int64_t>(listed.size());
  PLUVO_ASSIGN_OR_RETURN(PageRange page, PageBounds(offset, limit, total));
  documentrecords::ProjectResourcesOutput out;
  // The page's records are moved out of the list, which must not be read after this.
  out.resources.assign(std::make_move_iterator(listed.begin() + page.start),
                       std::make_move_iterator(listed.begin() + page.end));
  out.total = total;
  out.next_offset = page.next_offset;
  out.complete = !left_out && !page.next_offset;
  return out;
}

namespace {

// One use of one asset, before uses are grouped. An asset used in three places gives three
// candidates.
struct AssetCandidate {
  std::string asset_id;
  documentrecords::DocumentAssetRelation relation;
};

// Each section's title and parent, by section id.
struct SectionOutline {
  // An entry here is also what makes a section id count as present in the document.
  std::map<std::string, std::string, std::less<>> titles;
  // An empty parent marks a section with nothing above it, where the walk up through the sections
  // ends.
  std::map<std::string, std::string, std::less<>> parents;
};

SectionOutline SectionOutlineOf(const markdownblocks::VersionedBlocks& blocks) {
  SectionOutline outline;
  for (const markdownblocks::DocumentBlock& block : blocks.blocks) {
    if (block.section_id.empty()) continue;
    outline.titles[block.section_id] = block.summary;
    outline.parents[block.section_id] = block.parent_section_id;
  }
  return outline;
}

// The assets the document's top-level blocks embed, each in the section that owns its block;
// a code block embeds nothing.
std::vector<AssetCandidate> EmbeddedAssets(const markdownblocks::VersionedBlocks& blocks) {
  std::vector<AssetCandidate> candidates;
  for (const markdownblocks::DocumentBlock& block : blocks.blocks) {
    if (!block.parent_block_id.empty() || block.kind == "code") continue;
    // Only the reference targets are searched for ids, one to a line, so an id that merely appears
    // in the surrounding text is not taken for an embedded asset.
    const std::string sources =
        strings::JoinStrings(markdownblocks::MediaReferenceSources(block.markdown), "\n");
    for (std::string& id : documentrecords::DocumentMediaIDs(sources)) {
      candidates.push_back(
          {std::move(id),
           {.type = "embedded", .section_id = block.owner_section_id, .block_id = block.block_id}});
    }
  }
  return candidates;
}

// The assets of the kind asked for (any when empty) in id order, each with its relations in
// one order.
std::vector<documentrecords::DocumentAsset> ListedAssets(
    std::map<std::string, documentrecords::DocumentAsset> assets, std::string_view kind) {
  std::vector<documentrecords::DocumentAsset> listed;
  for (auto& [id, asset] : assets) {
    // The kind is filled in by the asset lookup, so this filter has to run after it.
    if (!kind.empty() && asset.kind != kind) continue;
    std::sort(asset.relations.begin(), asset.relations.end(),
              [](const documentrecords::DocumentAssetRelation& a,
                 const documentrecords::DocumentAssetRelation& b) {
                // The section leads the joined key, then the type, so within one section a
                // "candidate" use comes before an "embedded" one.
                return a.section_id + a.type + a.task_id + a.block_id <
                       b.section_id + b.type + b.task_id + b.block_id;
              });
    listed.push_back(std::move(asset));
  }
  return listed;
}

}  // namespace

Result<documentrecords::DocumentAssetsOutput> Service::QueryDocumentAssets(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    int64_t expected_version, std::string_view section_id, bool include_descendants,
    std::string_view relation, std::string_view kind, int64_t offset, int64_t limit) const {
  if (!contents_) return Error("document store unavailable");
  PLUVO_ASSIGN_OR_RETURN(std::optional<documentrecords::WorkspaceDocument> found,
                         GetWorkspaceDocument(ctx, project_id, document_id));
  if (!found) return Error("document_not_found", ErrorKind::kNotFound);
  const documentrecords::WorkspaceDocument& doc = *found;
  // Zero means the caller named no version; any other value has to equal the stored one.
  if (expected_version != 0 && expected_version != doc.version) {
    return Error("version_conflict: read the document again", ErrorKind::kConflict);
  }
  // A later page must name its version, since an edit between two calls could shift the list and
  // make the reader skip or repeat assets. Offset 10 with version 0 is refused; offset 0 with
  // version 0 is fine.
  if (offset > 0 && expected_version < 1) {
    return Error("expectedVersion is required for continuation", ErrorKind::kInvalidInput);
  }
  // The identities are passed as a pointer into the document held by this call, or as null when it
  // has none, so the document has to outlive the read.
  PLUVO_ASSIGN_OR_RETURN(
      markdownblocks::VersionedBlocks blocks,
      markdownblocks::ReadVersionedBlocks(
          {.id = doc.id,
           .version = doc.version,
           .content = doc.content,
           .block_identities = doc.block_identities ? &*doc.block_identities : nullptr}));
  if (!OneOf(relation,
             {"embedded", "generation_input", "generation_output", "candidate", "selected"})) {
    return Error("invalid_relation", ErrorKind::kInvalidInput);
  }
  if (!OneOf(kind, {"image", "audio", "video", "text", "binary"})) {
    return Error("invalid_kind", ErrorKind::kInvalidInput);
  }
  const SectionOutline outline = SectionOutlineOf(blocks);
  const auto& titles = outline.titles;
  const auto& parents = outline.parents;
  // An unknown section is an error, which tells it apart from a known section that has no media.
  if (!section_id.empty() && titles.count(section_id) == 0) {
    return Error("section_not_found", ErrorKind::kNotFound);
  }

  std::vector<AssetCandidate> candidates = EmbeddedAssets(blocks);
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<repository::documents::DocumentAssetRelation> recorded,
      contents_->DocumentAssetRelations(ctx, domain::CleanProjectID(project_id), doc.id));
  // Recorded uses join the embedded ones with no block id. Their section may be absent from the
  // current text; such a use is kept and marked further down.
  for (repository::documents::DocumentAssetRelation& row : recorded) {
    candidates.push_back({std::move(row.asset_id),
                          {.type = row.type,
                           .section_id = row.section_id,
                           .task_id = row.task_id,
                           .historical = row.historical}});
  }

  // Decides whether a use lies in the section asked for, climbing from the use's own section
  // through its parents. If section_b sits under section_a, a query for section_a with descendants
  // accepts a use in section_b after one step. A use with no section matches only when no section
  // was asked for.
  auto in_section = [&](const std::string& section) {
    if (section_id.empty() || section == section_id) return true;
    if (!include_descendants) return false;
    // Remembers the sections already visited, so parents that form a loop end the walk instead of
    // running forever.
    std::set<std::string> seen;
    for (std::string at = section; !at.empty() && seen.insert(at).second;) {
      auto parent = parents.find(at);
      if (parent == parents.end()) return false;
      at = parent->second;
      if (at == section_id) return true;
    }
    return false;
  };
  std::map<std::string, documentrecords::DocumentAsset> assets;
  std::set<std::string> seen;
  for (AssetCandidate& c : candidates) {
    if (c.asset_id.empty() || !in_section(c.relation.section_id)) continue;
    if (!relation.empty() && c.relation.type != relation) continue;
    // Two candidates are the same use when asset, type, section, task and block all agree, and the
    // first one is kept. An image shown twice in one block thus counts once, but in two blocks it
    // counts twice.
    const std::string key = c.asset_id + '\0' + c.relation.type + '\0' + c.relation.section_id +
                            '\0' + c.relation.task_id + '\0' + c.relation.block_id;
    if (!seen.insert(key).second) continue;
    if (auto title = titles.find(c.relation.section_id); title != titles.end()) {
      c.relation.section_title = title->second;
    }
    // These two marks differ: a use with no section is unassigned, while one that names a section
    // without a known title is target_missing. The title has to be looked up first.
    c.relation.unassigned = c.relation.section_id.empty();
    c.relation.target_missing = !c.relation.section_id.empty() && c.relation.section_title.empty();
    documentrecords::DocumentAsset& asset = assets[c.asset_id];
    // A new entry starts as "missing" and stays so unless the lookup returns a row for it, so an
    // asset the store does not give is still listed with its uses.
    if (asset.asset_id.empty()) {
      asset.asset_id = c.asset_id;
      asset.status = "missing";
    }
    asset.relations.push_back(std::move(c.relation));
  }

  std::vector<std::string> ids;
  for (const auto& [id, asset] : assets) ids.push_back(id);  // sorted by bytes
  const std::string project = domain::CleanProjectID(project_id);
  // For 250 ids the batches hold 100, 100 and 50; the minimum keeps the last one within the list.
  // With no ids the loop never runs and the store is not asked.
  for (size_t begin = 0; begin < ids.size(); begin += kAssetLookupBatch) {
    std::vector<std::string> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(begin),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + kAssetLookupBatch)));
    PLUVO_ASSIGN_OR_RETURN(std::vector<repository::generationstore::AssetModel> rows,
                           contents_->DocumentAssets(ctx, project, batch));
    for (const repository::generationstore::AssetModel& row : rows) {
      auto it = assets.find(row.id);
      // Using find here keeps a row for an id outside the map from adding an asset with no
      // relations.
      if (it == assets.end()) continue;
      it->second.filename = row.filename;
      it->second.kind = row.kind;
      it->second.status = row.storage_status;
      // Only a ready asset gets a link; others show their status without one.
      if (row.storage_status == "ready") {
        it->second.url = "/api/v1/media-assets/" + EscapePathSegment(row.id) + "/content";
      }
    }
  }
  // The kind filter runs before the total is taken, so total and page bounds count only assets of
  // that kind.
  std::vector<documentrecords::DocumentAsset> listed = ListedAssets(std::move(assets), kind);
  const auto total = static_cast<int64_t>(listed.size());
  PLUVO_ASSIGN_OR_RETURN(PageRange page, PageBounds(offset, limit, total));
  documentrecords::DocumentAssetsOutput out;
  out.document_id = std::string(document_id);
  out.document_version = doc.version;
  out.assets.assign(std::make_move_iterator(listed.begin() + page.start),
                    std::make_move_iterator(listed.begin() + page.end));
  out.total = total;
  out.next_offset = page.next_offset;
  out.complete = !page.next_offset;
  return out;
}

}  // namespace pluvo::service::documents
