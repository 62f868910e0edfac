// What the web generation path shares with the online generation provider: the account's
// credential that the provider asks before each gateway call, and the context key under
// which it numbers the image requests of a sequence.
//
//   ctx = provider::WithRequestSlot(ctx, 2);   // the third image of a sequence
//   int slot = provider::RequestSlot(ctx);      // 2; 0 when none was stored
#pragma once

#include "packages/providers/quorvel/gateway.h"

namespace pluvo::app::generationwiring::webtransport::provider {

using ::pluvo::providers::quorvel::Credential;
using ::pluvo::providers::quorvel::CredentialSource;
using ::pluvo::providers::quorvel::RequestSlot;
using ::pluvo::providers::quorvel::WithRequestSlot;

}  // namespace pluvo::app::generationwiring::webtransport::provider
