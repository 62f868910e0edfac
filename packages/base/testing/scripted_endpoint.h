// A loopback HTTP server standing in for a model endpoint (a user's OpenAI-compatible
// endpoint, a Responses API): every request gets the next scripted raw answer (the last one
// repeats) and is recorded with its request line, headers and body. An answer may hold its
// connection open after its bytes until the client goes away.
//
//   testsupport::scripted::Endpoint endpoint({testsupport::scripted::SSE(body)});
//   Config config{.base_url = endpoint.BaseURL(), ...};
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/loopback_server.h"

namespace pluvo::testsupport::scripted {

struct Answer {
  std::string raw;    // status line, headers and body as sent
  bool hold = false;  // keep the connection open afterwards
};

inline Answer SSE(std::string body, std::string type = "text/event-stream") {
  return {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n" +
          std::move(body)};
}

inline Answer Status(int status, std::string type, std::string body, std::string extra = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: " + type +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
          "Connection: close\r\n\r\n" + body};
}

using Received = LoopbackServer::Request;

class Endpoint {
 public:
  explicit Endpoint(std::vector<Answer> answers)
      : answers_(std::move(answers)), server_([this](LoopbackServer::Exchange& x) { Reply(x); }) {}

  std::string Origin() const { return server_.Origin(); }
  std::string BaseURL() const { return server_.URL("/v1"); }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Reply(LoopbackServer::Exchange& x) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answers_[std::min(received_.size(), answers_.size() - 1)];
      received_.push_back(x.request());
    }
    if (x.Send(answer.raw) && answer.hold) x.AwaitHangUp();
  }

  std::vector<Answer> answers_;
  std::mutex mu_;
  std::vector<Received> received_;
  LoopbackServer server_;  // last: stopped before what its handler touches
};

}  // namespace pluvo::testsupport::scripted
