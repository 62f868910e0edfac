// ChatServer: a loopback chat-completions server for tests of the real pi. Each request takes
// the next scripted answer (the last one repeats): a streamed text, a streamed tool call, a
// text cut by the output limit, an HTTP error status with its message, a 200 whose body is
// given raw (a page, broken event data, nothing), or a model that falls silent before its
// head, after it or in mid-stream. The server records every request body. A server made with
// a reply function answers each request with what the function makes of its body instead.
//
//   agentpitest::ChatServer server({agentpitest::ChatServer::Text("Hello")});
//   WriteModels(agent_dir, server.BaseURL());
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/loopback_server.h"

namespace pluvo::agentpi::agentpitest {

class ChatServer {
 public:
  struct Answer {
    int status = 200;
    std::vector<nlohmann::json> deltas;  // streamed choice deltas
    std::string finish = "stop";
    // Holds the stream open after the deltas until the client goes away.
    bool hang = false;
    std::string error_message = "unavailable";  // of an error status
    std::string retry_after;                    // its "Retry-After", when not empty
    // A 200 with this content type and body, sent whole instead of a stream.
    std::optional<std::pair<std::string, std::string>> raw;
    bool no_head = false;  // reads the request and sends nothing until the client goes away
    std::chrono::milliseconds delay{0};  // before the head
    // After the deltas, a keep-alive comment this often until the client goes away.
    std::chrono::milliseconds keep_alive{0};
    bool cut = false;  // closes after the deltas, without the finish chunk and "[DONE]"
    // Deltas go out no faster than this many bytes of content a second; zero: at once.
    size_t bytes_per_second = 0;
  };
  static Answer Text(std::string text, std::string finish = "stop") {
    return Answer{.deltas = {{{"role", "assistant"}, {"content", text}}}, .finish = finish};
  }
  // Several tool calls in one answer: (id, name, argument text) each, as sent.
  static Answer ToolCalls(const std::vector<std::array<std::string, 3>>& calls) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < calls.size(); ++i) {
      list.push_back({{"index", i},
                      {"id", calls[i][0]},
                      {"type", "function"},
                      {"function", {{"name", calls[i][1]}, {"arguments", calls[i][2]}}}});
    }
    return Answer{.deltas = {{{"role", "assistant"}, {"tool_calls", list}}},
                  .finish = "tool_calls"};
  }
  static Answer ToolCall(std::string id, std::string name, const nlohmann::json& arguments) {
    return ToolCallText(std::move(id), std::move(name), arguments.dump());
  }
  // A tool call whose arguments are this text as sent, whole JSON or not.
  static Answer ToolCallText(std::string id, std::string name, std::string arguments) {
    return ToolCalls({{std::move(id), std::move(name), std::move(arguments)}});
  }
  static Answer Status(int status, std::string message = "unavailable") {
    return Answer{.status = status, .error_message = std::move(message)};
  }
  // A 429 asking to wait with "Retry-After" (seconds or a date).
  static Answer RateLimited(std::string retry_after) {
    return Answer{.status = 429,
                  .error_message = "rate limit reached",
                  .retry_after = std::move(retry_after)};
  }
  static Answer Raw(std::string content_type, std::string body) {
    return Answer{.raw = std::make_pair(std::move(content_type), std::move(body))};
  }
  // An event-stream head, then nothing.
  static Answer Silent() { return Answer{.hang = true}; }
  static Answer NoHead() { return Answer{.no_head = true}; }
  static Answer Delayed(Answer answer, std::chrono::milliseconds delay) {
    answer.delay = delay;
    return answer;
  }
  // The deltas of answer, then only keep-alive comments.
  static Answer KeepAlive(Answer answer, std::chrono::milliseconds every) {
    answer.keep_alive = every;
    return answer;
  }
  // The text streamed, then the connection closed before the answer's end.
  static Answer Cut(std::string text) {
    Answer a = Text(std::move(text));
    a.cut = true;
    return a;
  }
  // The text streamed in deltas of piece bytes, at bytes_per_second (zero: as fast as the
  // client takes them), as a model that writes a long answer sends it.
  static Answer Streamed(const std::string& text, size_t piece, size_t bytes_per_second = 0) {
    Answer a{.bytes_per_second = bytes_per_second};
    for (size_t at = 0, end; at < text.size(); at = end) {
      end = std::min(at + piece, text.size());
      // Pieces end between characters, as a model's deltas do.
      while (end < text.size() && end > at + 1 &&
             (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
      a.deltas.push_back({{"role", "assistant"}, {"content", text.substr(at, end - at)}});
    }
    return a;
  }
  static Answer Hang(std::string text) {
    Answer a = Text(std::move(text));
    a.hang = true;
    return a;
  }

  using Reply = std::function<Answer(const nlohmann::json& request)>;

  explicit ChatServer(std::vector<Answer> answers)
      : answers_(std::move(answers)),
        server_([this](testsupport::LoopbackServer::Exchange& x) { Handle(x); }) {}
  // Called on the server's threads, outside the server's lock.
  explicit ChatServer(Reply reply)
      : reply_(std::move(reply)),
        server_([this](testsupport::LoopbackServer::Exchange& x) { Handle(x); }) {}

  std::string BaseURL() const { return server_.URL("/v1"); }
  std::vector<nlohmann::json> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // When the latest streamed answer had sent its end marker, if one has.
  std::optional<std::chrono::steady_clock::time_point> LastStreamEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_stream_end_;
  }

 private:
  void Handle(testsupport::LoopbackServer::Exchange& x) {
    const nlohmann::json request = nlohmann::json::parse(x.request().body, nullptr, false);
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      if (!reply_) {
        answer = answers_[std::min(next_, answers_.size() - 1)];
        ++next_;
      }
    }
    if (reply_) answer = reply_(request);
    if (answer.no_head) return x.AwaitHangUp();
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    auto whole = [&](int status, const std::string& type, const std::string& body) {
      x.Send("HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unavailable") +
             "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
             (answer.retry_after.empty() ? "" : "\r\nRetry-After: " + answer.retry_after) +
             "\r\nConnection: close\r\n\r\n" + body);
    };
    if (answer.status != 200) {
      nlohmann::json body = {
          {"error", {{"message", answer.error_message}, {"type", "server_error"}}}};
      return whole(answer.status, "application/json", body.dump());
    }
    if (answer.raw) return whole(200, answer.raw->first, answer.raw->second);
    x.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
        "no-cache\r\nConnection: close\r\n\r\n");
    auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish) {
      nlohmann::json c = {
          {"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"created", 1},
          {"model", "m"},
          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
      return "data: " + c.dump() + "\n\n";
    };
    const auto began = std::chrono::steady_clock::now();
    size_t streamed = 0;
    for (const nlohmann::json& delta : answer.deltas) {
      if (answer.bytes_per_second > 0) {
        std::this_thread::sleep_until(
            began + std::chrono::microseconds(streamed * 1000000 / answer.bytes_per_second));
        streamed += delta.value("content", std::string()).size();
      }
      if (!x.Send(chunk(delta, nullptr))) return;
    }
    if (answer.keep_alive.count() > 0) {
      while (x.Send(": keep\n\n")) std::this_thread::sleep_for(answer.keep_alive);
      return;
    }
    if (answer.cut) return;
    if (answer.hang) return x.AwaitHangUp();
    x.Send(chunk(nlohmann::json::object(), answer.finish));
    if (!x.Send("data: [DONE]\n\n")) return;
    std::lock_guard<std::mutex> lock(mu_);
    last_stream_end_ = std::chrono::steady_clock::now();
  }

  std::vector<Answer> answers_;
  const Reply reply_;
  std::mutex mu_;
  std::vector<nlohmann::json> requests_;
  size_t next_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_stream_end_;
  testsupport::LoopbackServer server_;  // last: stopped before what its handler touches
};

}  // namespace pluvo::agentpi::agentpitest
