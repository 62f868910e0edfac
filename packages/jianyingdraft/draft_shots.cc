// The option check and the shots of a draft: each probed, checked and resolved to an exact
// range of its source before any of them is kept.
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/jianyingdraft/draft.h"
#include "packages/jianyingdraft/ffprobe_reader.h"

namespace pluvo::jianyingdraft {
namespace {

// Returns an empty Error when all is well, which tests as false in the caller's if. Zero is
// refused as well as negative values.
Error ValidateMetadata(const VideoMetadata& metadata) {
  if (metadata.duration <= 0) return Error("duration must be > 0");
  if (metadata.width <= 0) return Error("width must be > 0");
  if (metadata.height <= 0) return Error("height must be > 0");
  return Error();
}

// The number n is used only in messages and counts from 1. The checks go from cheap to costly, so
// the file is probed only once it is known to exist and not to be a directory.
Result<NormalizedShot> NormalizeShot(const Context& ctx, const MetadataReader& reader,
                                     const Shot& shot, int n) {
  const std::string trimmed = strings::TrimSpaceCopy(shot.path);
  if (trimmed.empty()) return Errorf("shot %d path is required", n);
  Result<std::string> path = filepath::Abs(trimmed);
  if (!path.ok()) return Errorf("resolving shot %d path: %w", n, path.error());
  // stat follows symbolic links, so a link to a directory is refused below like the directory
  // itself.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return Errorf("shot %d path does not exist: %s", n, *path);
    return Errorf("stat shot %d path %s: %w", n, *path, SysError("stat", *path, errno));
  }
  if (S_ISDIR(st.st_mode)) return Errorf("shot %d path is a directory: %s", n, *path);

  Result<VideoMetadata> metadata = reader.Probe(ctx, *path);
  if (!metadata.ok()) return Errorf("probing shot %d metadata: %w", n, metadata.error());
  if (Error err = ValidateMetadata(*metadata)) {
    return Errorf("shot %d metadata is invalid: %w", n, err);
  }
  if (shot.in < 0) return Errorf("shot %d in must be >= 0", n);
  const int64_t source = metadata->duration;
  // A negative length given by the caller is refused like an empty one.
  const int64_t duration = shot.duration == 0 ? source - shot.in : shot.duration;
  // A duration of 0 means up to the end of the source: with a source of 10 and in 4 it becomes 6.
  // With in 10 it becomes 0 and is refused here.
  if (duration <= 0) return Errorf("shot %d duration must be > 0", n);
  // Subtracts instead of testing in + duration, which could overflow for huge values. With a
  // source of 10 and in 4, a duration of 6 fits and 7 is refused.
  if (source < shot.in || source - shot.in < duration) {
    return Errorf("shot %d trim range exceeds source duration: in=%d duration=%d source=%d", n,
                  shot.in, duration, source);
  }
  return NormalizedShot{duration, shot.in, std::move(*path), *metadata};
}

}  // namespace

Draft::Draft(DraftOptions options) : options_(std::move(options)) {
  reader_ = options_.metadata_reader;
  // ffprobe is the default only when the options bring no reader, so reader_ is set either way.
  if (!reader_) reader_ = std::make_shared<FFProbeReader>();
}

Draft NewDraft(DraftOptions options) { return Draft(std::move(options)); }

Error Draft::ValidateOptions() const {
  // The checks see the name without surrounding whitespace, so a name of blanks counts as empty;
  // options_.name itself is not changed.
  const std::string_view name = strings::TrimSpace(options_.name);
  // The text stays the writer's own; the identity lets callers answer it as bad input.
  auto invalid = [](std::string message) {
    return WrapWithMessage(std::move(message), {ErrInvalidDraftName});
  };
  if (name.empty()) return invalid("draft name is required");
  // "." and ".." contain no separator but would name the parent folder itself or the one above it.
  if (name == "." || name == ".." || strings::Contains(name, "/") ||
      strings::Contains(name, "\\")) {
    return invalid(Sprintf("draft name must not contain path separators: %s", name));
  }
  // A system call would see the name end at the NUL and write another folder.
  if (name.find('\0') != std::string_view::npos) {
    return invalid("draft name must not contain NUL characters");
  }
  if (options_.width <= 0) return Error("draft width must be > 0");
  if (options_.height <= 0) return Error("draft height must be > 0");
  if (options_.fps <= 0) return Error("draft fps must be > 0");
  return Error();
}

// All or nothing: the first bad shot returns its error while shots_ is still as it was. Later
// calls add after the shots already there.
Error Draft::AddShotsContext(const Context& ctx, const std::vector<Shot>& shots) {
  PLUVO_TRY(ValidateOptions());
  std::vector<NormalizedShot> accepted;
  accepted.reserve(shots.size());
  for (size_t i = 0; i < shots.size(); ++i) {
    PLUVO_ASSIGN_OR_RETURN(NormalizedShot shot,
                           NormalizeShot(ctx, *reader_, shots[i], static_cast<int>(i + 1)));
    accepted.push_back(std::move(shot));
  }
  shots_.insert(shots_.end(), std::make_move_iterator(accepted.begin()),
                std::make_move_iterator(accepted.end()));
  return Error();
}

}  // namespace pluvo::jianyingdraft
