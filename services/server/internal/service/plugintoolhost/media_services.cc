/*
 * Probes and converts media for plug-in code on staged copies instead of the files in the work
 * directory. Both calls decode the request, stage the inputs in a new temporary directory and run
 * the program there. ProbeMedia returns the program's JSON with the staged path replaced by the
 * requested one. ConvertMedia has the program write to a temporary file, and CopyOutput puts the
 * result below the work directory only after its type and size have been checked.
 */
#include "services/server/internal/service/plugintoolhost/media_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"
#include "services/server/internal/service/plugintoolhost/media_options.h"
#include "services/server/internal/service/plugintoolhost/media_runner.h"
#include "services/server/internal/service/plugintoolhost/media_staging.h"

namespace pluvo::service::plugintoolhost {
namespace {

constexpr std::string_view kMediaTempPrefix = "quorvel-tool-media-";

// The arguments that confine one input to plain local files of the listed formats.
void AddInputGuards(std::vector<std::string>* args) {
  args->insert(args->end(), {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                             std::string(kMediaDemuxers)});
}

Result<json::Raw> Reply(const std::string& text) { return json::Raw(text); }

// Wraps the cause so the server can still tell why, while plug-in code sees the fixed text.
Error Fixed(const Error& fixed, const Error& cause) {
  return WrapWithMessage(fixed.Message(), {fixed, cause});
}

// Creates output below the work directory exclusively and fills it from the finished
// temporary file; a partly written output is removed again.
Result<int64_t> CopyOutput(const Context& ctx, const HostFiles& files, const std::string& output,
                           const std::string& produced) {
  const std::string parent = filepath::Dir(output);
  // Output "a/b/c.mp4" needs "a/b" made first. For "c.mp4" the parent is ".", the work directory
  // itself, which already exists.
  if (parent != ".") {
    if (Error err = files.root->MkdirAll(parent, 0700)) {
      return Fixed(kErrOutputDirectoryUnavailable, err);
    }
  }
  // O_EXCL refuses a name that is already taken, even by a dangling symbolic link, so the removal
  // further down concerns a file this call created.
  Result<UniqueFd> target = files.root->OpenFile(output, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!target.ok()) return Fixed(kErrOutputExists, target.error());
  UniqueFd source(::open(produced.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Result<int64_t> copied = source ? CopyWithin(ctx, source.get(), target->get(), kMaxMediaBytes)
                                  : Result<int64_t>(Error("media output unreadable"));
  // Closed by hand because close can report a late write error, which a destructor could not
  // return. release gives up ownership so the descriptor is not closed twice.
  const int closed = ::close(target->release());
  if (!copied.ok() || closed != 0) {
    // Only the file is removed; parent directories made above stay. When both steps failed, the
    // copy's error is the one returned.
    files.root->Remove(output).Ignore();
    return copied.ok() ? Error("media output could not be written") : copied.error();
  }
  return *copied;
}

}  // namespace

Result<json::Raw> ProbeMedia(const Context& ctx, const HostFiles& files, const MediaResolver& media,
                             const json::Raw& input) {
  StageRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  PLUVO_ASSIGN_OR_RETURN(std::string dir, MakeTempDir(SystemTempDir(), kMediaTempPrefix));
  RemovedTree remove_dir{dir};
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> staged,
                         StageMediaInputs(ctx, files, dir, {request.input}));

  std::vector<std::string> args = {"-v", "error"};
  AddInputGuards(&args);
  args.insert(args.end(), {"-show_format", "-show_streams", "-of", "json", staged[0]});
  PLUVO_ASSIGN_OR_RETURN(std::string out, RunMediaExecutable(ctx, media, "ffprobe", dir, args));

  // The last argument turns exceptions off, so malformed output comes back as a discarded value
  // for the next line to refuse.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kErrInvalidMediaMetadata;
  // The staged copy's path is the server's business.
  if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
    (*format)["filename"] = request.input;
  }
  Result<std::string> text = json::MarshalChecked(json::Value(std::move(doc)), json::kSortKeys);
  if (!text.ok()) return kErrInvalidMediaMetadata;
  return Reply(*text);
}

Result<json::Raw> ConvertMedia(const Context& ctx, const HostFiles& files,
                               const MediaResolver& media, const json::Raw& input) {
  ConvertRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  // Path and options are checked before staging, so a refused request costs no copying.
  PLUVO_ASSIGN_OR_RETURN(std::string output, LocalPath(request.output));
  PLUVO_TRY(CheckMediaOptions(request.options));
  PLUVO_ASSIGN_OR_RETURN(std::string dir, MakeTempDir(SystemTempDir(), kMediaTempPrefix));
  RemovedTree remove_dir{dir};
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> staged,
                         StageMediaInputs(ctx, files, dir, request.inputs));

  // "-nostdin" keeps ffmpeg from reading commands, and "-n" makes it fail instead of overwriting a
  // file.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-n"};
  for (const std::string& file : staged) {
    // ffmpeg applies input options only to the next "-i", so the guards are repeated before each
    // input.
    AddInputGuards(&args);
    args.insert(args.end(), {"-i", file});
  }
  // Placed after the last "-i", these options act on the output: "-t 5" limits what is written,
  // not what is read.
  args.insert(args.end(), request.options.begin(), request.options.end());
  // ffmpeg picks the container from the extension, so it is carried over: "out/clip.mp4" gives
  // "output.mp4", and a name without a usable extension gives "output.bin".
  const std::string produced = filepath::Join(dir, "output" + MediaExtension(output));
  args.insert(args.end(), {"-fs", std::to_string(kMaxMediaBytes), produced});
  PLUVO_TRY(RunMediaExecutable(ctx, media, "ffmpeg", dir, std::move(args)).error());

  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the output fails the regular file
  // test below.
  if (::lstat(produced.c_str(), &st) != 0) return kErrMediaOutputMissing;
  // "-fs" ends the output at the limit without an error, so a file that reaches it may be cut
  // short and already counts as too large.
  if (!S_ISREG(st.st_mode) || st.st_size >= kMaxMediaBytes) return kErrMediaOutputExceeds;
  PLUVO_ASSIGN_OR_RETURN(int64_t bytes, CopyOutput(ctx, files, output, produced));
  return Reply(json::Marshal(ConvertResult{.bytes = bytes, .path = output}));
}

}  // namespace pluvo::service::plugintoolhost
