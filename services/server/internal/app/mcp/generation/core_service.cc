/*
 * Lets the generation core be used where the MCP side wants its own GenerationService: both calls
 * go straight to the core with the request moved, and the core's result comes back unchanged.
 */
#include "services/server/internal/app/mcp/generation/core_service.h"

#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::app::mcp::generation {
namespace {

namespace dg = domain::generation;

class CoreAdapter : public GenerationService {
 public:
  explicit CoreAdapter(std::shared_ptr<const service::generation::core::GenerationService> core)
      : core_(std::move(core)) {}
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, dg::GenerationBatchRequest batch) const override {
    return core_->CreateGenerationBatch(ctx, std::move(batch));
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context& ctx, dg::GenerationMessageRequest message) const override {
    return core_->CreateGenerationMessage(ctx, std::move(message));
  }

 private:
  std::shared_ptr<const service::generation::core::GenerationService> core_;
};

}  // namespace

std::shared_ptr<const GenerationService> CoreGenerationService(
    std::shared_ptr<const service::generation::core::GenerationService> core) {
  // Tested before wrapping: an adapter around a null core would pass a caller's null check and
  // then dereference null on its first call.
  if (!core) return nullptr;
  return std::make_shared<CoreAdapter>(std::move(core));
}

}  // namespace pluvo::app::mcp::generation
