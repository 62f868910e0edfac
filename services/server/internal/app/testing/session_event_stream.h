// SessionEventStream: an agent session's event stream read on a thread of its own until a
// given event arrives, so that a test can wait, with a bound, for what a request published.
//
//   SessionEventStream events(Client(), sessions + "/" + id + "/events", "event: agent.ui\n");
//   ASSERT_TRUE(events.WaitFor("event: agent.session.replay.completed")) << events.Received();
//   ... publish ...; EXPECT_TRUE(events.WaitFor("event: agent.ui\n")) << events.Received();
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pluvo::app::testing {

class SessionEventStream {
 public:
  // The stream ends on its own once last_event has been received.
  SessionEventStream(httplib::Client client, std::string path, std::string last_event)
      : client_(std::move(client)) {
    client_.set_read_timeout(std::chrono::seconds(30));
    reader_ = std::thread([this, path = std::move(path), last = std::move(last_event)] {
      client_.Get(path, [&](const char* data, size_t size) {
        std::lock_guard lock(mu_);
        received_.append(data, size);
        changed_.notify_all();
        return received_.find(last) == std::string::npos;
      });
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  ~SessionEventStream() {
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return closed_; })) {
        client_.stop();
      }
    }
    reader_.join();
  }
  SessionEventStream(const SessionEventStream&) = delete;
  SessionEventStream& operator=(const SessionEventStream&) = delete;

  // True once text has been received, false when the bound passed first.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound,
                             [&] { return received_.find(text) != std::string::npos; });
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string received_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace pluvo::app::testing
