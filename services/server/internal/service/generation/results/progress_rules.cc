/*
 * Reconciles the images reported during a run with what arrives later by hashing each asset and
 * comparing the hashes by position. ValidateProgress checks a checkpoint against its task;
 * MergeProgressResult combines one with the final answer and turns to InterruptedProgress when the
 * two disagree or images are missing. sources[i] belongs to response.assets[i] and is the hash of
 * the image as first reported. It therefore still matches the original in the final answer after a
 * saved copy has taken the asset's place in the checkpoint.
 */
#include "services/server/internal/service/generation/results/progress_rules.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/metadata_values.h"
#include "services/server/internal/service/generation/results/saved_assets.h"

namespace pluvo::service::generation::results {
namespace {

using generationengine::Asset;
using generationengine::Response;

constexpr std::string_view kPartialAnswerMessage = "生成只返回部分图片，已保留收到的结果。";
constexpr std::string_view kInconsistentAnswerMessage =
    "生成未返回完整且一致的结果，已保留确认收到的图片；请核对后再重新生成。";

// Checks the form only: 64 hex digits decode to the 32 bytes of a SHA-256. Whether the digest fits
// an asset is left to FingerprintEquals.
bool IsDigest(std::string_view source) {
  Result<std::string> bytes = crypto::HexDecode(source);
  return bytes.ok() && bytes->size() == 32;
}

// An asset that cannot be encoded counts as a mismatch, so ValidateProgress reports it as a
// changed source.
bool FingerprintEquals(const Asset& asset, std::string_view source) {
  Result<std::string> fingerprint = AssetFingerprint(asset);
  return fingerprint.ok() && *fingerprint == source;
}

// All three conditions must hold before a final answer may carry more images than were requested.
bool UnconfirmedResults(const Response& final) {
  return BoolFromMetadata(final.metadata, kMetaPartialSuccess) &&
         StringFromMetadata(final.metadata, kMetaSettlementStatus) == "pending" &&
         IntegerFromMetadata(final.metadata, kMetaUnconfirmedImageCount) > 0;
}

// Reads checkpoint.progress without a check, so the caller must have made sure it is set, as
// MergeProgressResult does.
bool ConsistentFinal(const Error& err, const Checkpoint& checkpoint, const Response& final) {
  const Response& reported = checkpoint.response;
  const Progress& progress = *checkpoint.progress;
  if (err || final.status != "completed" || final.id != reported.id ||
      final.model != reported.model || final.assets.size() < reported.assets.size()) {
    return false;
  }
  if (static_cast<int64_t>(final.assets.size()) > progress.total && !UnconfirmedResults(final)) {
    return false;
  }
  for (const Asset& asset : final.assets) {
    if (!IsProgressImage(asset)) return false;
  }
  // Compares with the sources and not with the checkpoint's assets, whose URLs may be local by now
  // and would hash differently. Images after the reported ones have no source to match: with 2
  // sources and 4 final images, only the first two are hashed.
  for (size_t i = 0; i < progress.sources.size(); ++i) {
    if (i >= final.assets.size() || !FingerprintEquals(final.assets[i], progress.sources[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Error& ErrInvalidProgressCheckpoint() {
  static const Error err = Sentinel("invalid generation progress checkpoint");
  return err;
}

const Error& ErrInvalidProgressAsset() {
  static const Error err = Sentinel("invalid generation progress asset");
  return err;
}

const Error& ErrProgressSourceChanged() {
  static const Error err = Sentinel("generation progress source changed");
  return err;
}

const Error& ErrInvalidProgressAssetEncoding() {
  static const Error err = Sentinel("invalid progress asset");
  return err;
}

Result<std::string> AssetFingerprint(const Asset& asset) {
  // Written field by field so that empty metadata is null, as an absent map is.
  std::string encoded = "{\"Kind\":" + json::Marshal(asset.kind) +
                        ",\"URL\":" + json::Marshal(asset.url) +
                        ",\"Base64\":" + json::Marshal(asset.base64) +
                        ",\"MIMEType\":" + json::Marshal(asset.mime_type) + ",\"Metadata\":";
  if (asset.metadata.empty()) {
    encoded += "null";
  } else {
    Result<std::string> metadata = json::MarshalChecked(asset.metadata, json::kSortKeys);
    if (!metadata.ok()) return ErrInvalidProgressAssetEncoding();
    encoded += *metadata;
  }
  encoded += "}";
  return crypto::Sha256Hex(encoded);
}

bool IsProgressImage(const Asset& asset) {
  return asset.kind == "image" &&
         (!strings::TrimSpace(asset.url).empty() || !strings::TrimSpace(asset.base64).empty());
}

Error ValidateProgress(const tasks::GenerationTaskRecord& task, const Checkpoint& checkpoint) {
  if (!checkpoint.progress.has_value()) return Error();
  const Progress& progress = *checkpoint.progress;
  const Response& response = checkpoint.response;
  const int64_t assets = static_cast<int64_t>(response.assets.size());
  // Together the count checks give 1 <= assets <= total <= kMaxProgressTotal, and the equal
  // lengths let the loop below use one index for both lists.
  if (task.kind != "image" || response.id.empty() || response.model.empty() ||
      response.model != task.model || progress.total < 1 || progress.total > kMaxProgressTotal ||
      assets < 1 || progress.total < assets || progress.sources.size() != response.assets.size()) {
    return ErrInvalidProgressCheckpoint();
  }
  for (size_t i = 0; i < response.assets.size(); ++i) {
    const Asset& asset = response.assets[i];
    // Comes before the shortcut for saved assets, so those too need a well-formed digest and must
    // be images. Only the hash comparison is skipped for them, as their URL has changed since it
    // was taken.
    if (!IsDigest(progress.sources[i]) || !IsProgressImage(asset)) return ErrInvalidProgressAsset();
    if (IsLocalMediaAssetURL(asset.url)) continue;  // saved meanwhile
    if (!FingerprintEquals(asset, progress.sources[i])) return ErrProgressSourceChanged();
  }
  return Error();
}

Response InterruptedProgress(std::string_view message, const Checkpoint& checkpoint) {
  Response out = checkpoint.response;
  out.status = "completed";
  const int64_t total = checkpoint.progress ? checkpoint.progress->total : 0;
  const int64_t successful = static_cast<int64_t>(out.assets.size());
  // Overwrites these five keys and keeps the response's other metadata. With a total of 4 and 2
  // images held, the failed count is 2.
  out.metadata[std::string(kMetaPartialSuccess)] = nlohmann::ordered_json(true);
  out.metadata[std::string(kMetaRequestedImageCount)] = nlohmann::ordered_json(total);
  out.metadata[std::string(kMetaSuccessfulImageCount)] = nlohmann::ordered_json(successful);
  out.metadata[std::string(kMetaFailedImageCount)] = nlohmann::ordered_json(total - successful);
  out.metadata[std::string(kMetaFailureMessages)] =
      nlohmann::ordered_json::array({std::string(message)});
  return out;
}

Response MergeProgressResult(const Error& err, const Checkpoint& checkpoint,
                             const Response& final) {
  if (!checkpoint.progress.has_value()) return final;
  if (!ConsistentFinal(err, checkpoint, final)) {
    return InterruptedProgress(kInconsistentAnswerMessage, checkpoint);
  }
  Response merged = final;
  // The final answer has the original images, so the checkpoint's copies, which may be saved ones,
  // replace them. ConsistentFinal has already refused an answer with fewer assets than the
  // checkpoint, which keeps the index in range.
  for (size_t i = 0; i < checkpoint.response.assets.size(); ++i) {
    merged.assets[i] = checkpoint.response.assets[i];
  }
  // If the answer already carries the partial flag, its own counts and failure messages are left
  // alone.
  if (static_cast<int64_t>(merged.assets.size()) < checkpoint.progress->total &&
      !BoolFromMetadata(merged.metadata, kMetaPartialSuccess)) {
    // Takes the total from the checkpoint but the assets and metadata from the merged answer, so
    // what the final answer added is not lost.
    Checkpoint partial = checkpoint;
    partial.response = std::move(merged);
    return InterruptedProgress(kPartialAnswerMessage, partial);
  }
  return merged;
}

}  // namespace pluvo::service::generation::results
