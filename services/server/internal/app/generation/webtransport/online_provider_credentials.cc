/*
 * Keeps an int in a context under a key with internal linkage; a slot stored as 0 and a missing
 * slot both read as 0.
 */
#include "services/server/internal/app/generation/webtransport/online_provider_credentials.h"

namespace pluvo::app::generation::webtransport::provider {
namespace {
const ContextKey<int> kRequestSlotKey;
}  // namespace

Context WithRequestSlot(const Context& parent, int slot) {
  return WithValue(parent, kRequestSlotKey, slot);
}

int RequestSlot(const Context& ctx) {
  const int* slot = ctx.Value(kRequestSlotKey);
  return slot == nullptr ? 0 : *slot;
}

}  // namespace pluvo::app::generation::webtransport::provider
