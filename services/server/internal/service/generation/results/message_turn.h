// The assistant turn of a generation task made from what a provider returned: its status,
// the user message chosen by kind (partial images, failures and cache warnings included),
// the error fields and the assets that have content.
//
//   GenerationMessageResponse turn = WithAssetTitle(title, FromPlugin("image", response));
#pragma once

#include <string_view>

#include "packages/generationengine/records.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::results {

// Metadata keys of a response that this package reads or writes.
inline constexpr std::string_view kMetaAssetID = "asset_id";
inline constexpr std::string_view kMetaDownloadPath = "download_path";
inline constexpr std::string_view kMetaPosterURL = "poster_url";
inline constexpr std::string_view kMetaAssetCacheWarnings = "asset_cache_warnings";
inline constexpr std::string_view kMetaPartialSuccess = "partial_success";
inline constexpr std::string_view kMetaRequestedImageCount = "requested_image_count";
inline constexpr std::string_view kMetaSuccessfulImageCount = "successful_image_count";
inline constexpr std::string_view kMetaFailedImageCount = "failed_image_count";
inline constexpr std::string_view kMetaUnconfirmedImageCount = "unconfirmed_image_count";
inline constexpr std::string_view kMetaFailureMessages = "failure_messages";
inline constexpr std::string_view kMetaSettlementStatus = "settlement_status";

// The turn of a response of the given kind ("text", "audio", "image", "video", ...). An
// image result that completed without any asset is a failure.
[[nodiscard]] domain::generationrecords::GenerationMessageResponse FromPlugin(
    std::string_view kind, const generationengine::Response& response);

// Every asset whose trimmed title is blank gets the trimmed title; a blank title changes
// nothing.
[[nodiscard]] domain::generationrecords::GenerationMessageResponse WithAssetTitle(
    std::string_view title, domain::generationrecords::GenerationMessageResponse message);

}  // namespace pluvo::service::generation::results
