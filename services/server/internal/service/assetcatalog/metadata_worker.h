// The background worker of the library's metadata queue: at once and then every interval
// (2 seconds in the server) it rebuilds the queue until that has once succeeded in this
// process, processing nothing before, then processes batches of 8 until none is left, and
// ends with its context. An upload of a video wakes it before the tick
// (Library::metadata_wake).
//
//   app.RunBackground([library](const Context& ctx) { RunMetadataWorker(ctx, *library); });
#pragma once

#include <chrono>
#include <cstdint>

#include "packages/base/context.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog {

inline constexpr std::chrono::milliseconds kMetadataInterval{2000};
inline constexpr int kMetadataBatchSize = 8;
// The palette rule stored facts must have been made with.
inline constexpr int64_t kCurrentPaletteVersion = 2;

// Runs until ctx ends; ctx carries no account (the workspace library). Failures are
// logged as warnings while ctx is alive and tried again at the next tick.
void RunMetadataWorker(const Context& ctx, const Library& library,
                       std::chrono::milliseconds interval = kMetadataInterval);

}  // namespace pluvo::service::assetcatalog
