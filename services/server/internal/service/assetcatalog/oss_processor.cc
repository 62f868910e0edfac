// The OSS media processor: image and media information and cover pictures made by the OSS
// service from the stored object, so that the asset itself never crosses the network.
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetstorage/oss_storage.h"
#include "services/server/internal/service/imagepreview/palette.h"

namespace pluvo::service::assetcatalog {
namespace {

// 1 MiB for an information answer, 10 MiB for a cover; Fetch holds the whole answer in memory, so
// these also bound its memory use.
constexpr size_t kInfoLimit = 1 << 20;
constexpr size_t kCoverLimit = 10 << 20;
// Orientation is applied before the resize, so the upright picture is what gets fitted into 640 by
// 640: 1600 by 1200 becomes 640 by 480.
constexpr char kImageCover[] =
    "image/auto-orient,1/resize,m_lfit,w_640,h_640/format,jpg/quality,q_85";
// The frame at the start of the video, 640 wide; the height follows from the video's proportions.
constexpr char kVideoCover[] = "video/snapshot,t_0,f_jpg,w_640,m_fast";

const Error ErrInvalidImageInfo = Sentinel("invalid OSS image information");
const Error ErrMissingImageWidth = Sentinel("missing OSS image width");
const Error ErrMissingImageHeight = Sentinel("missing OSS image height");
const Error ErrInvalidImageDimensions = Sentinel("invalid OSS image dimensions");
const Error ErrInvalidMediaInfo = Sentinel("invalid OSS media information");

class OSSProcessor final : public MediaProcessor {
 public:
  explicit OSSProcessor(std::shared_ptr<const assetstorage::OSSStorage> store)
      : store_(std::move(store)) {}

  Result<Processed> Process(const Context& ctx, const ProcessSource& source,
                            const domain::AssetObject& cover) const override;

 private:
  // The processed answer, at most limit bytes.
  Result<std::string> Fetch(const Context& ctx, const domain::AssetObject& object,
                            std::string_view process, size_t limit) const;

  std::shared_ptr<const assetstorage::OSSStorage> store_;
};

// An answer over the limit is an error and is never returned cut short.
Result<std::string> OSSProcessor::Fetch(const Context& ctx, const domain::AssetObject& object,
                                        std::string_view process, size_t limit) const {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<assetstorage::ReadCloser> in,
                         store_->OpenProcessed(ctx, object, process));
  std::string out;
  char buffer[32 * 1024];
  Error failed;
  // Goes on at exactly the limit, so that the end can still be seen. With 1 MiB and full 32 KiB
  // reads, the 32nd read reaches the limit; the 33rd either finds the end, and the answer is
  // accepted, or brings more bytes, and it is refused.
  while (out.size() <= limit) {
    Result<size_t> n = in->Read(buffer, sizeof buffer);
    if (!n.ok()) {
      // Kept rather than returned here, so that the stream is closed first.
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  (void)in->Close();
  if (failed) return failed;
  if (out.size() > limit) return ErrProcessingResultTooLarge;
  return out;
}

// The whole trimmed text as a decimal integer.
bool ParseInteger(std::string_view text, int64_t* out) {
  text = strings::TrimSpace(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both tests are needed: the first catches overflow, the second trailing text. "640" passes,
  // while "640px" stops at the "p" and is refused.
  return ec == std::errc() && end == text.data() + text.size();
}

// `name` {"value": "<integer>"} of an image information answer.
bool ImageInfoValue(const nlohmann::json& info, const char* name, int64_t* out) {
  // The name must match in case, unlike in Member. {"ImageWidth": {"value": "640"}} gives 640; a
  // bare number instead of the text is refused.
  auto member = info.find(name);
  if (member == info.end() || !member->is_object()) return false;
  auto value = member->find("value");
  if (value == member->end() || !value->is_string()) return false;
  return ParseInteger(value->get_ref<const std::string&>(), out);
}

Error ImageInfo(std::string_view answer, domain::CatalogMediaInfo* info) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so fails
  // the next test.
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return ErrInvalidImageInfo;
  // Applies to members that are not read below too: one that is no object refuses the whole
  // answer.
  for (const auto& [name, member] : parsed.items()) {
    if (!member.is_object()) return ErrInvalidImageInfo;
  }
  if (!ImageInfoValue(parsed, "ImageWidth", &info->width)) return ErrMissingImageWidth;
  if (!ImageInfoValue(parsed, "ImageHeight", &info->height)) return ErrMissingImageHeight;
  // "0" and "-5" parse as integers and are stopped only here.
  if (info->width <= 0 || info->height <= 0) return ErrInvalidImageDimensions;
  return Error();
}

// A member matched without regard to case; null when absent.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  // Members come in key order, so of "Duration" and "duration" the capitalised one is returned.
  // The pointer refers into the object and must not outlive it.
  for (const auto& [key, value] : object.items()) {
    if (strings::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// A JSON number, or a text holding one; absent is 0. False for anything else.
bool Number(const nlohmann::json* value, double* out) {
  *out = 0;
  if (value == nullptr || value->is_null()) return true;
  if (value->is_number()) {
    *out = value->get<double>();
    return true;
  }
  if (!value->is_string()) return false;
  const std::string text = strings::TrimSpaceCopy(value->get_ref<const std::string&>());
  // Needed because strtod consumes nothing of an empty text, and the end test below would then
  // pass it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // Refuses a number with a tail, such as "12.5s".
  return end == text.c_str() + text.size();
}

// Writes to info only after all checks have passed. Absent dimensions become 0, as for audio.
Error MediaInfo(std::string_view answer, domain::CatalogMediaInfo* info) {
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return ErrInvalidMediaInfo;
  double width = 0, height = 0, duration = 0;
  if (!Number(Member(parsed, "VideoWidth"), &width) ||
      !Number(Member(parsed, "VideoHeight"), &height) ||
      !Number(Member(parsed, "Duration"), &duration)) {
    return ErrInvalidMediaInfo;
  }
  // Without a positive overall duration the longest audio stream counts: streams of 3.5 and 4.25
  // seconds give 4.25.
  if (duration <= 0) {
    const nlohmann::json* streams = Member(parsed, "AudioStreams");
    if (streams != nullptr && !streams->is_null()) {
      if (!streams->is_array()) return ErrInvalidMediaInfo;
      for (const nlohmann::json& stream : *streams) {
        if (!stream.is_object()) return ErrInvalidMediaInfo;
        double d = 0;
        // A stream without a duration counts as 0, but an unreadable one refuses the whole answer.
        if (!Number(Member(stream, "Duration"), &d)) return ErrInvalidMediaInfo;
        if (d > duration) duration = d;
      }
    }
  }
  // Written as a negation so that NaN is refused too; it would pass a test for duration <= 0.
  if (!(duration > 0)) return ErrInvalidMediaInfo;
  info->width = static_cast<int64_t>(width);
  info->height = static_cast<int64_t>(height);
  info->duration_seconds = duration;
  return Error();
}

// Information comes first, then the picture and its palette, and storing comes last, so a failure
// in an earlier step leaves no cover behind.
Result<Processed> OSSProcessor::Process(const Context& ctx, const ProcessSource& source,
                                        const domain::AssetObject& cover) const {
  domain::CatalogMediaInfo info;
  std::string picture;
  const bool image = source.kind == "image";
  const bool video = source.kind == "video";
  if (image) {
    PLUVO_ASSIGN_OR_RETURN(std::string answer, Fetch(ctx, source.file, "image/info", kInfoLimit));
    PLUVO_TRY(ImageInfo(answer, &info));
    PLUVO_ASSIGN_OR_RETURN(picture, Fetch(ctx, source.file, kImageCover, kCoverLimit));
  } else if (video || source.kind == "audio") {
    PLUVO_ASSIGN_OR_RETURN(
        std::string answer,
        Fetch(ctx, source.file, video ? "video/info" : "audio/info", kInfoLimit));
    PLUVO_TRY(MediaInfo(answer, &info));
    if (video) {
      PLUVO_ASSIGN_OR_RETURN(picture, Fetch(ctx, source.file, kVideoCover, kCoverLimit));
    }
  }
  // Audio and unknown kinds get the generic cover. An empty picture for an image or video is not
  // replaced by it but goes on to the palette analysis.
  if (picture.empty() && !image && !video) {
    PLUVO_ASSIGN_OR_RETURN(picture, GenericCover());
  }
  // The palette is taken from the small cover, not from the asset. Kinds with the generic cover
  // keep the default palette fields.
  if (image || video) {
    PLUVO_ASSIGN_OR_RETURN(imagepreview::Palette palette,
                           imagepreview::AnalyzePaletteBytes(picture));
    info.palette_color = palette.color;
    info.palette_version = palette.version;
  }
  // Read before the move, after which the string's size can no longer be relied on.
  const auto size = static_cast<int64_t>(picture.size());
  assetstorage::StringReader body(std::move(picture));
  PLUVO_TRY(store_->Put(ctx, cover, body, size, "image/jpeg"));
  return Processed{info, cover};
}

}  // namespace

Result<std::shared_ptr<const MediaProcessor>> NewOSSProcessor(
    std::shared_ptr<const assetstorage::AssetStorage> store) {
  // Fetch needs OpenProcessed of the concrete OSS store. A null store or one of another type gives
  // null here and so the error below; on success ownership is shared with the caller.
  auto oss = std::dynamic_pointer_cast<const assetstorage::OSSStorage>(store);
  if (!oss) return ErrOSSProcessingRequiresOSS;
  return std::shared_ptr<const MediaProcessor>(std::make_shared<OSSProcessor>(std::move(oss)));
}

}  // namespace pluvo::service::assetcatalog
