// The CLI session operations of a plug-in client: the session client of the host's CLI
// session store. Both need the CLI declaration's session binding.
//
//   PLUVO_ASSIGN_OR_RETURN(FoundSession found, SearchExact(client, ctx, "episode-1"));
#pragma once

#include <string>

#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/client.h"

namespace pluvo::generationengine::pluginrpc {

struct FoundSession {
  ProviderSession session;
  bool found = false;
};

// session.search; "missing session result" when the reply carries no session.
Result<FoundSession> SearchExact(const Client& client, const Context& ctx,
                                 const std::string& session_name);
// session.create.
Result<ProviderSession> CreateSession(const Client& client, const Context& ctx,
                                      const std::string& session_name);

}  // namespace pluvo::generationengine::pluginrpc
