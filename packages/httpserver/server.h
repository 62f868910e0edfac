// Server: the HTTP/1.1 server. It binds first (so the port is known and taken before
// start-up finishes) and serves later. Connections wait for requests on an event loop and
// cost no thread while they do; handlers run on a bounded pool of worker threads, and a
// handler that streams its answer leaves that pool. Each request's context ends when its
// client goes away. Shutdown stops accepting, lets running requests finish until its
// context ends, then closes what is still open.
//
//   Server server(router.AsHandler());
//   PLUVO_ASSIGN_OR_RETURN(int port, server.Bind("127.0.0.1", 0));
//   std::jthread serving([&] { server.Serve().Ignore(); });
//   ...
//   auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
//   server.Shutdown(ctx).Ignore();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"

namespace pluvo::httpserver {

struct ServerOptions {
  // Connections open at once. Idle kept-alive ones stay open until a new connection would
  // go past it: then it takes the place of the kept-alive connection idle longest whose next
  // request has not begun to arrive, else of the one whose request head arrives at the
  // lowest byte rate, else of another idle one; busy ones are never closed for it, and when
  // there is none to close, new ones wait in the listen backlog. 0 takes what the process's
  // open-file limit allows (raised toward its hard limit), up to 16384, beside a share for
  // streams and a reserve for files, pipes and databases.
  size_t max_connections = 0;
  // Event streams open at once that have left their handler (AsyncEventStream); they hold
  // no place among max_connections. Beyond it a new one ends right after its head.
  size_t max_streams = 16384;
  // Handlers that run at once (streaming answers not counted); later requests wait. Twice
  // the processors run while handlers keep finishing; the pool grows toward this bound only
  // while the running ones are blocked.
  size_t max_workers = 256;
  // Threads of the event loop; 0 picks from the number of processors (one for two, or one
  // for each when on_loop is set, as the loops then answer requests themselves).
  size_t io_threads = 0;
  // The body limit of every route that sets none.
  size_t default_body_limit = 16 * 1024 * 1024;
  // The request head (request line and header fields): bytes, fields and time to arrive.
  size_t max_header_bytes = 1024 * 1024;
  size_t max_header_fields = 200;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // One read of a request body, and one write to a client that stopped reading: a client
  // that takes nothing of its answer for write_timeout is closed. A handler that reads its
  // body whole or as a stream (Body, StreamBody) and waits for bytes keeps its thread but
  // gives its place among max_workers to others; one that receives it (ReceiveBody, or
  // ReceiveWholeBody, as the router does for its routes' handlers) keeps no thread while
  // the bytes are on their way.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A request head, and a request body, must arrive at least this many bytes a second,
  // measured over each period (which starts again once met); a slower one closes, so
  // that clients trickling bytes cannot keep places and workers. 0 turns a floor off.
  size_t min_head_rate = 1024;
  std::chrono::milliseconds head_rate_period = std::chrono::seconds(10);
  size_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_period = std::chrono::seconds(30);
  // Bytes of request bodies that requests in flight may hold in memory at once: bodies
  // read ahead before their handler runs (at most a quarter of it; past that the handler
  // runs and reads the rest) and bodies read whole, counted as they arrive. A whole-body
  // read past it fails with ErrBodyBudget (503).
  size_t body_memory_budget = 256 * 1024 * 1024;
  // Bytes of answers that wait for their clients, all connections together. An answer that
  // the client does not take at once is kept, up to a few MiB a connection, and sent by the
  // event loop, so that its handler's thread is free. Past this bound a new request makes
  // the connection whose client has taken nothing for longest (half a second at
  // least) close, and without one it is refused with 503 and Retry-After. A request already
  // in whose handler would start past it waits, holding no thread, until answers ahead have
  // been taken (for at most write_timeout, then it is refused with 503 and Retry-After): a
  // burst of large answers for clients that read late costs this bound, not an answer's worth
  // for each request.
  size_t answer_memory_budget = 64 * 1024 * 1024;
  int listen_backlog = 4096;
  // The answer (503, with Retry-After and Connection: close) to a request whose head arrives
  // once the server has begun to stop, and to one whose body the stop cut short: the
  // server's own words for its stop, in its own format.
  struct StoppingAnswer {
    std::string content_type = "text/plain; charset=utf-8";
    std::string body = "server stopping; try again later";
    std::string retry_after = "1";
  };
  StoppingAnswer stopping_answer;
  // A shutdown whose context has a deadline waits for bodies still arriving and for running
  // handlers until this long before it (at most half of the grace): then those bodies are
  // cut, their requests answered with stopping_answer, and the contexts of running requests
  // cancelled, so that those answers reach their clients before the connections close.
  std::chrono::milliseconds stop_answer_margin = std::chrono::seconds(1);
  // Requests without a body that this says yes to run on the event loop that read them
  // (Router::AsLoopCheck: routes registered with on_loop); none when empty.
  LoopCheck on_loop;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Forces a shutdown when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host and port (0 picks a free port) and gives the bound port. A port another
  // socket holds is refused; nothing is served until Serve. Raises the open-file limit
  // for the connections to come and settles MaxConnections.
  [[nodiscard]] Result<int> Bind(std::string_view host, int port);
  // Serves on the calling thread until Shutdown. Returns at once after a Shutdown.
  [[nodiscard]] Error Serve();
  // Marks the server as stopping, as Shutdown does first: requests see ServerStopping, every
  // answer whose head goes out from now on says Connection: close and closes its connection,
  // and a request whose head arrives from now on is answered stopping_answer. For a caller
  // that stops other parts beside Shutdown and has them begin only once requests can tell.
  void BeginShutdown();
  // Stops accepting; requests in flight may finish until ctx ends, then their connections
  // are closed and their contexts cancelled. A kept-alive connection stays open while another
  // is at work, so that a request its client sends meanwhile is answered (stopping_answer),
  // and closes once none is. With a deadline, the bodies still arriving are cut before it
  // (stop_answer_margin).
  [[nodiscard]] Error Shutdown(const Context& ctx);

  int Port() const;
  // The bound on open connections: as configured, or what the descriptors allow once bound.
  size_t MaxConnections() const;
  // Connections open right now (event streams that left their handler not counted).
  size_t OpenConnections() const;
  // Event streams open right now that left their handler.
  size_t OpenStreams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// From a handler about to wait long for a person's answer rather than for the machine: for the rest
// of its request it no longer counts against max_workers, so that such waits never hold others up.
// Does nothing outside a handler.
void GiveUpWorkerPlace();

}  // namespace pluvo::httpserver
