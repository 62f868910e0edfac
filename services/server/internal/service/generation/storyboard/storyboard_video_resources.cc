/*
 * Joins three listings, of documents, selections and counts, into one response in memory.
 * Storyboard documents are cut into reels held in a local vector of groups; selections then hang
 * videos on those reels, copies of a section within a document are merged, counts are written, and
 * repeated videos are dropped as the reels move into the response. The passes share that vector
 * and reach into it through maps of raw pointers, so no group or reel may be added, removed or
 * moved while such a map is in use.
 */
#include "services/server/internal/service/generation/storyboard/storyboard_video_resources.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/storyboard/storyboard_sections.h"

namespace pluvo::service::generation::storyboard {
namespace {

using domain::generationrecords::SelectedGenerationAssetRecord;
using domain::generationrecords::StoryboardVideoAsset;
using domain::generationrecords::StoryboardVideoDocumentGroup;
using domain::generationrecords::StoryboardVideoReel;

// Must stay lower case, because a document's category is lowered before it is compared with this.
constexpr std::string_view kStoryboardCategory = "storyboard";
constexpr std::string_view kSelectedVideoSourceLabel = "已选成片";
// Last fallback for a video title, used when the selection, its resource title and the reel's
// title are all blank.
constexpr std::string_view kDefaultSelectedVideoTitle = "成片";

// A reel with the text that decides which copy of a duplicated section keeps its texts.
struct WorkingReel {
  StoryboardVideoReel reel;
  // Read only while copies are merged, and left behind when the reel itself moves into the
  // response.
  std::string prompt_body;
};

// Holds the reels beside the group rather than in it, so that each keeps its prompt body until the
// merge is done.
struct WorkingGroup {
  StoryboardVideoDocumentGroup group;  // reels stay empty until the end
  std::vector<WorkingReel> reels;
};

// Gives the key by which selections, counts and copies find a reel: the trimmed section id, or the
// trimmed block id when that is blank. If both are blank the result is empty, and callers leave
// the reel out of their matching.
std::string ReelSectionID(const StoryboardVideoReel& reel) {
  std::string id = strings::TrimSpaceCopy(reel.section_id);
  return id.empty() ? strings::TrimSpaceCopy(reel.block_id) : id;
}

// Reels keep the order in which the sections are returned. Block id and section id receive the
// same value here, so two sections with one block id share both the reel id and the matching key
// until they are merged.
std::vector<WorkingReel> DocumentReels(const documentrecords::WorkspaceDocument& document) {
  std::vector<WorkingReel> reels;
  for (StoryboardVideoSection& section : StoryboardVideoSections(document.id, document.content)) {
    // Reads the markdown and the title, so it has to run before both are moved into the reel.
    StoryboardSectionTexts texts = StoryboardSectionTextsOf(section.markdown, section.title);
    WorkingReel working;
    StoryboardVideoReel& reel = working.reel;
    reel.id = document.id + ":" + section.block_id;
    reel.block_id = section.block_id;
    reel.section_id = section.block_id;
    reel.title = std::move(section.title);
    reel.heading_level = section.heading_level;
    reel.heading_occurrence = section.heading_occurrence;
    reel.markdown = std::move(section.markdown);
    reel.plain_text = std::move(texts.plain_text);
    // Tested before the prompt is moved away on the next line. A prompt of nothing but whitespace
    // counts as no prompt.
    reel.can_generate = !strings::TrimSpace(texts.prompt).empty();
    reel.prompt = std::move(texts.prompt);
    working.prompt_body = std::move(texts.prompt_body);
    reels.push_back(std::move(working));
  }
  return reels;
}

// The reels of every group by document and section, a later reel replacing an earlier one.
std::map<std::string, WorkingReel*> ReelsByDocumentSection(std::vector<WorkingGroup>& groups) {
  // The pointers lead into the reel vectors of the groups, so the map is good only while those
  // vectors keep their elements in place.
  std::map<std::string, WorkingReel*> index;
  for (WorkingGroup& group : groups) {
    for (WorkingReel& reel : group.reels) {
      const std::string section = ReelSectionID(reel.reel);
      if (section.empty()) continue;
      // Two reels with section "s2" in document "d1" share the key "d1:s2", which ends up pointing
      // at the second, the same copy that the merge keeps.
      index[group.group.document_id + ":" + section] = &reel;
    }
  }
  return index;
}

// The URL wins over embedded data. With no URL, no MIME type and base64 "AAAA" the result is
// "data:video/mp4;base64,AAAA". An empty result tells the caller to skip the selection.
std::string SelectedVideoSource(const SelectedGenerationAssetRecord& selection) {
  std::string url = strings::TrimSpaceCopy(selection.url);
  if (!url.empty()) return url;
  const std::string data = strings::TrimSpaceCopy(selection.base64);
  if (data.empty()) return "";
  std::string mime = strings::TrimSpaceCopy(selection.mime_type);
  if (mime.empty()) mime = "video/mp4";
  return "data:" + mime + ";base64," + data;
}

// Titles fall back in a chain, so the section title has to be settled first: it is the selection's
// resource title or else the reel's, and the video title is the selection's own, then the section
// title, then the default.
StoryboardVideoAsset SelectedVideo(const SelectedGenerationAssetRecord& selection,
                                   const StoryboardVideoReel& reel, std::string source) {
  StoryboardVideoAsset video;
  video.id = "selected:" + selection.id;
  video.mime_type = selection.mime_type;
  video.section_title = strings::TrimSpaceCopy(selection.resource_title);
  if (video.section_title.empty()) video.section_title = strings::TrimSpaceCopy(reel.title);
  video.source_label = std::string(kSelectedVideoSourceLabel);
  video.poster_url = strings::TrimSpaceCopy(selection.poster_url);
  constexpr std::string_view kContentSuffix = "/content";
  // A stored poster is kept. Otherwise a source such as "/v/7/content" yields "/v/7/poster", and a
  // source with another ending leaves the poster empty.
  if (video.poster_url.empty() && strings::HasSuffix(source, kContentSuffix)) {
    video.poster_url =
        source.substr(0, source.size() - kContentSuffix.size()) + std::string("/poster");
  }
  video.palette_color = selection.palette_color;
  video.palette_version = selection.palette_version;
  video.width = selection.width;
  video.height = selection.height;
  video.title = strings::TrimSpaceCopy(selection.title);
  if (video.title.empty()) video.title = video.section_title;
  if (video.title.empty()) video.title = std::string(kDefaultSelectedVideoTitle);
  // Moved only here, because the poster step above still reads the source.
  video.src = std::move(source);
  return video;
}

// Attaches each storyboard video selection to at most one reel, in listing order. A selection that
// names a document is looked up by document and section together; if that pair is unknown, there
// is no second try by section alone. Selections without a matching reel or a source are skipped
// without an error.
void ApplySelections(const std::vector<SelectedGenerationAssetRecord>& selections,
                     std::vector<WorkingGroup>& groups) {
  const std::map<std::string, WorkingReel*> by_document = ReelsByDocumentSection(groups);
  // Filled across all groups before copies are merged, so a section id repeated inside a single
  // document is already ambiguous: with two reels under "s2", a selection for "s2" that names no
  // document goes to neither.
  std::map<std::string, std::vector<WorkingReel*>> by_section;
  for (WorkingGroup& group : groups) {
    for (WorkingReel& reel : group.reels) {
      const std::string section = ReelSectionID(reel.reel);
      if (!section.empty()) by_section[section].push_back(&reel);
    }
  }
  for (const SelectedGenerationAssetRecord& selection : selections) {
    if (selection.kind != "video" ||
        selection.resource_type != domain::generationrecords::kResourceTypeStoryboard) {
      continue;
    }
    const std::string resource = strings::TrimSpaceCopy(selection.resource_id);
    if (resource.empty()) continue;
    WorkingReel* reel = nullptr;
    const std::string document = strings::TrimSpaceCopy(selection.source_document_id);
    if (!document.empty()) {
      auto found = by_document.find(document + ":" + resource);
      if (found != by_document.end()) reel = found->second;
    } else if (auto found = by_section.find(resource);
               found != by_section.end() && found->second.size() == 1) {
      // Without its document a section id names a reel only when no other reel has it.
      reel = found->second.front();
    }
    if (!reel) continue;
    std::string source = SelectedVideoSource(selection);
    if (source.empty()) continue;
    reel->reel.videos.push_back(SelectedVideo(selection, reel->reel, std::move(source)));
  }
}

// Sections that carry the same section-id comment are one shot: the later reel in the
// earlier place, with the videos of both and the earlier texts when its own are empty.
std::vector<WorkingReel> MergeDuplicateReels(std::vector<WorkingReel> reels) {
  std::vector<WorkingReel> merged;
  // Stores indexes rather than pointers, since the merged vector may reallocate as it grows.
  std::map<std::string, size_t> position;
  for (WorkingReel& reel : reels) {
    const std::string section = ReelSectionID(reel.reel);
    // Without a key a reel cannot be matched to a copy, so it is kept as it stands.
    if (section.empty()) {
      merged.push_back(std::move(reel));
      continue;
    }
    const std::string key = "section:" + section;
    // The current size is the index this reel will have if it is pushed next. For a known key
    // nothing is inserted and the entry still gives the earlier copy's index.
    auto [seen, inserted] = position.try_emplace(key, merged.size());
    if (inserted) {
      merged.push_back(std::move(reel));
      continue;
    }
    WorkingReel& earlier = merged[seen->second];
    // The earlier videos go first, which also settles which of two equal sources survives the
    // later removal of repeats.
    std::vector<StoryboardVideoAsset> videos = std::move(earlier.reel.videos);
    videos.insert(videos.end(), std::make_move_iterator(reel.reel.videos.begin()),
                  std::make_move_iterator(reel.reel.videos.end()));
    reel.reel.videos = std::move(videos);
    // The text fields move as a set, so that the generate flag keeps agreeing with the prompt;
    // title and heading stay those of the later reel. With three copies whose bodies are "A", ""
    // and "", the first one's texts pass through the second to the third.
    if (reel.prompt_body.empty() && !earlier.prompt_body.empty()) {
      reel.reel.markdown = std::move(earlier.reel.markdown);
      reel.reel.plain_text = std::move(earlier.reel.plain_text);
      reel.reel.prompt = std::move(earlier.reel.prompt);
      reel.reel.can_generate = earlier.reel.can_generate;
      reel.prompt_body = std::move(earlier.prompt_body);
    }
    // Overwriting in place keeps the order: copies A1 and A2 around a reel B come out as A2, B.
    earlier = std::move(reel);
  }
  return merged;
}

// A count lacking a document or section id, or naming a pair not among the reels, is ignored. If a
// pair is listed twice, the later count replaces the earlier one instead of adding to it. Reels
// without an entry are left untouched.
void ApplyCounts(
    const std::vector<repository::generationstore::GenerationSectionAssetCount>& counts,
    std::vector<WorkingGroup>& groups) {
  // Built anew, because the merge has replaced the vectors that the selection pass pointed into.
  const std::map<std::string, WorkingReel*> index = ReelsByDocumentSection(groups);
  for (const auto& count : counts) {
    const std::string document = strings::TrimSpaceCopy(count.document_id);
    const std::string section = strings::TrimSpaceCopy(count.section_id);
    if (document.empty() || section.empty()) continue;
    auto found = index.find(document + ":" + section);
    if (found != index.end()) found->second->reel.generated_video_count = count.count;
  }
}

// Keeps the first video of each trimmed source and drops videos without one. Sources "a", "b" and
// " a" leave the first two, and a kept video retains its source untrimmed.
void RemoveDuplicateVideos(StoryboardVideoReel& reel) {
  std::set<std::string> sources;
  std::vector<StoryboardVideoAsset> kept;
  for (StoryboardVideoAsset& video : reel.videos) {
    std::string source = strings::TrimSpaceCopy(video.src);
    if (source.empty() || !sources.insert(std::move(source)).second) continue;
    kept.push_back(std::move(video));
  }
  reel.videos = std::move(kept);
}

}  // namespace

StoryboardVideoResources::StoryboardVideoResources(
    std::shared_ptr<inputs::DocumentSource> documents, SelectionLister selections,
    SectionCountLister counts)
    : documents_(std::move(documents)),
      selections_(std::move(selections)),
      counts_(std::move(counts)) {}

// Project id and collaborators are checked before a listing is called. The listings then run one
// after another, and the first failure returns its error, so there is no partial response.
Result<domain::generationrecords::StoryboardVideoResourcesResponse>
StoryboardVideoResources::ListStoryboardVideoResources(const Context& ctx,
                                                       std::string_view project_id) const {
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (project.empty()) return Errorf("project id is required");
  // The cast gives null both for a missing source and for one that does not implement the lister,
  // so a single check covers both.
  auto* lister = dynamic_cast<WorkspaceDocumentLister*>(documents_.get());
  if (!lister) return Errorf("workspace document resolver is not configured");
  if (!selections_ || !counts_) return Errorf("generation task service is nil");

  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentsResponse listed,
                         lister->ListWorkspaceDocuments(ctx, project));
  PLUVO_ASSIGN_OR_RETURN(domain::generationrecords::SelectedGenerationAssetsResponse selections,
                         selections_(ctx, project));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<repository::generationstore::GenerationSectionAssetCount> counts,
      counts_(ctx, project, "video"));

  std::vector<WorkingGroup> groups;
  for (const documentrecords::WorkspaceDocument& document : listed.documents) {
    // Case and outer spaces do not matter: " Storyboard " qualifies. A storyboard document without
    // sections still yields a group, with no reels.
    if (strings::ToLower(strings::TrimSpace(document.category)) != kStoryboardCategory) continue;
    WorkingGroup group;
    group.group.document_id = document.id;
    group.group.document_title = document.title;
    group.reels = DocumentReels(document);
    groups.push_back(std::move(group));
  }
  // Runs once the groups are complete and before the merge, so the videos attached here are
  // carried along when copies are joined.
  ApplySelections(selections.assets, groups);
  for (WorkingGroup& group : groups) group.reels = MergeDuplicateReels(std::move(group.reels));
  ApplyCounts(counts, groups);

  domain::generationrecords::StoryboardVideoResourcesResponse response;
  response.project_id = project;
  for (WorkingGroup& group : groups) {
    for (WorkingReel& reel : group.reels) {
      RemoveDuplicateVideos(reel.reel);
      group.group.reels.push_back(std::move(reel.reel));
    }
    response.groups.push_back(std::move(group.group));
  }
  return response;
}

}  // namespace pluvo::service::generation::storyboard
