// Connection: one accepted socket with a read buffer, an outgoing buffer and the limits
// of the request head. The parser reads through it and the ResponseWriter sends through
// it; the disconnect monitor and a forced shutdown reach it from other threads.
// Internal to the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver::internal {

struct ConnectionLimits {
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // The whole request head must arrive within this time and this many bytes.
  std::chrono::milliseconds header_timeout{30000};
  size_t max_header_bytes = 1 << 20;
};

class Connection final : public ResponseSink {
 public:
  // Takes ownership of fd.
  Connection(int fd, ConnectionLimits limits);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_ip() const { return local_ip_; }
  int local_port() const { return local_port_; }

  // Waits for the first bytes of the next request. False when the peer closed, the
  // server stops (WakeIfIdle) or the connection stayed idle for the whole time.
  bool WaitForRequest(std::chrono::milliseconds idle);
  // From a stopping server: an idle connection stops waiting at once, a busy one after
  // its current request.
  void WakeIfIdle();
  // Starts a request: the head budget and deadline begin, the library's output counts.
  void BeginRequest();
  // The head has been read; its budget no longer applies.
  void EndHead() { in_head_ = false; }

  // The parser's side. Read gives -1 on failure or timeout and 0 at the end of input.
  ssize_t Read(char* ptr, size_t size);
  bool Readable();
  bool Writable() const;
  // Bytes the parser writes (its own error answers); dropped once DiscardLibraryOutput.
  ssize_t WriteFromLibrary(const char* ptr, size_t size);
  // Our own writer has answered: what the library writes for this request goes nowhere.
  void DiscardLibraryOutput() { discard_library_output_ = true; }

  // ResponseSink.
  bool Send(std::string_view bytes) override;
  bool Flush() override;
  void Broken() override;

  // The parser was told this is the connection's last request.
  void SetLastRequest(bool last) { last_request_ = last; }
  bool LastRequest() const { return last_request_; }

  // Our handler ran for the current request (else the parser answered it itself).
  void MarkDispatched() { dispatched_ = true; }
  bool Dispatched() const { return dispatched_; }

  // The connection must close after the current answer.
  void RequestClose() { close_requested_ = true; }
  bool CloseRequested() const { return close_requested_ || broken_.load(); }
  bool PeerGone() const { return peer_gone_.load(); }

  // The cancel function of the request being served, called when the peer goes away.
  void SetRequestCancel(CancelFunc cancel);
  void ClearRequestCancel();
  // From the disconnect monitor: the peer hung up. Gives the cancel function to call.
  CancelFunc MarkPeerGone();
  // From a forced shutdown: makes every blocked read and write return at once. Gives the
  // cancel function to call.
  CancelFunc ForceClose();

 private:
  bool FillBuffer(std::chrono::milliseconds timeout);
  std::chrono::milliseconds ReadTimeout() const;

  const int fd_;
  const ConnectionLimits limits_;
  std::string remote_ip_;
  int remote_port_ = 0;
  std::string local_ip_;
  int local_port_ = 0;

  std::string in_;
  size_t in_pos_ = 0;
  std::string out_;

  bool in_head_ = false;
  size_t head_bytes_ = 0;
  std::chrono::steady_clock::time_point head_deadline_;
  bool discard_library_output_ = false;
  bool close_requested_ = false;
  bool last_request_ = false;
  bool dispatched_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> peer_gone_{false};

  std::mutex idle_mu_;
  bool idle_ = false;
  bool stop_requested_ = false;
  std::chrono::milliseconds receive_timeout_{-1};

  std::mutex cancel_mu_;
  CancelFunc cancel_;  // a no-op while no request is served
};

}  // namespace pluvo::httpserver::internal
