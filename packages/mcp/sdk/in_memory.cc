/*
 * Joins a client transport to a server inside one process. Send decodes a message and hands it to
 * the server connection, on a new thread if it holds a request and on the caller's thread
 * otherwise. Replies and server notifications meet in one queue, which Receive drains. One mutex
 * guards the queue, the worker list and the closed flag; Close sets the flag, cancels the shared
 * context and joins the workers.
 */
#include "packages/mcp/sdk/in_memory.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "packages/base/format.h"
#include "packages/base/thread_start.h"
#include "packages/mcp/sdk/stdio.h"

namespace pluvo::mcp::sdk {
namespace {

class InMemoryTransport final : public client::Transport,
                                public std::enable_shared_from_this<InMemoryTransport> {
 public:
  explicit InMemoryTransport(std::shared_ptr<Server> server) : server_(std::move(server)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~InMemoryTransport() override { Close(); }

  // Kept out of the constructor because weak_from_this works only once a shared_ptr owns the
  // object. The callback holds a weak pointer so that the connection, which this object owns, does
  // not keep it alive in turn.
  void Start() {
    std::weak_ptr<InMemoryTransport> self = weak_from_this();
    connection_ = server_->Connect([self](std::string_view message) {
      if (auto transport = self.lock()) transport->Push(std::string(message));
      return Error();
    });
  }

  Error Send(std::string_view message) override {
    std::unique_lock lock(mu_);
    if (closed_) return Error("in-memory transport closed");
    Incoming incoming = DecodeIncoming(message, kMaxStdioLine);
    if (!incoming.HasRequest()) {
      // Push locks mu_ again, and std::mutex is not recursive, so the lock must go before an
      // answer can be queued here.
      lock.unlock();
      if (std::optional<std::string> reply = connection_->Handle(ctx_, incoming)) Push(*reply);
      return Error();
    }
    // The worker uses a bare this, which holds because Close joins it before the members are
    // destroyed.
    Result<std::jthread> worker = StartThread([this, incoming = std::move(incoming)] {
      if (std::optional<std::string> reply = connection_->Handle(ctx_, incoming)) Push(*reply);
    });
    if (!worker.ok()) return Errorf("in-memory transport: %w", worker.error());
    workers_.push_back(std::move(*worker));
    return Error();
  }

  Result<std::optional<std::string>> Receive() override {
    std::unique_lock lock(mu_);
    // Messages queued before Close are still delivered; the empty optional comes once the
    // transport is closed and the queue is drained.
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::optional<std::string>();
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::string>(std::move(message));
  }

  void Close() override {
    std::list<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Moved out so the join happens without mu_, which a finishing worker needs in Push.
      workers = std::move(workers_);
    }
    ready_.notify_all();
    cancel_();
    workers.clear();  // joins
  }

 private:
  void Push(std::string message) {
    {
      std::lock_guard lock(mu_);
      // An answer that arrives after Close is dropped.
      if (closed_) return;
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<Connection> connection_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;    // guarded by mu_
  std::list<std::jthread> workers_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace

std::shared_ptr<client::Transport> ConnectInMemory(std::shared_ptr<Server> server) {
  auto transport = std::make_shared<InMemoryTransport>(std::move(server));
  transport->Start();
  return transport;
}

}  // namespace pluvo::mcp::sdk
