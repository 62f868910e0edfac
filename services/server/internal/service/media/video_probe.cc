#include "services/server/internal/service/media/video_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::service::media {
namespace {

// Probes remembered at most; the oldest goes first.
constexpr size_t kMaxCachedProbes = 1024;

// A probe that runs; those who want the same version wait for it instead of running
// ffprobe beside it.
struct RunningProbe {
  bool ended = false;
  Error failure;  // the file's own, which those who waited answer too
  std::condition_variable cv;
};

// What ffprobe said about each version of a file, so that the cover, the poster and the
// analysis of one file run it once. Only answers are kept, never failures.
struct ProbeCache {
  std::mutex mu;
  std::unordered_map<std::string, VideoMetadata> facts;
  std::deque<std::string> order;
  std::unordered_map<std::string, std::shared_ptr<RunningProbe>> running;
};

ProbeCache& Probes() {
  static ProbeCache* cache = new ProbeCache();
  return *cache;
}

// A file's version: its inode, size and modification time, and its path; "" when it
// cannot be read.
std::string FileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return Sprintf("%d:%d:%d.%d:%s", static_cast<int64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec), path);
}

// The cache key of a file's version read by one ffprobe; "" when the file cannot be read.
std::string ProbeKey(const std::string& ffprobe, const std::string& path) {
  const std::string file = FileVersion(path);
  return file.empty() ? "" : FileVersion(ffprobe) + "\n" + file;
}

// Ends the running entry of a probe whichever way it leaves, waking its waiters.
struct ProbeEnded {
  ProbeCache& cache;
  std::string key;
  std::shared_ptr<RunningProbe> probe;
  ~ProbeEnded() {
    if (!probe) return;
    {
      std::lock_guard lock(cache.mu);
      probe->ended = true;
      cache.running.erase(key);
    }
    probe->cv.notify_all();
  }
};

Result<VideoMetadata> RunProbe(const Context& ctx, const std::string& ffprobe,
                               const std::string& path) {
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
  // Taken before the tool runs: a file that changes meanwhile is another version. The tool
  // is part of the key, as another one may read the file otherwise.
  const std::string key = ProbeKey(ffprobe, path);
  if (key.empty()) return RunProbe(ctx, ffprobe, path);
  ProbeCache& cache = Probes();
  ProbeEnded ended{cache, key, nullptr};
  for (;;) {
    std::shared_ptr<RunningProbe> other;
    {
      std::lock_guard lock(cache.mu);
      auto hit = cache.facts.find(key);
      if (hit != cache.facts.end()) return hit->second;
      auto running = cache.running.find(key);
      if (running == cache.running.end()) {
        ended.probe = std::make_shared<RunningProbe>();
        cache.running.emplace(key, ended.probe);
        break;
      }
      other = running->second;
    }
    // Another caller probes this version: its answer is this one's too, and so is a failure
    // that is the file's own. One that may be the other caller's own end is not: this
    // caller then probes itself.
    // (Registered unlocked: an ended context runs the wake-up at once, on this thread.)
    CancelRegistration wake = ctx.AfterCancel([&cache, other] {
      std::lock_guard guard(cache.mu);
      other->cv.notify_all();
    });
    std::unique_lock lock(cache.mu);
    other->cv.wait(lock, [&] { return other->ended || ctx.Done(); });
    if (!other->ended) return Errorf("probing video metadata: %w", ctx.Err());
    if (other->failure) return other->failure;
  }
  Result<VideoMetadata> facts = RunProbe(ctx, ffprobe, path);
  if (!facts.ok()) {
    if (Is(facts.error(), ErrUnusableMediaFile) && !ctx.Done()) {
      std::lock_guard lock(cache.mu);
      ended.probe->failure = facts.error();
    }
    return facts;
  }
  std::lock_guard lock(cache.mu);
  if (cache.facts.emplace(key, *facts).second) {
    cache.order.push_back(key);
    if (cache.order.size() > kMaxCachedProbes) {
      cache.facts.erase(cache.order.front());
      cache.order.pop_front();
    }
  }
  return facts;
}

std::optional<VideoMetadata> RememberedVideoMetadata(std::string_view tool_dir,
                                                     const std::string& path) {
  Result<std::string> ffprobe = ResolveMediaToolPath("ffprobe", "", tool_dir);
  if (!ffprobe.ok()) return std::nullopt;
  const std::string key = ProbeKey(*ffprobe, path);
  if (key.empty()) return std::nullopt;
  ProbeCache& cache = Probes();
  std::lock_guard lock(cache.mu);
  auto hit = cache.facts.find(key);
  if (hit == cache.facts.end()) return std::nullopt;
  return hit->second;
}

}  // namespace pluvo::service::media
