/*
 * Asks the plug-in to search for or create a session by name, one call each, and turns a reply
 * without a session record into an error.
 */
#include "packages/generationengine/pluginrpc/sessions.h"

namespace pluvo::generationengine::pluginrpc {

Result<FoundSession> SearchExact(const Client& client, const Context& ctx,
                                 const std::string& session_name) {
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, Request{.session_name = session_name,
                                                               .method = "session.search"}));
  // Checked before found is read: a reply with found false and no session is therefore this error,
  // not a FoundSession whose found is false.
  if (!reply.session) return Error("missing session result");
  return FoundSession{.session = *reply.session, .found = reply.found};
}

Result<ProviderSession> CreateSession(const Client& client, const Context& ctx,
                                      const std::string& session_name) {
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, Request{.session_name = session_name,
                                                               .method = "session.create"}));
  if (!reply.session) return Error("missing session result");
  return *reply.session;
}

}  // namespace pluvo::generationengine::pluginrpc
