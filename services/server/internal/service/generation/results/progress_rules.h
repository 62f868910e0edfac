// The rules that keep the images a synchronous run has reported trustworthy. Each reported
// image is identified by a fingerprint of its content and metadata, so that a later report
// or the final answer cannot silently replace an image the user may already see; an
// interrupted or inconsistent run ends as a partial result of the images confirmed so far.
//
//   PLUVO_TRY(ValidateProgress(task, checkpoint));
//   Response result = MergeProgressResult(run_err, checkpoint, final_response);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::results {

inline constexpr int64_t kMaxProgressTotal = 1024;

// "invalid generation progress checkpoint": kind, model, counts or sources out of rule.
const Error& ErrInvalidProgressCheckpoint();
// "invalid generation progress asset": a source that is no digest or an asset that is no
// progress image.
const Error& ErrInvalidProgressAsset();
// "generation progress source changed": an unsaved asset no longer matches its fingerprint.
const Error& ErrProgressSourceChanged();
// "invalid progress asset": the asset cannot be encoded.
const Error& ErrInvalidProgressAssetEncoding();

// The 64 lowercase hex digits of the SHA-256 of the asset's compact JSON (Kind, URL,
// Base64, MIMEType, Metadata with sorted keys, null when empty).
[[nodiscard]] Result<std::string> AssetFingerprint(const generationengine::Asset& asset);

// Kind exactly "image" and a non-blank URL or base64 text.
[[nodiscard]] bool IsProgressImage(const generationengine::Asset& asset);

// A checkpoint without progress is valid; one with progress must belong to an image task of
// the same model, count 1 to 1024 images with at least one reported, and every unsaved
// asset must still match its fingerprint.
[[nodiscard]] Error ValidateProgress(const tasks::GenerationTaskRecord& task,
                                     const Checkpoint& checkpoint);

// The checkpoint's response as a completed partial result: "partial_success", the
// requested, successful and failed counts, and message as the one failure message.
[[nodiscard]] generationengine::Response InterruptedProgress(std::string_view message,
                                                             const Checkpoint& checkpoint);

// The run's final answer reconciled with the reported images. A consistent answer (no
// error, completed, same id and model, every reported image unchanged at its position) is
// kept with the reported images' saved copies in front; one with fewer images than
// requested and no partial flag becomes a partial result. Anything else keeps only the
// reported images. Never a failure: a run that reported progress ends completed. A
// checkpoint without progress has nothing to reconcile and the final answer is returned.
[[nodiscard]] generationengine::Response MergeProgressResult(
    const Error& err, const Checkpoint& checkpoint, const generationengine::Response& final);

}  // namespace pluvo::service::generation::results
