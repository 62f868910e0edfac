// ChatServer: a loopback chat-completions server for tests of the real pi. Each request takes
// the next scripted answer (the last one repeats): a streamed text, a streamed tool call, a
// text cut by the output limit, an HTTP error status with its message, a 200 whose body is
// given raw (a page, broken event data, nothing), or a model that falls silent before its
// head, after it or in mid-stream. The server records every request body.
//
//   agentpitest::ChatServer server({agentpitest::ChatServer::Text("Hello")});
//   WriteModels(agent_dir, server.BaseURL());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // A 200 with this content type and body, sent whole instead of a stream.
    std::optional<std::pair<std::string, std::string>> raw;
    bool no_head = false;  // reads the request and sends nothing until the client goes away
    std::chrono::milliseconds delay{0};  // before the head
  };
  static Answer Text(std::string text, std::string finish = "stop") {
    return Answer{.deltas = {{{"role", "assistant"}, {"content", text}}}, .finish = finish};
  }
  static Answer ToolCall(std::string id, std::string name, nlohmann::json arguments) {
    nlohmann::json call = {{"index", 0},
                           {"id", id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    return Answer{.deltas = {{{"role", "assistant"}, {"tool_calls", {call}}}},
                  .finish = "tool_calls"};
  }
  static Answer Status(int status, std::string message = "unavailable") {
    return Answer{.status = status, .error_message = std::move(message)};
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
  static Answer Hang(std::string text) {
    Answer a = Text(std::move(text));
    a.hang = true;
    return a;
  }

  explicit ChatServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ChatServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<nlohmann::json> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_back([this, client] { Handle(client); });
    }
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Handle(int fd) {
    std::string in;
    char buf[65536];
    size_t header_end = std::string::npos;
    size_t length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = in.substr(0, header_end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = lower.find("content-length:");
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        }
      }
      if (header_end != std::string::npos && in.size() >= header_end + 4 + length) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(nlohmann::json::parse(in.substr(header_end + 4, length), nullptr, false));
      answer = answers_[std::min(next_, answers_.size() - 1)];
      ++next_;
    }
    auto wait_for_hang_up = [&] {
      while (!stopping_ && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    };
    if (answer.no_head) return wait_for_hang_up();
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    auto whole = [&](int status, const std::string& type, const std::string& body) {
      WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unavailable") +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      ::close(fd);
    };
    if (answer.status != 200) {
      nlohmann::json body = {
          {"error", {{"message", answer.error_message}, {"type", "server_error"}}}};
      return whole(answer.status, "application/json", body.dump());
    }
    if (answer.raw) return whole(200, answer.raw->first, answer.raw->second);
    WriteAll(fd,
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
    for (const nlohmann::json& delta : answer.deltas) WriteAll(fd, chunk(delta, nullptr));
    if (answer.hang) return wait_for_hang_up();
    WriteAll(fd, chunk(nlohmann::json::object(), answer.finish));
    WriteAll(fd, "data: [DONE]\n\n");
    ::close(fd);
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<nlohmann::json> requests_;
  size_t next_ = 0;
};

}  // namespace pluvo::agentpi::agentpitest
