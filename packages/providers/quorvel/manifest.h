// The gateway's model manifest: its records, decoded strictly (a key no record declares makes
// the whole manifest unusable), and the checks every entry passes before it is compiled into
// catalog routes.
//
//   PLUVO_ASSIGN_OR_RETURN(quorvel::Manifest manifest, quorvel::DecodeManifest(body));
//   for (const quorvel::ManifestModel& m : manifest.models)
//   PLUVO_TRY(quorvel::CheckDeclaration(m));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"

namespace pluvo::providers::quorvel {

// DecodeManifest compares with !=, so 3 and 5 are refused alike, and raising this number at once
// stops version 4 manifests from decoding.
inline constexpr int64_t kSupportedSchemaVersion = 4;
inline constexpr size_t kMaxManifestModels = 256;
// 1 << 20 is 1048576 bytes. This bounds length and is separate from the model count, which
// DecodeManifest checks after parsing.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;

struct ImageSize {
  std::string aspect_ratio;
  std::string resolution;
  std::string size;
  // Ties each JSON key to its member; the records below follow the same pattern. Since undeclared
  // keys are refused, a new key must be listed here before a gateway sends it, or the whole
  // manifest fails and not just one entry. An in-class static initializer sees only what is
  // declared above it, so new members go before the tuple.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("aspectRatio", &ImageSize::aspect_ratio),
      json::Field("resolution", &ImageSize::resolution), json::Field("size", &ImageSize::size));
};

// One element of ImageBlock::quality_options. It has its own two size lists, of the same type as
// the block's, so a change to ImageSize reaches both levels.
struct ImageQuality {
  std::string value;
  std::string model;
  std::vector<ImageSize> sizes;
  std::vector<ImageSize> reference_sizes;
  int64_t max_reference_images = 0;
  // Separate from ManifestModel::available: a quality can be false here while its model is true.
  bool available = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &ImageQuality::value),
                      json::Field("model", &ImageQuality::model, json::kOmitEmpty),
                      json::Field("sizes", &ImageQuality::sizes),
                      json::Field("referenceSizes", &ImageQuality::reference_sizes),
                      json::Field("maxReferenceImages", &ImageQuality::max_reference_images),
                      json::Field("available", &ImageQuality::available));
};

// Decoding settles keys and types only. Whether default_resolution occurs in sizes, or
// default_count stays within max_count, is decided neither by DecodeManifest nor by
// CheckDeclaration.
struct ImageBlock {
  std::vector<ImageSize> sizes;
  std::string default_aspect_ratio;
  std::string default_resolution;
  int64_t max_count = 0;
  // The optional around the vector keeps a missing key apart from an empty list, so test
  // has_value() before reading it.
  std::optional<std::vector<int64_t>> count_options;
  std::optional<int64_t> default_count;  // absent: 1
  std::vector<ImageSize> reference_sizes;
  // Unlike default_count, this and default_quality have no separate absent state: an empty string
  // stands for both missing and sent empty.
  std::string fixed_quality;
  std::string default_quality;
  std::vector<ImageQuality> quality_options;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sizes", &ImageBlock::sizes),
      json::Field("defaultAspectRatio", &ImageBlock::default_aspect_ratio),
      json::Field("defaultResolution", &ImageBlock::default_resolution),
      json::Field("maxCount", &ImageBlock::max_count),
      json::Field("countOptions", &ImageBlock::count_options, json::kOmitEmpty),
      json::Field("defaultCount", &ImageBlock::default_count, json::kOmitEmpty),
      json::Field("referenceSizes", &ImageBlock::reference_sizes),
      json::Field("fixedQuality", &ImageBlock::fixed_quality, json::kOmitEmpty),
      json::Field("defaultQuality", &ImageBlock::default_quality, json::kOmitEmpty),
      json::Field("qualityOptions", &ImageBlock::quality_options, json::kOmitEmpty));
};

// Numbers and flags are plain values here, so a reader cannot tell a missing key from a sent 0 or
// false.
struct VideoBlock {
  int64_t prompt_max_length = 0;
  double prompt_han_weight = 0;
  int64_t min_reference_images = 0;
  std::vector<std::string> ratios;
  std::vector<std::string> resolutions;
  int64_t min_duration = 0;
  int64_t max_duration = 0;
  int64_t default_duration = 0;
  std::string default_aspect_ratio;
  std::string default_resolution;
  // This flag and the two after it are decoded independently, so each of their 8 combinations can
  // reach the code that reads the block.
  bool generate_audio = false;
  bool supports_generate_audio = false;
  bool fixed_generate_audio = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("promptMaxLength", &VideoBlock::prompt_max_length, json::kOmitEmpty),
      json::Field("promptHanWeight", &VideoBlock::prompt_han_weight, json::kOmitEmpty),
      json::Field("minReferenceImages", &VideoBlock::min_reference_images, json::kOmitEmpty),
      json::Field("ratios", &VideoBlock::ratios),
      json::Field("resolutions", &VideoBlock::resolutions),
      json::Field("minDuration", &VideoBlock::min_duration),
      json::Field("maxDuration", &VideoBlock::max_duration),
      json::Field("defaultDuration", &VideoBlock::default_duration),
      json::Field("defaultAspectRatio", &VideoBlock::default_aspect_ratio),
      json::Field("defaultResolution", &VideoBlock::default_resolution),
      json::Field("generateAudio", &VideoBlock::generate_audio),
      json::Field("supportsGenerateAudio", &VideoBlock::supports_generate_audio),
      json::Field("fixedGenerateAudio", &VideoBlock::fixed_generate_audio, json::kOmitEmpty));
};

// An entry may leave reasoning out: the test entries send only the other three keys and still
// decode.
struct TextBlock {
  int64_t context_window = 0;
  bool reasoning = false;
  bool supports_temperature = false;
  int64_t max_tokens = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("contextWindow", &TextBlock::context_window, json::kOmitEmpty),
                      json::Field("reasoning", &TextBlock::reasoning, json::kOmitEmpty),
                      json::Field("supportsTemperature", &TextBlock::supports_temperature),
                      json::Field("maxTokens", &TextBlock::max_tokens));
};

// One manifest entry: one model and the route that serves it.
struct ManifestModel {
  // This and the four other ids must each pass ValidCatalogID, so none may be empty.
  // DecodeManifest does not compare entries with each other; one entry repeated 256 times decodes.
  std::string id;
  // Must also start with "quorvel.", dot included. Those 8 characters count toward the 160, which
  // leaves at most 152 for the rest.
  std::string route_id;
  std::string version_id;
  std::string family_id;
  // At most 80 bytes, half of what label may take; for both, a text of spaces alone is refused.
  std::string family_label;
  std::string product_version_id;
  std::string label;
  // A plain string, like protocol: a value this client does not know passes both DecodeManifest
  // and CheckDeclaration, so code that matches on it needs a branch for the unknown.
  std::string kind;
  std::string protocol;
  // Empty means no link and passes. Otherwise it must be an https URL of at most 2048 bytes, with
  // a host and no user part.
  std::string doc_url;
  bool preferred = false;
  // CheckDeclaration does not read this flag, so an entry marked false still needs valid ids,
  // labels and link.
  bool available = false;
  // The three blocks are optional so that a missing one differs from one full of zeros. The checks
  // here do not tie kind to the block that is set, so test has_value() before use.
  std::optional<ImageBlock> image;
  std::optional<VideoBlock> video;
  std::optional<TextBlock> text;
  // Its JSON keys are declared with its own type. The strict key rule reaches into it: an extra
  // key such as maxWidth refuses the whole manifest.
  generationengine::ReferencePolicy references;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ManifestModel::id), json::Field("routeId", &ManifestModel::route_id),
      json::Field("versionId", &ManifestModel::version_id),
      json::Field("familyId", &ManifestModel::family_id),
      json::Field("familyLabel", &ManifestModel::family_label),
      json::Field("productVersionId", &ManifestModel::product_version_id),
      json::Field("label", &ManifestModel::label), json::Field("kind", &ManifestModel::kind),
      json::Field("protocol", &ManifestModel::protocol),
      json::Field("docUrl", &ManifestModel::doc_url),
      json::Field("preferred", &ManifestModel::preferred),
      json::Field("available", &ManifestModel::available),
      json::Field("image", &ManifestModel::image, json::kOmitEmpty),
      json::Field("video", &ManifestModel::video, json::kOmitEmpty),
      json::Field("text", &ManifestModel::text, json::kOmitEmpty),
      json::Field("references", &ManifestModel::references));
};

struct Manifest {
  // Starts at 0, which is not the supported version, so a manifest that never sets it cannot pass
  // DecodeManifest.
  int64_t schema_version = 0;
  std::string revision;
  std::vector<ManifestModel> models;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &Manifest::schema_version),
      json::Field("revision", &Manifest::revision), json::Field("models", &Manifest::models));
};

// The manifest of a gateway answer: one object of declared keys only, schema version 4, a
// 64-digit lowercase hexadecimal revision and at most 256 models.
[[nodiscard]] Result<Manifest> DecodeManifest(std::string_view body);

// Whether text is a catalog id: a letter or digit, then up to 159 letters, digits, ".", "_"
// or "-".
[[nodiscard]] bool ValidCatalogID(std::string_view text);

// "Quorvel 模型声明无效或超出当前客户端协议能力": an entry this client cannot serve.
[[nodiscard]] Error InvalidDeclaration();

// The declaration rules of one entry: its ids, its labels and its documentation link.
[[nodiscard]] Error CheckDeclaration(const ManifestModel& model);

}  // namespace pluvo::providers::quorvel
