// The two outside media programs, ffmpeg and ffprobe: where they are found (a configured
// executable, a configured tool directory, then the search path) and one run of either
// as a child process without a shell, bound to a time limit and the caller's context.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string ffprobe, ResolveMediaToolPath("ffprobe", "", bin_dir));
//   PLUVO_ASSIGN_OR_RETURN(std::string json,
//                          RunMediaTool(ctx, {.path = ffprobe, .args = {...}, .timeout = 45s}));
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::media {

// Probes, posters and covers; frame captures.
inline constexpr std::chrono::seconds kMediaProbeTimeout{45};
inline constexpr std::chrono::seconds kVideoFrameTimeout{90};

// A tool ran over a file and could not use it: it failed, ran out of its time or gave
// nothing usable. Not a missing tool, one that could not start, or a caller who stopped
// waiting. Carried beside an error's cause, so its text stays as it was.
inline const Error ErrUnusableMediaFile = Sentinel("media file cannot be used");

// err with the same text, also testable as ErrUnusableMediaFile.
[[nodiscard]] Error UnusableMediaFile(const Error& err);

// The absolute executable: a non-blank configured path (whatever the tool), else
// <dir>/<name> or <dir>/<name>/<name> of a non-blank tool directory, else the name on the
// search path.
[[nodiscard]] Result<std::string> ResolveMediaToolPath(std::string_view name,
                                                       std::string_view configured_path,
                                                       std::string_view tool_dir);

// The path made absolute, when it names a file with an execute bit.
[[nodiscard]] Result<std::string> ExecutablePath(std::string_view path);

struct MediaToolCommand {
  std::string path;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{kMediaProbeTimeout};
  // Standard error joins the answered output instead of only explaining failures.
  bool join_stderr = false;
};

// The child's standard output. A non-zero exit, a signal, the time limit or the caller's
// cancellation kills the child's group and fails; the failure carries the trimmed
// diagnostics after ": " and wraps the context's error when the context ended. A child that
// ran and failed while the caller still waited is ErrUnusableMediaFile too.
[[nodiscard]] Result<std::string> RunMediaTool(const Context& ctx, MediaToolCommand command);

// An empty file <dir>/<prefix><random><suffix>, created and closed, for a tool to write.
[[nodiscard]] Result<std::string> StageMediaFile(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix);

// Removes the file at path (unless cleared) when it goes out of scope.
struct RemovedOnExit {
  std::string path;
  ~RemovedOnExit();
};

}  // namespace pluvo::service::media
