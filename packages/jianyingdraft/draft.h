// Draft: one JianYing editor draft folder in the making. Shots (a video file, an in point
// and a length) are probed and laid end to end on one video track; ExportContext writes
// draft_content.json, draft_meta_info.json and, when asked, copies of the media into
// <drafts root>/<name>, assembled under a hidden temporary name and renamed into place,
// so a failed export leaves nothing behind.
//
//   Draft draft = NewDraft({.name = "第一集", .width = 1920, .height = 1080, .fps = 30});
//   PLUVO_TRY(draft.AddShotsContext(ctx, {{.path = "/m/a.mp4"}, {.path = "/m/b.mp4"}}));
//   PLUVO_ASSIGN_OR_RETURN(ExportResult done, draft.ExportContext(ctx, root, false, false));
//
// A Draft is used by one thread at a time. All times are microseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/jianyingdraft/metadata_reader.h"

namespace pluvo::jianyingdraft {

// A folder of the draft's name is already there (and is not replaced): "%w: <draft path>".
inline const Error ErrDraftExists = Sentinel("draft already exists", ErrorKind::kConflict);
// A draft name that cannot name a folder below the drafts root (blank, "." or "..", a path
// separator or a NUL); the error's own text says which.
inline const Error ErrInvalidDraftName = Sentinel("invalid draft name", ErrorKind::kInvalidInput);

struct Shot {
  std::string path;      // blanks around it are ignored; made absolute
  int64_t in = 0;        // in point within the source, 0 or more
  int64_t duration = 0;  // 0: from the in point to the end of the source
};

struct DraftOptions {
  std::string name;  // the folder's name below the drafts root
  int width = 0;
  int height = 0;
  int fps = 0;
  // Null: ffprobe from the search path.
  std::shared_ptr<const MetadataReader> metadata_reader;
};

struct ExportResult {
  std::string draft_path;    // the final folder
  std::string content_path;  // draft_path/draft_content.json
  std::string meta_path;     // draft_path/draft_meta_info.json
  int64_t duration = 0;      // the sum of the shot lengths
  int shot_count = 0;
};

// An accepted shot: its resolved length, in point, absolute path and source facts.
struct NormalizedShot {
  int64_t duration = 0;
  int64_t in = 0;
  std::string path;
  VideoMetadata metadata;
};

class Draft {
 public:
  explicit Draft(DraftOptions options);

  // Appends the shots after those already added; on any error none of them is added.
  [[nodiscard]] Error AddShotsContext(const Context& ctx, const std::vector<Shot>& shots);

  // Writes the folder below drafts_root, which is created when missing. An existing folder
  // of the name fails with ErrDraftExists unless replace_existing is set and it is a real
  // draft folder (a directory, not a link, holding both draft files), which is then
  // removed just before the new one is renamed into its place.
  [[nodiscard]] Result<ExportResult> ExportContext(const Context& ctx, std::string_view drafts_root,
                                                   bool replace_existing, bool copy_media);

  const std::vector<NormalizedShot>& Shots() const { return shots_; }

 private:
  [[nodiscard]] Error ValidateOptions() const;

  DraftOptions options_;
  std::shared_ptr<const MetadataReader> reader_;
  std::vector<NormalizedShot> shots_;
};

[[nodiscard]] Draft NewDraft(DraftOptions options);

// Whether name is the temporary folder an export writes below the drafts root before it
// renames it into place: ".", the draft's name, ".tmp-" and eight lowercase hexadecimal
// digits. A kill in between leaves one, which the owner of the root removes at its next
// start.
[[nodiscard]] bool IsTempDraftFolderName(std::string_view name);

}  // namespace pluvo::jianyingdraft
