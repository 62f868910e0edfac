// The one-shot HTTP server of a browser sign-in: bound to 127.0.0.1 on a port the system
// picks, answering each request with what the handler gives and closing the connection.
// A request head must arrive within 5 seconds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::commercialruntime::account::internal {

class CallbackServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // method and request target ("/callback?state=…") of one request.
  using Handler = std::function<Reply(std::string_view method, std::string_view target)>;

  [[nodiscard]] static Result<std::shared_ptr<CallbackServer>> Listen();
  ~CallbackServer();

  int port() const { return port_; }
  // Serves until Close; fails when accepting fails for another reason.
  [[nodiscard]] Error Serve(const Handler& handler);
  // Ends Serve; safe to call many times and from any thread.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  CallbackServer(UniqueFd listener, UniqueFd wake, int port);
  void Answer(int fd, const Handler& handler);

  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd written by Close
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace pluvo::commercialruntime::account::internal
