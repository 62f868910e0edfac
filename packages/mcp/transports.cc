/*
 * Serves MCP over stateless HTTP or standard input and output, and ties tool calls to their HTTP
 * request. The HTTP handler stores the request's context under a private key; ToolRequestContext
 * finds it there and cancels a derived context when it ends.
 */
#include "packages/mcp/transports.h"

#include "packages/base/strings.h"
#include "packages/mcp/sdk/stdio.h"

namespace pluvo::mcp {
namespace {

// Under it the HTTP handler keeps the context of the request itself.
const ContextKey<Context> kHTTPRequestLifetimeKey;

}  // namespace

httpserver::Handler NewStatelessHTTPHandler(sdk::ServerFactory factory,
                                            std::optional<log::Logger> logger) {
  (void)logger;  // the transport logs nothing of its own yet
  httpserver::Handler serve = sdk::StatelessHTTPHandler(std::move(factory));
  return [serve = std::move(serve)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    const Context request_ctx = req.Context();
    req.SetContext(WithValue(request_ctx, kHTTPRequestLifetimeKey, request_ctx));
    serve(req, w);
    // Code that runs after the handler sees the request's original context again.
    req.SetContext(request_ctx);
  };
}

std::pair<Context, std::function<void()>> ToolRequestContext(const Context& ctx) {
  const Context* request = ctx.Value(kHTTPRequestLifetimeKey);
  // No stored request, as over stdio: ctx is returned with a release that does nothing.
  if (request == nullptr) return {ctx, [] {}};
  auto [derived, cancel] = WithCancel(ctx);
  // Shared because std::function needs a copyable callable.
  auto hook = std::make_shared<CancelRegistration>(request->AfterCancel([cancel] { cancel(); }));
  return {derived, [hook, cancel = cancel] {
            hook->Stop();
            cancel();
          }};
}

Error RunStdio(const Context& ctx, const std::shared_ptr<sdk::Server>& server, int in_fd,
               int out_fd, std::string_view stop_message, const log::Attrs& fields) {
  Error err = sdk::ServeStdio(ctx, server, in_fd, out_fd);
  log::Attrs attrs = fields;
  // Tested before the general error branch, which would log an ordinary end of input as a failure.
  if (err && IsCleanEOF(err)) {
    attrs.push_back({"reason", "eof"});
    Log().Debug(stop_message, attrs);
    return Error();
  }
  if (err) {
    attrs.push_back({"error", err});
    Log().Error(stop_message, attrs);
    return err;
  }
  attrs.push_back({"reason", "completed"});
  Log().Debug(stop_message, attrs);
  return Error();
}

bool IsCleanEOF(const Error& err) {
  if (!err) return false;
  return Is(err, sdk::ErrEOF()) || strings::Contains(err.Message(), "EOF");
}

}  // namespace pluvo::mcp
