/*
 * Builds the assistant turn from a provider response. FromPlugin first copies the assets that have
 * content, then picks a message by kind, and later steps may replace it: partial success, failure,
 * a video still under way. Cache warnings are appended at the end. The order matters, because each
 * step reads the status and error text left by the ones before. WithAssetTitle is a separate pass
 * over a finished turn.
 */
#include "services/server/internal/service/generation/results/message_turn.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/results/metadata_values.h"

namespace pluvo::service::generation::results {
namespace {

using domain::generationrecords::GenerationAsset;
using domain::generationrecords::GenerationMessageResponse;
using generationengine::Params;

// Tries a, then b, so the snake_case key wins over its camelCase twin when both hold text.
std::string FirstMetadataText(const Params& metadata, std::string_view a, std::string_view b) {
  std::string first = StringFromMetadata(metadata, a);
  return first.empty() ? StringFromMetadata(metadata, b) : first;
}

std::vector<GenerationAsset> TurnAssets(const generationengine::Response& response) {
  std::vector<GenerationAsset> out;
  for (const generationengine::Asset& asset : response.assets) {
    // An asset with neither a URL nor base64 text is left out, so the turn can hold fewer assets
    // than the response.
    if (asset.url.empty() && asset.base64.empty()) continue;
    GenerationAsset turn_asset;
    auto [route, found] = inputs::LocalAssetRouteFromURL(asset.url);
    // Only a URL that resolves to the local media store gives the turn asset an asset_id.
    if (found && route.store == "media") turn_asset.asset_id = route.asset_id;
    turn_asset.kind = asset.kind;
    turn_asset.url = asset.url;
    turn_asset.base64 = asset.base64;
    turn_asset.mime_type = asset.mime_type;
    turn_asset.poster_url = FirstMetadataText(asset.metadata, kMetaPosterURL, "posterUrl");
    turn_asset.download_path = FirstMetadataText(asset.metadata, kMetaDownloadPath, "downloadPath");
    out.push_back(std::move(turn_asset));
  }
  return out;
}

// A response without a status counts as completed; one such as "processing" does not, so output
// that is still missing is not reported as absent.
bool CompletedOrBlank(std::string_view status) { return status.empty() || status == "completed"; }

}  // namespace

GenerationMessageResponse FromPlugin(std::string_view kind,
                                     const generationengine::Response& response) {
  const Params& metadata = response.metadata;
  std::vector<GenerationAsset> assets = TurnAssets(response);
  // Counts the assets kept for the turn, not those of the response, as this number is shown to the
  // user.
  const int64_t produced = static_cast<int64_t>(assets.size());
  std::string status = response.status.empty() ? std::string("completed") : response.status;
  std::string message;
  std::string error_text;
  bool no_image = false;

  if (kind == "text") {
    message = "文本生成已完成。";
    // Missing text or audio changes only the message and leaves the status completed, whereas a
    // missing image below turns it to failed.
    if (strings::TrimSpace(response.text).empty() && CompletedOrBlank(response.status)) {
      message = "文本生成已完成，但未返回文本。";
    }
  } else if (kind == "audio") {
    message = "音频生成已完成。";
    if (response.assets.empty() && CompletedOrBlank(response.status)) {
      message = "音频生成已完成，但未返回音频素材。";
    }
  } else if (kind == "image" && response.assets.empty() && CompletedOrBlank(response.status)) {
    status = "failed";
    message = "图像生成失败。";
    error_text = "生成请求已完成，但未返回图片素材。";
    no_image = true;
  } else {
    message = "生成请求已完成。";
  }

  if (kind == "image" && status == "completed" && produced >= 1 &&
      BoolFromMetadata(metadata, kMetaPartialSuccess)) {
    int64_t requested = IntegerFromMetadata(metadata, kMetaRequestedImageCount);
    int64_t failed = IntegerFromMetadata(metadata, kMetaFailedImageCount);
    // The total must exceed produced, or a partial result would read as whole. With 3 produced and
    // 4 requested it gives 3/4; with 2 produced and neither count given, at least one failure is
    // assumed and it gives 2/3.
    int64_t total = requested > produced ? requested : produced + std::max<int64_t>(failed, 1);
    message = Sprintf("部分成功：已生成 %d/%d 张，其余失败。", produced, total);
    // With unconfirmed images the ratio could mislead, so this text replaces it.
    if (IntegerFromMetadata(metadata, kMetaUnconfirmedImageCount) >= 1) {
      message = Sprintf("部分成功：已保留 %d 张图片，部分生成结果和费用仍待确认，其余请求已停止。",
                        produced);
    }
    std::vector<std::string> failures = StringSliceFromMetadata(metadata, kMetaFailureMessages);
    // The turn stays completed while its error tells what failed.
    error_text =
        failures.empty() ? std::string("部分图片生成失败。") : strings::JoinStrings(failures, "；");
  }

  if (status == "failed") {
    // The first non-empty candidate wins. error_text is set here only for an image result without
    // assets, as the partial branch needs a completed status, so that text goes ahead of the
    // metadata.
    for (const std::string& candidate :
         {strings::TrimSpaceCopy(error_text), StringFromMetadata(metadata, "error"),
          StringFromMetadata(metadata, "error_message"),
          StringFromMetadata(metadata, "task_status_msg")}) {
      if (!candidate.empty()) {
        error_text = candidate;
        break;
      }
    }
    // A message chosen by kind may say that generation completed, so a failed turn always replaces
    // it.
    std::string failure_message = StringFromMetadata(metadata, "failure_message");
    if (!failure_message.empty()) {
      message = std::move(failure_message);
    } else {
      message = no_image ? "图像生成失败。" : "生成请求失败。";
    }
  }

  // A blank status has already become completed, so this is for a video still under way.
  if (kind == "video" && status != "completed" && status != "failed") {
    message = "视频生成任务已提交，完成后请再次检查状态。";
  }

  std::vector<std::string> warnings = StringSliceFromMetadata(metadata, kMetaAssetCacheWarnings);
  // Appended last, so the warnings survive whichever message was chosen above, even that of a
  // failure.
  if (!warnings.empty()) message += " 本地素材缓存失败：" + strings::JoinStrings(warnings, "；");

  GenerationMessageResponse turn;
  turn.id = response.id.empty() ? platform::id::MustRandomID("generation") : response.id;
  turn.role = "assistant";
  turn.status = std::move(status);
  turn.message = std::move(message);
  turn.text = response.text;
  turn.assets = std::move(assets);
  turn.usage = {.input_tokens = response.usage.input_tokens,
                .output_tokens = response.usage.output_tokens,
                .total_tokens = response.usage.total_tokens,
                .reasoning_tokens = response.usage.reasoning_tokens,
                .cached_tokens = response.usage.cached_tokens};
  turn.error = std::move(error_text);
  // Code, type and retry flag come straight from the metadata, whatever the status.
  turn.error_code = StringFromMetadata(metadata, "error_code");
  turn.error_type = StringFromMetadata(metadata, "error_type");
  turn.retryable = BoolFromMetadata(metadata, "retryable");
  return turn;
}

GenerationMessageResponse WithAssetTitle(std::string_view title,
                                         GenerationMessageResponse message) {
  std::string trimmed = strings::TrimSpaceCopy(title);
  if (trimmed.empty()) return message;
  for (GenerationAsset& asset : message.assets) {
    // Trimming serves only the test: an existing title such as " Cat " keeps its spaces.
    if (strings::TrimSpace(asset.title).empty()) asset.title = trimmed;
  }
  return message;
}

}  // namespace pluvo::service::generation::results
