// StreamableHTTPTransport: the client side of the streamable HTTP transport. Every message
// is POSTed to the endpoint; a request's answer comes back as JSON or as an event stream
// whose "message" events are the server's replies and notifications, and is queued for
// Receive. A session id the server hands out is sent back on every later request, and the
// negotiated protocol revision once the handshake answered. Each POST runs on a thread of
// its own, so a stream that stays open never blocks the session; a POST that fails answers
// its request with a JSON-RPC error instead. Redirects are never followed.
//
//   auto transport = client::NewStreamableHTTPTransport({.url = url, .headers = headers});
//   auto session = client::Session::Connect(ctx, transport, {"inspector", "1"});
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "packages/base/http_client.h"
#include "packages/mcp/client/transport.h"

namespace pluvo::mcp::client {

struct StreamableHTTPOptions {
  std::string url;
  // Sent with every request (credentials among them); never logged.
  httpclient::Headers headers;
  // Bounds one message, and a JSON answer as a whole.
  size_t max_message_bytes = size_t{16} << 20;
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> http;
};

// Close ends the streams still open and waits for their threads.
[[nodiscard]] std::shared_ptr<Transport> NewStreamableHTTPTransport(StreamableHTTPOptions options);

}  // namespace pluvo::mcp::client
