// A loopback HTTP server for the provider's tests, standing in for a user's
// OpenAI-compatible endpoint: every request gets the next scripted raw answer (the last one
// repeats) and is recorded with its request line, headers and body. An answer may hold its
// connection open after its bytes until the client goes away.
//
//   compatibletexttest::Endpoint endpoint({compatibletexttest::SSE(body)});
//   Config config{.base_url = endpoint.BaseURL(), ...};
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::service::providerconnection::compatibletext::compatibletexttest {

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

struct Received {
  std::string request_line;
  std::string head;  // header lines as sent, lower-cased names not applied
  std::string body;

  // The first value of a header, by case-insensitive name.
  std::string Header(std::string_view name) const {
    for (const std::string& line : strings::Split(head, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && strings::EqualFoldASCII(line.substr(0, colon), name)) {
        return std::string(strings::TrimSpace(std::string_view(line).substr(colon + 1)));
      }
    }
    return "";
  }
};

class Endpoint {
 public:
  explicit Endpoint(std::vector<Answer> answers) : answers_(std::move(answers)) {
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
  ~Endpoint() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string BaseURL() const { return Origin() + "/v1"; }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      connections_.emplace_back([this, client] { Handle(client); });
    }
  }

  void Handle(int client) {
    std::string data;
    char buffer[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return Done(client);
      data.append(buffer, static_cast<size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    Received got;
    const size_t line_end = data.find("\r\n");
    got.request_line = data.substr(0, line_end);
    got.head = data.substr(line_end + 2, head_end - line_end - 2);
    const size_t length = std::strtoul(got.Header("Content-Length").c_str(), nullptr, 10);
    while (data.size() - head_end - 4 < length) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return Done(client);
      data.append(buffer, static_cast<size_t>(n));
    }
    got.body = data.substr(head_end + 4, length);
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answers_[std::min(received_.size(), answers_.size() - 1)];
      received_.push_back(std::move(got));
    }
    for (size_t sent = 0; sent < answer.raw.size();) {
      ssize_t n = ::send(client, answer.raw.data() + sent, answer.raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return Done(client);
      sent += static_cast<size_t>(n);
    }
    if (answer.hold) {
      // Until the client closes or the server stops.
      while (!stopping_) {
        pollfd p{.fd = client, .events = POLLIN};
        if (::poll(&p, 1, 50) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    Done(client);
  }

  void Done(int client) {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only
  std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace pluvo::service::providerconnection::compatibletext::compatibletexttest
