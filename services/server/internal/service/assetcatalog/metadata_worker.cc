#include "services/server/internal/service/assetcatalog/metadata_worker.h"

#include "packages/base/log.h"

namespace pluvo::service::assetcatalog {

void RunMetadataWorker(const Context& ctx, const Library& library,
                       std::chrono::milliseconds interval) {
  // Failed assets go back to the queue only here, so a failure is retried once per start.
  bool queued = false;
  // The first pass runs at once: what a previous process left queued needs no upload.
  do {
    if (!queued) {
      if (Error err = library.QueueIncompleteMetadata(ctx, kCurrentPaletteVersion)) {
        if (!ctx.Done()) {
          Log().Warn("asset metadata queue recovery failed", {{"error", err.Message()}});
        }
        // Processing waits for a queue that was rebuilt once.
        continue;
      }
      queued = true;
    }
    while (!ctx.Done()) {
      Result<int> taken = library.ProcessMetadata(ctx, kMetadataBatchSize);
      if (!taken.ok()) {
        if (!ctx.Done())
          Log().Warn("asset metadata queue failed", {{"error", taken.error().Message()}});
        break;
      }
      if (*taken == 0) break;
    }
  } while (!library.metadata_wake().WaitFor(ctx, interval));
}

}  // namespace pluvo::service::assetcatalog
