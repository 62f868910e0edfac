// The episode view of a document: the timeline reading (video blocks), the storyboard
// reading (one segment per level-two heading of a "storyboard" document) or the headings
// reading (one scene per heading of level one to three), tried in that order, and the
// merge of a saved timeline's media into a freshly built episode. Pure functions.
//
//   EpisodeRecord built = FromDocument(document);
//   EpisodeRecord resolved = MergeGeneratedMedia(std::move(built), saved);
#pragma once

#include <string>
#include <string_view>

#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documents/episodes/episode_record.h"

namespace pluvo::service::documents::episodes {

// Reads the document's id, title, content and category. Never fails: missing values
// fall back to fixed texts.
[[nodiscard]] EpisodeRecord FromDocument(const documentrecords::WorkspaceDocument& document);

// The built episode with poster, thumbnail and video URLs and the status of matching
// clips of the stored one taken over (matched by section id, then id, then title, within
// tracks of the same type); everything else stays the built episode's.
[[nodiscard]] EpisodeRecord MergeGeneratedMedia(EpisodeRecord built, const EpisodeRecord& stored);

// Lower-cased; runs of anything but a-z and 0-9 become one "-", trimmed; "section" when
// nothing is left.
[[nodiscard]] std::string SlugifyEpisodeValue(std::string_view text);

// "mm:ss" of the whole seconds (minutes may exceed 99).
[[nodiscard]] std::string FormatEpisodeTimelineTime(double seconds);

}  // namespace pluvo::service::documents::episodes
