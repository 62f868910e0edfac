#include "services/server/internal/service/media/video_probe.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::service::media {
namespace {

std::string TextMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The rotate tag, replaced by the first side-data entry that carries a rotation.
double StreamRotation(const nlohmann::json& stream) {
  double rotation = 0;
  auto tags = stream.find("tags");
  if (tags != stream.end()) {
    const std::string rotate = strings::TrimSpaceCopy(TextMember(*tags, "rotate"));
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(rotate.c_str(), &end);
    if (!rotate.empty() && end == rotate.c_str() + rotate.size() && errno == 0 &&
        std::isfinite(value)) {
      rotation = value;
    }
  }
  auto side = stream.find("side_data_list");
  if (side != stream.end() && side->is_array()) {
    for (const nlohmann::json& entry : *side) {
      if (!entry.is_object()) continue;
      auto value = entry.find("rotation");
      if (value != entry.end() && value->is_number()) {
        rotation = value->get<double>();
        break;
      }
    }
  }
  return rotation;
}

int64_t IntMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

double ParsePositiveFloat(std::string_view text) {
  const std::string trimmed = strings::TrimSpaceCopy(text);
  if (trimmed.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || errno != 0 || !std::isfinite(value) ||
      value <= 0) {
    return 0;
  }
  return value;
}

Result<VideoMetadata> MetadataFromFFprobePayload(std::string_view payload) {
  nlohmann::json root = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    return Errorf("parsing ffprobe metadata: %w", Error("invalid JSON"));
  }
  VideoMetadata facts;
  auto format = root.find("format");
  const double format_duration =
      format != root.end() ? ParsePositiveFloat(TextMember(*format, "duration")) : 0;
  facts.duration_seconds = format_duration;
  auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return facts;
  for (const nlohmann::json& stream : *streams) {
    if (!stream.is_object()) continue;
    if (strings::TrimSpaceCopy(TextMember(stream, "codec_type")) != "video") continue;
    facts.width = IntMember(stream, "width");
    facts.height = IntMember(stream, "height");
    const double quarter_turns = std::round(std::fabs(StreamRotation(stream)) / 90);
    if (std::fmod(quarter_turns, 2) == 1) std::swap(facts.width, facts.height);
    facts.duration_seconds =
        std::max(format_duration, ParsePositiveFloat(TextMember(stream, "duration")));
    break;
  }
  return facts;
}

Result<VideoMetadata> ProbeVideoMetadata(const Context& ctx, std::string_view tool_dir,
                                         const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(std::string ffprobe, ResolveMediaToolPath("ffprobe", "", tool_dir));
  Result<std::string> out = RunMediaTool(
      ctx, {.path = ffprobe,
            .args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
            .timeout = kMediaProbeTimeout});
  if (!out.ok()) return Errorf("probing video metadata: %w", out.error());
  Result<VideoMetadata> facts = MetadataFromFFprobePayload(*out);
  if (!facts.ok()) return UnusableMediaFile(facts.error());
  if (facts->duration_seconds <= 0) {
    return UnusableMediaFile(Error("video duration is unavailable"));
  }
  return facts;
}

}  // namespace pluvo::service::media
