/*
 * Checks ffmpeg options from plug-in code against fixed lists. CheckMediaOptions walks the options
 * once, taking a flag alone or an option together with the entry after it, and stops at the first
 * refusal. Values of the filter options go on to CheckFilterGraph, which cuts them into pieces for
 * CheckFilterPiece to look up by name. Matching is exact and case-sensitive, so a new option or
 * filter is refused until a list names it.
 */
#include "services/server/internal/service/plugintoolhost/media_options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"

namespace pluvo::service::plugintoolhost {
namespace {

constexpr std::array<std::string_view, 5> kFlagOptions = {"-an", "-vn", "-sn", "-dn", "-shortest"};

// Keep the array size equal to the number of names: a larger size would leave empty entries, and
// those would match an empty option.
constexpr std::array<std::string_view, 36> kValueOptions = {"-c",         "-c:v",
                                                            "-c:a",       "-c:s",
                                                            "-codec",     "-vcodec",
                                                            "-acodec",    "-b:v",
                                                            "-b:a",       "-crf",
                                                            "-preset",    "-tune",
                                                            "-pix_fmt",   "-r",
                                                            "-s",         "-ar",
                                                            "-ac",        "-ss",
                                                            "-t",         "-to",
                                                            "-map",       "-movflags",
                                                            "-q:v",       "-q:a",
                                                            "-frames:v",  "-frames:a",
                                                            "-profile:v", "-level:v",
                                                            "-maxrate",   "-bufsize",
                                                            "-metadata",  "-vf",
                                                            "-af",        "-filter_complex",
                                                            "-filter:v",  "-filter:a"};

// A name here must also be in kValueOptions, because the graph check is reached only after a value
// has been taken.
constexpr std::array<std::string_view, 5> kFilterGraphOptions = {"-vf", "-af", "-filter_complex",
                                                                 "-filter:v", "-filter:a"};

constexpr std::array<std::string_view, 35> kFilterNames = {
    "scale",     "crop",    "pad",     "fps",    "format", "setsar",    "setdar",
    "transpose", "hflip",   "vflip",   "trim",   "atrim",  "setpts",    "asetpts",
    "concat",    "overlay", "amix",    "amerge", "volume", "aresample", "aformat",
    "fade",      "afade",   "eq",      "split",  "asplit", "reverse",   "areverse",
    "atempo",    "unsharp", "boxblur", "gblur",  "color",  "anullsrc",  "sine"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

Error CheckFilterPiece(std::string_view piece) {
  piece = Trim(piece);
  // Skips the labels in front of the name: two rounds turn "[0:v][1:v]overlay" into "overlay".
  while (piece.starts_with('[')) {
    const size_t close = piece.find(']');
    if (close == std::string_view::npos) return kErrInvalidMediaFilter;
    piece = Trim(piece.substr(close + 1));
  }
  // The name ends at its arguments or at an output label, so "scale=320:-2 [out]" gives "scale"
  // and "split[a][b]" gives "split". With neither, as in "hflip", the whole piece is the name.
  const std::string_view name = Trim(piece.substr(0, piece.find_first_of("=[")));
  if (name.empty()) return kErrInvalidMediaFilter;
  if (!Listed(kFilterNames, name)) return kErrUnsupportedMediaFilter;
  return Error();
}

}  // namespace

Error CheckFilterGraph(const std::string& graph) {
  std::string_view rest = graph;
  while (!rest.empty()) {
    // Cuts at every comma and semicolon, whatever quotes or brackets surround them:
    // "scale=1:1,movie=x" becomes two pieces, and the second is refused.
    const size_t cut = rest.find_first_of(",;");
    const std::string_view piece = rest.substr(0, cut);
    // An empty piece, as in "fps=25,,hflip", is skipped, but one of only spaces is refused for
    // having no name. An empty graph passes.
    if (!piece.empty()) PLUVO_TRY(CheckFilterPiece(piece));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return Error();
}

Error CheckMediaOptions(const std::vector<std::string>& options) {
  // Values count as entries too, so 64 options with a value each fill the 128.
  if (options.size() > kMaxMediaOptions) return kErrTooManyMediaOptions;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    if (Listed(kFlagOptions, option)) continue;
    // A value option in last place is refused like an unknown one. The length test also keeps the
    // ++i below in range.
    if (!Listed(kValueOptions, option) || i + 1 >= options.size()) {
      return Errorf("%w: %s", kErrUnsupportedMediaOption, option);
    }
    // Stepping past the value keeps it from being judged as an option: in "-metadata -f -vn" the
    // "-f" is only metadata text.
    const std::string& value = options[++i];
    if (value.size() > kMaxMediaOptionValue || HasLineBreakOrNul(value)) {
      return kErrInvalidMediaOption;
    }
    if (Listed(kFilterGraphOptions, option)) PLUVO_TRY(CheckFilterGraph(value));
  }
  return Error();
}

}  // namespace pluvo::service::plugintoolhost
