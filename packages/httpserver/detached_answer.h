// DetachedAnswer: an answer that goes on after its handler returned, without a worker. The
// handler sends the head and registers it with its ResponseWriter; once the handler is back,
// the server takes the connection out of its table and gives the socket, on the socket's own
// event loop, to the answer, which writes to it from there until it ends. Internal to the
// server.
//
//   w.Detach(answer);                      // in the handler, after the head was sent
//   answer->Adopt(std::move(socket), unsent, release);   // the server, after the handler
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace pluvo::httpserver::internal {

class DetachedAnswer {
 public:
  virtual ~DetachedAnswer() = default;
  // Takes the socket (its event loop runs every later call on it) and the bytes of the
  // answer still unsent; a client that takes nothing for write_timeout has stopped reading.
  // release is called once, after the socket closed.
  virtual void Adopt(boost::asio::ip::tcp::socket socket, std::string unsent,
                     std::chrono::milliseconds write_timeout, std::function<void()> release) = 0;
  // The server keeps the connection (it is stopping, or too many answers are detached):
  // the answer ends here and the server ends the response.
  virtual void Abandon() = 0;
  // The server is stopping: the answer ends, sending its end first unless forced.
  virtual void End(bool force) = 0;
};

}  // namespace pluvo::httpserver::internal
