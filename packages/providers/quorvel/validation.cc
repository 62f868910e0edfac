/*
 * Judges two things against fixed limits: the blocks of a declared model, and the parameters and
 * reference count of one request for such a model. The declaration checks return a plain bool at
 * the first broken rule, and ValidRemoteImage ends by handing over to ValidRemoteImageQuality.
 * ValidateParams is the entry for requests: it tests the reference total, then branches to the
 * video or image rules, which answer with an Error whose empty form means success. The request
 * checks lean on what the declaration checks guarantee, such as unique quality values and positive
 * durations, so loosening one side calls for a look at the other.
 */
#include "packages/providers/quorvel/validation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {
namespace {

using generationengine::Params;
using generationengine::ReferencePolicy;

// One row of the table of reference media. The count field is a pointer to a member of
// ReferencePolicy, so a loop over the rows can read the matching limit as p.*media.count instead
// of repeating the code for images, videos and audios. The views point at string literals, which
// live as long as the program.
struct MediaKind {
  std::string_view name;
  int64_t ReferencePolicy::*count;
  std::vector<std::string_view> mime_types;
  int64_t max_bytes;
};

// The table is built once, on the first call, and is never changed, so the pointers that FindKind
// returns stay valid. The last column is the largest byte limit a policy may declare: 16777216 is
// 16 * 1024 * 1024 and 52428800 is 50 * 1024 * 1024.
const std::vector<MediaKind>& MediaKinds() {
  static const std::vector<MediaKind> kinds = {
      {"image", &ReferencePolicy::max_images, {"image/png", "image/jpeg", "image/webp"}, 16777216},
      {"video", &ReferencePolicy::max_videos, {"video/mp4"}, 52428800},
      {"audio",
       &ReferencePolicy::max_audios,
       {"audio/mpeg", "audio/mp3", "audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"},
       16777216},
  };
  return kinds;
}

// Returns nullptr for an unknown name, which ValidRemoteReferences uses as its test for unknown
// types and map keys.
const MediaKind* FindKind(std::string_view name) {
  for (const MediaKind& kind : MediaKinds()) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// Compares with ASCII ranges instead of calling isdigit, so the result doesn't depend on the
// locale and a negative char is no problem.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A positive whole number without a leading zero, of min_digits to max_digits digits.
bool PositiveNumber(std::string_view text, size_t min_digits, size_t max_digits) {
  // The length test must come first: with min_digits of at least 1 it turns away an empty text
  // before front() is called, which is undefined on an empty view.
  if (text.size() < min_digits || text.size() > max_digits || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), Digit);
}

// The isfinite test matters even with a huge upper bound: passing HUGE_VAL as high still refuses
// infinity, and NaN is refused too.
bool Within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool SamePair(const ImageSize& a, const ImageSize& b) {
  return a.aspect_ratio == b.aspect_ratio && a.resolution == b.resolution;
}

bool SameSize(const ImageSize& a, const ImageSize& b) { return SamePair(a, b) && a.size == b.size; }

// Compares ratio, resolution and pixel size together, so an entry with a known ratio and
// resolution but another pixel size isn't found. HasPair ignores the pixel size.
bool HasSize(const std::vector<ImageSize>& sizes, const ImageSize& size) {
  return std::any_of(sizes.begin(), sizes.end(),
                     [&](const ImageSize& s) { return SameSize(s, size); });
}

bool HasPair(const std::vector<ImageSize>& sizes, std::string_view ratio,
             std::string_view resolution) {
  return std::any_of(sizes.begin(), sizes.end(), [&](const ImageSize& s) {
    return s.aspect_ratio == ratio && s.resolution == resolution;
  });
}

bool ValidQualityValue(std::string_view value) {
  return value == "high" || value == "medium" || value == "low";
}

// The text of a parameter, or nullptr when it is absent or not text.
const std::string* TextParam(const Params& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.get().is_string()) return nullptr;
  // The pointer refers to the string held inside params, so it must not be used after that entry
  // is changed or removed.
  return it->second.get().get_ptr<const std::string*>();
}

// A parameter as plain text: a text as it is, a number in its shortest form (a whole
// float such as 5.0 is "5", as a client that sends every number as a double means it).
std::optional<std::string> PlainText(const json::Value& value) {
  const nlohmann::ordered_json& tree = value.get();
  if (tree.is_string()) return tree.get<std::string>();
  if (tree.is_number_float()) {
    double number = tree.get<double>();
    // Below 1e15 the cast fits in int64_t and a double still holds every whole number exactly.
    // Other numbers fall through to dump(), so 4.5 becomes "4.5", which DecimalInteger then
    // refuses because of the point.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
  }
  if (tree.is_number()) return tree.dump();
  return std::nullopt;
}

// Accepts digits only, so a sign, a space or a point gives nullopt and the result is never
// negative. The limit of 18 digits keeps the sum from overflowing: 999999999999999999 fits in
// int64_t, while some 19-digit numbers don't. Leading zeros are allowed, so "06" is 6.
std::optional<int64_t> DecimalInteger(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), Digit)) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Gathers the exact set of keys the model takes, picks the list of sizes that applies, and then
// tests the values. The model must have an image block, which ValidateParams makes sure of. The
// order of the tests decides which message a request with several faults gets: quality first, then
// size and number of keys, then unknown keys, then n.
Error ValidateImageParams(const ManifestModel& model, const Params& params, int64_t count) {
  const ImageBlock& image = *model.image;
  std::set<std::string> allowed = {"n"};
  // A request with references may use only the reference sizes, which can be fewer than the plain
  // ones.
  const std::vector<ImageSize>* sizes = count == 0 ? &image.sizes : &image.reference_sizes;
  // When the model offers qualities, the parameter becomes mandatory and the lists of the chosen
  // quality replace those of the block. A missing or non-text quality leaves wanted null and ends
  // in the same error as an unknown value.
  if (!image.quality_options.empty()) {
    allowed.insert("quality");
    const std::string* wanted = TextParam(params, "quality");
    const ImageQuality* quality = nullptr;
    for (const ImageQuality& q : image.quality_options) {
      if (wanted != nullptr && q.value == *wanted) quality = &q;
    }
    if (quality == nullptr) return Error("当前 Quorvel 型号的图片质量不受支持");
    // A quality that takes no references has a maximum of 0, so a count of 1 already fails here,
    // before any size is compared.
    if (!quality->available || quality->max_reference_images < count) {
      return Error("当前 Quorvel 图片质量或参考模式不可用");
    }
    sizes = count == 0 ? &quality->sizes : &quality->reference_sizes;
  }
  bool match = false;
  // This protocol names a size by ratio and resolution, the others by the pixel size alone. Only
  // the keys of the branch taken are allowed, so a chat-image request that sends "size" fails.
  if (model.protocol == "chat-image") {
    allowed.insert("aspectRatio");
    allowed.insert("imageSize");
    const std::string* ratio = TextParam(params, "aspectRatio");
    const std::string* resolution = TextParam(params, "imageSize");
    match = ratio != nullptr && resolution != nullptr && HasPair(*sizes, *ratio, *resolution);
  } else {
    allowed.insert("size");
    const std::string* size = TextParam(params, "size");
    match = size != nullptr && std::any_of(sizes->begin(), sizes->end(),
                                           [&](const ImageSize& s) { return s.size == *size; });
  }
  // Equal sizes here plus the loop below prove that the keys of params are exactly those in
  // allowed. With {size, n} allowed, {size, n, quality} fails on the number of keys, while {size,
  // quality} has the right number and is caught by the loop. That is also why params.at("n")
  // further down can't throw.
  if (!match || params.size() != allowed.size()) {
    return Error("当前 Quorvel 型号的图片参数或参考模式规格不受支持");
  }
  for (const auto& [key, value] : params) {
    if (allowed.count(key) == 0) return Error(Sprintf("当前 Quorvel 型号不支持参数 %s", key));
  }
  // Only a JSON number counts: "2" as text is not a count.
  const json::Value& n = params.at("n");
  Result<int> number = n.get().is_number() ? Integer(n) : Result<int>(Error("invalid number"));
  // A missing or empty option list means that any count from 1 to max_count will do. The number is
  // read only when ok() holds, so a failed conversion never gets dereferenced.
  const bool listed = !image.count_options || image.count_options->empty() ||
                      (number.ok() && Contains(*image.count_options, int64_t{*number}));
  if (!number.ok() || *number <= 0 || *number > image.max_count || !listed) {
    return Error("当前 Quorvel 型号的图片数量超出范围");
  }
  return Error();
}

}  // namespace

// Splits at the first colon, so "1:1:1" leaves "1:1" on the right and fails on the second colon.
// Each side may have up to 64 digits; the declaration checks add their own limit of 16 characters
// for the whole text.
bool ValidRatio(std::string_view text) {
  if (text == "adaptive") return true;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return PositiveNumber(text.substr(0, colon), 1, 64) &&
         PositiveNumber(text.substr(colon + 1), 1, 64);
}

// The first character must be a letter or digit, so "-1k" fails although a dash is fine later on.
// The empty test guards front() and begin() + 1.
bool ValidResolution(std::string_view text) {
  if (text.empty() || text.size() > 16 || !Alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return Alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Each side has 2 to 5 digits and no leading zero, so it runs from 10 to 99999. The separator is a
// lowercase x only.
bool ValidSize(std::string_view text) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  return PositiveNumber(text.substr(0, x), 2, 5) && PositiveNumber(text.substr(x + 1), 2, 5);
}

bool ValidRemoteReferences(std::string_view kind, const ReferencePolicy& p) {
  // The roles list may be empty only when max_total is 0. Otherwise it must hold exactly one
  // entry, "reference".
  if ((p.max_total != 0 || !p.roles.empty()) && p.roles != std::vector<std::string>{"reference"}) {
    return false;
  }
  if (p.types.size() > 3) return false;
  std::set<std::string_view> types;
  for (const std::string& type : p.types) {
    if (FindKind(type) == nullptr || !types.insert(type).second) return false;
  }
  for (const MediaKind& media : MediaKinds()) {
    // A type must be listed exactly when its limit is above zero; a listed type with limit 0 fails
    // just as an unlisted type with a limit does.
    if ((types.count(media.name) != 0) != (p.*media.count > 0)) return false;
  }
  if (p.max_images < 0 || p.max_images > 30 || p.max_videos < 0 || p.max_videos > 10 ||
      p.max_audios < 0 || p.max_audios > 10 || p.max_total < 0 || p.max_total > 50) {
    return false;
  }
  // The total must reach the largest single limit and may not pass their sum. With 3 images, 1
  // video and 1 audio it may be 3, 4 or 5. The range checks above have already bounded the limits,
  // so the sum can't overflow.
  if (p.max_total > p.max_images + p.max_videos + p.max_audios ||
      p.max_total < std::max({p.max_images, p.max_videos, p.max_audios})) {
    return false;
  }
  // The maximum is tested first because it then serves as the upper bound for the minimum. The
  // aspect ratios need only be finite and not negative.
  if (!Within(p.max_duration_seconds, 0, 120) ||
      !Within(p.min_duration_seconds, 0, p.max_duration_seconds) ||
      !Within(p.min_aspect_ratio, 0, HUGE_VAL) || !Within(p.max_aspect_ratio, 0, HUGE_VAL)) {
    return false;
  }
  // Videos and audios need a duration limit above zero, and the next test allows them only for
  // entries of kind "video".
  if ((p.max_videos > 0 || p.max_audios > 0) && p.max_duration_seconds == 0) return false;
  if (kind != "video" && (p.max_videos != 0 || p.max_audios != 0)) return false;
  // A maximum of 0 skips the comparison with the minimum, here and for the video pixels below. The
  // aspect ratios have no such exception: their maximum may never be below the minimum.
  if (p.min_dimension < 0 || p.max_dimension < 0 || p.max_dimension > 6000 ||
      (p.max_dimension > 0 && p.max_dimension < p.min_dimension) ||
      p.max_aspect_ratio < p.min_aspect_ratio) {
    return false;
  }
  if (p.min_video_pixels < 0 || p.max_video_pixels < 0 || p.max_image_pixels < 0 ||
      (p.max_video_pixels > 0 && p.max_video_pixels < p.min_video_pixels) ||
      p.max_image_pixels > 36000000 || p.max_video_pixels > 36000000) {
    return false;
  }
  // The loop over the table below looks up known kinds only, so a key with an unknown name would
  // go unnoticed without these two loops.
  for (const auto& [key, list] : p.mime_types) {
    if (FindKind(key) == nullptr) return false;
  }
  for (const auto& [key, bytes] : p.max_bytes) {
    if (FindKind(key) == nullptr) return false;
  }
  for (const MediaKind& media : MediaKinds()) {
    const std::string name(media.name);
    auto bytes_it = p.max_bytes.find(name);
    const int64_t bytes = bytes_it == p.max_bytes.end() ? 0 : bytes_it->second;
    if (bytes < 0 || bytes > media.max_bytes) return false;
    auto mimes_it = p.mime_types.find(name);
    const bool no_mimes = mimes_it == p.mime_types.end() || mimes_it->second.empty();
    // A kind that is accepted needs both a byte limit and at least one MIME type. For a kind with
    // limit 0 both may be missing, but what is declared is still checked against the table.
    if (p.*media.count > 0 && (bytes == 0 || no_mimes)) return false;
    if (no_mimes) continue;
    for (const std::string& mime : mimes_it->second) {
      if (!Contains(media.mime_types, std::string_view(mime))) return false;
    }
  }
  return true;
}

bool ValidRemoteImage(const ImageBlock& b, const ReferencePolicy& p) {
  if (b.sizes.empty() || b.sizes.size() > 100 || b.max_count < 1 || b.max_count > 10) {
    return false;
  }
  if (!b.fixed_quality.empty() && !ValidQualityValue(b.fixed_quality)) return false;
  // A missing default counts as 1, and that 1 must then also appear in a non-empty option list.
  const int64_t default_count = b.default_count.value_or(1);
  if (default_count < 1 || default_count > b.max_count) return false;
  if (b.count_options) {
    const std::vector<int64_t>& options = *b.count_options;
    if (options.size() > 10) return false;
    std::set<int64_t> seen;
    for (int64_t option : options) {
      if (option < 1 || option > b.max_count || !seen.insert(option).second) return false;
    }
    // The set is sorted, so rbegin() is the largest option. With max_count 4 and default 1, {1, 2,
    // 4} passes, {1, 2} fails because 4 is missing, and {2, 4} fails because the default is.
    if (!options.empty() && (seen.count(default_count) == 0 || *seen.rbegin() != b.max_count)) {
      return false;
    }
  }
  auto bytes = p.max_bytes.find("image");
  // Stricter than the table for reference images: at most 6000000 bytes, and image/webp is not
  // accepted. The policy's other rules are left to ValidRemoteReferences.
  if (bytes != p.max_bytes.end() && bytes->second > 6000000) return false;
  auto mimes = p.mime_types.find("image");
  if (mimes != p.mime_types.end()) {
    for (const std::string& mime : mimes->second) {
      if (mime != "image/png" && mime != "image/jpeg") return false;
    }
  }
  // Ratio and resolution together must be unique, so a pair leads to one pixel size. Two pairs may
  // still share the same pixel size.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const ImageSize& size : b.sizes) {
    if (!ValidResolution(size.resolution) || size.aspect_ratio.size() > 16 ||
        !ValidRatio(size.aspect_ratio) || !ValidSize(size.size) ||
        !pairs.insert({size.aspect_ratio, size.resolution}).second) {
      return false;
    }
  }
  if (!HasPair(b.sizes, b.default_aspect_ratio, b.default_resolution)) return false;
  if (p.max_images > 0 && b.reference_sizes.empty()) return false;
  std::set<std::string> reference_ratios, reference_resolutions;
  for (const ImageSize& size : b.reference_sizes) {
    if (!HasSize(b.sizes, size)) return false;
    reference_ratios.insert(size.aspect_ratio);
    reference_resolutions.insert(size.resolution);
  }
  // Every combination of the options left for references must be a reference size.
  for (const ImageSize& size : b.sizes) {
    // For example, with reference sizes 1:1 at 1K and 16:9 at 2K, a declared 1:1 at 2K must be a
    // reference size as well. A combination that b.sizes lacks is not demanded.
    if (reference_ratios.count(size.aspect_ratio) != 0 &&
        reference_resolutions.count(size.resolution) != 0 && !HasSize(b.reference_sizes, size)) {
      return false;
    }
  }
  return ValidRemoteImageQuality(b, p);
}

bool ValidRemoteImageQuality(const ImageBlock& b, const ReferencePolicy& p) {
  // Without options there must be no default quality either. With options a fixed quality is
  // forbidden, so at most one of the two ways to set quality is in use.
  if (b.quality_options.empty()) return b.default_quality.empty();
  if (!b.fixed_quality.empty() || b.quality_options.size() > 3) return false;
  std::set<std::string> values;
  bool has_default = false;
  for (const ImageQuality& q : b.quality_options) {
    if (!ValidQualityValue(q.value) || !values.insert(q.value).second) return false;
    if (q.sizes.empty() || q.sizes.size() > 100) return false;
    for (size_t i = 0; i < q.sizes.size(); ++i) {
      if (!HasSize(b.sizes, q.sizes[i])) return false;
      // Compares each size with the ones before it; the cap of 100 sizes keeps this quadratic
      // search small.
      for (size_t j = 0; j < i; ++j) {
        if (SameSize(q.sizes[i], q.sizes[j])) return false;
      }
    }
    if (q.value == b.default_quality) {
      has_default = true;
      // The default quality must offer the block's default ratio and resolution, or the defaults
      // taken together would name an undeclared size.
      if (!HasPair(q.sizes, b.default_aspect_ratio, b.default_resolution)) return false;
    }
    // A quality takes either no references, with an empty size list, or exactly as many as the
    // policy allows, with the block's reference sizes in the same order. std::equal compares
    // position by position, so a reordered list fails; the length test before it keeps it from
    // reading past the shorter list.
    if (q.max_reference_images != 0) {
      if (q.max_reference_images != p.max_images ||
          q.reference_sizes.size() != b.reference_sizes.size() ||
          !std::equal(q.reference_sizes.begin(), q.reference_sizes.end(), b.reference_sizes.begin(),
                      SameSize)) {
        return false;
      }
    } else if (!q.reference_sizes.empty()) {
      return false;
    }
    for (const ImageSize& size : q.reference_sizes) {
      if (!HasSize(q.sizes, size)) return false;
    }
  }
  // Still false when default_quality is empty or names none of the options.
  return has_default;
}

bool ValidRemoteVideo(const VideoBlock& v) {
  if (v.prompt_max_length < 0 || v.prompt_max_length > 32000) return false;
  // The weight is either 0 or 2, and 2 requires a prompt limit. Written as a negation, the test
  // also refuses NaN.
  if (!(v.prompt_han_weight == 0 || (v.prompt_han_weight == 2 && v.prompt_max_length > 0))) {
    return false;
  }
  if (v.min_reference_images < 0 || v.min_reference_images > 30) return false;
  // Fixed audio requires both that the model supports the switch and that it is on by default.
  if (v.fixed_generate_audio && !(v.supports_generate_audio && v.generate_audio)) return false;
  if (v.generate_audio && !v.supports_generate_audio) return false;
  // Together these give 1 <= min <= default <= max <= 120, so min <= max needs no test of its own.
  if (v.min_duration < 1 || v.max_duration > 120 || v.default_duration < v.min_duration ||
      v.default_duration > v.max_duration) {
    return false;
  }
  if (v.ratios.empty() || v.ratios.size() > 16 || v.resolutions.empty() ||
      v.resolutions.size() > 15) {
    return false;
  }
  if (!Contains(v.ratios, v.default_aspect_ratio) ||
      !Contains(v.resolutions, v.default_resolution)) {
    return false;
  }
  return std::all_of(v.ratios.begin(), v.ratios.end(),
                     [](const std::string& r) { return r.size() <= 16 && ValidRatio(r); }) &&
         std::all_of(v.resolutions.begin(), v.resolutions.end(), ValidResolution);
}

// The lists are copied, but references points into the model, so the model must outlive the spec.
// A temporary model would leave that pointer dangling once the statement ends.
VideoSpec VideoSpecOf(const ManifestModel& model) {
  const VideoBlock& v = *model.video;
  return VideoSpec{
      .prompt_max_length = v.prompt_max_length,
      .prompt_han_weight = v.prompt_han_weight,
      .min_reference_images = v.min_reference_images,
      .resolutions = v.resolutions,
      .max_duration = v.max_duration,
      .max_images = model.references.max_images,
      .max_videos = model.references.max_videos,
      .max_audios = model.references.max_audios,
      .ratios = v.ratios,
      .min_duration = v.min_duration,
      .fixed_generate_audio = v.fixed_generate_audio,
      .supports_generate_audio = v.supports_generate_audio,
      .references = &model.references,
  };
}

// Unknown keys are reported first, then an incomplete spec, then bad values. Ratio, resolution and
// duration are required; generateAudio may be left out, even where audio is fixed.
Error ValidateVideoParams(const Params& params, int64_t count, const VideoSpec& spec) {
  for (const auto& [key, value] : params) {
    if (key != "aspectRatio" && key != "resolution" && key != "duration" &&
        key != "generateAudio") {
      return Error(Sprintf("当前 Quorvel 视频型号不支持参数 %s", key));
    }
  }
  if (spec.references == nullptr || spec.ratios.empty() || spec.resolutions.empty() ||
      spec.min_duration <= 0) {
    return Error("Quorvel 视频参数声明不完整");
  }
  const std::string* ratio = TextParam(params, "aspectRatio");
  const std::string* resolution = TextParam(params, "resolution");
  std::optional<int64_t> duration;
  if (auto it = params.find("duration"); it != params.end()) {
    // The duration may be text or a number: "6", 6 and 6.0 all give 6. A missing value, a boolean
    // or 4.5 leaves it empty, which the range test below refuses.
    if (std::optional<std::string> text = PlainText(it->second)) duration = DecimalInteger(*text);
  }
  if (ratio == nullptr || !Contains(spec.ratios, *ratio) || resolution == nullptr ||
      !Contains(spec.resolutions, *resolution) || !duration || *duration < spec.min_duration ||
      *duration > spec.max_duration) {
    return Error("当前 Quorvel 视频型号的比例、分辨率或时长不受支持");
  }
  if (auto it = params.find("generateAudio"); it != params.end()) {
    if (!spec.supports_generate_audio) return Error("当前 Quorvel 视频型号不支持生成声音参数");
    if (!it->second.get().is_boolean()) return Error("生成声音必须为开关值");
    if (spec.fixed_generate_audio && !it->second.get().get<bool>()) {
      return Error("当前 Quorvel 视频型号固定生成声音，请刷新参数后重试");
    }
  }
  if (count < spec.min_reference_images) {
    return Error(Sprintf("当前 Quorvel 视频型号至少需要 %d 张参考图", spec.min_reference_images));
  }
  // For a policy that passed ValidRemoteReferences, max_total is never above this sum, so after
  // ValidateParams this test adds nothing. It matters to those who call this function directly.
  if (count > spec.max_images + spec.max_videos + spec.max_audios) {
    return Error("当前 Quorvel 视频型号的参考素材数量超过限制");
  }
  return Error();
}

Error ValidateParams(const ManifestModel& model, const Params& params, int64_t count) {
  if (count < 0 || count > model.references.max_total) {
    return Error("当前 Quorvel 型号的参考素材数量超过限制");
  }
  if (model.video) {
    // Tested before the call so that this message wins over a wrong ratio or duration, which
    // ValidateVideoParams would report first.
    if (!model.video->supports_generate_audio && params.count("generateAudio") != 0) {
      return Error("当前 Quorvel 视频型号不支持生成声音参数");
    }
    return ValidateVideoParams(params, count, VideoSpecOf(model));
  }
  // A model with neither block accepts any parameters; only its reference count has been limited
  // by then.
  if (!model.image) return Error();
  return ValidateImageParams(model, params, count);
}

}  // namespace pluvo::providers::quorvel
