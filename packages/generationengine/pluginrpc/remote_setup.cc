/*
 * Turns a plug-in client into a SetupCapability whose functions each make one plug-in call and
 * unpack its reply. SetupCall sends the request and insists on a setup record, LoginOf joins a
 * login with its private state, and the lambdas build on these two. Each lambda holds its own copy
 * of the client, so the returned setup does not need the caller's client object to stay alive. The
 * authentication text decides which sign-in functions are filled in.
 */
#include "packages/generationengine/pluginrpc/remote_setup.h"

#include <chrono>
#include <utility>

namespace pluvo::generationengine::pluginrpc {
namespace {

// The normaliser is called without a context of the caller's.
constexpr auto kNormalizeTimeout = std::chrono::seconds(30);

// One setup call; the reply's setup record, which every setup method must answer with.
Result<SetupReply> SetupCall(const Client& client, const Context& ctx, const Request& request) {
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, request));
  if (!reply.setup) return Error("missing setup result");
  return std::move(*reply.setup);
}

// Takes the whole Result so that start and poll can hand over SetupCall's outcome directly; its
// error goes out unchanged. The private state arrives beside the login in the record, and without
// the move into the login the caller would have no state to give to the next poll.
Result<SetupLogin> LoginOf(Result<SetupReply> reply) {
  if (!reply.ok()) return reply.error();
  if (!reply->login) return Error("missing login result");
  SetupLogin login = std::move(*reply->login);
  login.private_state = std::move(reply->private_state);
  return login;
}

}  // namespace

SetupCapability RemoteSetup(const Client& source, const std::string& authentication,
                            const std::vector<SetupField>& fields) {
  // The values sent are exactly the caller's, never the configured ones.
  Client client = source;
  // This must come before the lambdas, since each one copies the client as it stands at that
  // point.
  client.values = nullptr;

  SetupCapability setup{.label = "CLI", .fields = fields};
  setup.normalize = [client](const SetupValues& values) -> Result<SetupValues> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kNormalizeTimeout);
    Result<SetupReply> reply =
        SetupCall(client, ctx, Request{.method = "setup.normalize", .values = values});
    // Cancelled before the reply is examined, so that success and failure both release the
    // timeout.
    cancel();
    if (!reply.ok()) return reply.error();
    return std::move(reply->values);
  };
  setup.inspect = [client](const Context& ctx, const SetupValues& values) -> Result<SetupStatus> {
    PLUVO_ASSIGN_OR_RETURN(
        SetupReply reply,
        SetupCall(client, ctx, Request{.method = "setup.inspect", .values = values}));
    if (!reply.status) return Error("missing setup status");
    SetupStatus status = std::move(*reply.status);
    status.account_key = std::move(reply.account_key);
    return status;
  };

  SetupAuthentication auth;
  auth.logout = [client](const Context& ctx, const SetupValues& values) -> Error {
    Result<SetupReply> reply =
        SetupCall(client, ctx, Request{.method = "auth.logout", .values = values});
    // The record must be present but its contents are not read, so an empty one counts as success.
    return reply.ok() ? Error() : reply.error();
  };
  if (authentication == "device") {
    auth.start = [client](const Context& ctx, const SetupValues& values,
                          bool fresh) -> Result<SetupLogin> {
      return LoginOf(SetupCall(client, ctx,
                               Request{.force = fresh, .method = "auth.start", .values = values}));
    };
    auth.poll = [client](const Context& ctx, const SetupValues& values,
                         const json::Raw& state) -> Result<SetupLogin> {
      return LoginOf(SetupCall(
          client, ctx, Request{.private_state = state, .method = "auth.poll", .values = values}));
    };
  } else if (authentication == "interactive") {
    auth.run = [client](const Context& ctx, const SetupValues& values, bool fresh,
                        PublishChallenge publish) -> Error {
      Request request{.force = fresh, .method = "auth.run", .values = values};
      request.publish_challenge = std::move(publish);
      Result<SetupReply> reply = SetupCall(client, ctx, request);
      return reply.ok() ? Error() : reply.error();
    };
  }
  setup.authentication = std::move(auth);
  return setup;
}

}  // namespace pluvo::generationengine::pluginrpc
