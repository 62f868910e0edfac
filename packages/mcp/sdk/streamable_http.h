// The streamable HTTP transport in its stateless form: every POST carries JSON-RPC
// messages to a server built for that one request; no session is issued or required. A
// request's answer comes as an event stream ("message" events, one per reply or
// notification), written on the handler's own thread; messages without a request answer
// 202. Only POST is served (405 with "Allow: POST"); the client must accept both JSON and
// event streams (406, wildcards count) and send JSON (415). An MCP-Protocol-Version header
// must name a revision this server speaks (400); batches are served only where that
// revision allows them. A body that holds no request but invalid messages answers 400 with
// their errors. The head of an answer that holds a tool call goes out as the call starts,
// and the stream sends a keep-alive comment after each quiet interval, so that a client's
// body timeout never cuts a long tool call. A request's context is the
// HTTP request's, so a client that goes away cancels what runs for it.
//
//   router.Post("/mcp", sdk::StatelessHTTPHandler([&](httpserver::Request& req) {
//     return BuildServer(req);   // nullptr: 400 "no server available"
//   }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "packages/httpserver/router.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::mcp::sdk {

// The server for one request, or nullptr when the request gets none.
using ServerFactory = std::function<std::shared_ptr<Server>(httpserver::Request& req)>;

struct HTTPOptions {
  // Silence after which an answer stream sends a comment line.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
};

httpserver::Handler StatelessHTTPHandler(ServerFactory factory, HTTPOptions options = {});

}  // namespace pluvo::mcp::sdk
