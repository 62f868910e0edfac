// LoopbackRoutes: a LoopbackServer that answers by route, standing in for a remote service
// whose every answer a test scripts: each request goes to the handler of the first route whose
// method and path pattern (a regular expression over the whole decoded path) match, with the
// pattern's groups, the decoded query, the headers and the body; the handler sets the status,
// content type, headers and body, or a stream of bytes sent as they come until it returns.
// Every answer closes its connection.
//
//   testsupport::LoopbackRoutes peer({
//       {"GET", "/tasks/(\\w+)",
//        [](const testsupport::RoutedRequest& req, testsupport::RoutedAnswer& res) {
//          res.Content("{\"id\":\"" + req.matches[1] + "\"}", "application/json");
//        }},
//   });
//   client.Get(peer.URL("/tasks/t1"));
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/loopback_server.h"
#include "packages/base/url.h"

namespace pluvo::testsupport {

// One request as a route sees it.
struct RoutedRequest {
  std::string method;
  std::string path;                  // decoded, without the query
  std::vector<std::string> matches;  // the route pattern's groups; [0] is the whole path
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
  std::string body;
  std::string head;  // the header lines as sent

  // The first value of a header by case-insensitive name; none when it was not sent.
  std::optional<std::string> FindHeader(std::string_view name) const {
    return LoopbackServer::FindHeaderIn(head, name);
  }
  std::string Header(std::string_view name) const { return FindHeader(name).value_or(""); }
  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// What a route answers: a whole body, or with stream set the bytes stream writes, which
// go out as they come until it returns (and the connection closes). With length set the
// head announces that many bytes.
struct RoutedAnswer {
  using Write = std::function<bool(std::string_view bytes)>;

  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void(const Write&)> stream;
  std::optional<size_t> length;

  void Content(std::string content, std::string content_type) {
    body = std::move(content);
    type = std::move(content_type);
  }
};

class LoopbackRoutes {
 public:
  using Handler = std::function<void(const RoutedRequest&, RoutedAnswer&)>;
  struct Route {
    std::string method;   // empty: any method
    std::string pattern;  // a regular expression over the whole path
    Handler handler;
  };

  explicit LoopbackRoutes(std::vector<Route> routes)
      : routes_(Compile(std::move(routes))),
        server_([this](LoopbackServer::Exchange& x) { Serve(x); }) {}

  int port() const { return server_.port(); }
  std::string Origin() const { return server_.Origin(); }
  std::string URL(std::string_view path) const { return server_.URL(path); }

 private:
  struct Compiled {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  static std::vector<Compiled> Compile(std::vector<Route> routes) {
    std::vector<Compiled> out;
    for (Route& r : routes) {
      out.push_back({std::move(r.method), std::regex(r.pattern), std::move(r.handler)});
    }
    return out;
  }

  void Serve(LoopbackServer::Exchange& x) {
    const LoopbackServer::Request& raw = x.request();
    RoutedRequest request{.body = raw.body, .head = raw.head};
    const std::vector<std::string> line = strings::Split(raw.request_line, " ");
    if (line.size() >= 2) {
      request.method = line[0];
      const std::string& target = line[1];
      const size_t question = target.find('?');
      request.path = PercentDecodeLenient(target.substr(0, question));
      if (question != std::string::npos) {
        request.params = ParseQuery(target.substr(question + 1), QuerySemicolon::kIsText);
      }
    }
    RoutedAnswer answer;
    answer.status = 404;
    for (const Compiled& route : routes_) {
      std::smatch match;
      if ((!route.method.empty() && route.method != request.method) ||
          !std::regex_match(request.path, match, route.pattern)) {
        continue;
      }
      for (const auto& group : match) request.matches.push_back(group.str());
      answer.status = 200;
      route.handler(request, answer);
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
    if (!answer.type.empty()) head += "Content-Type: " + answer.type + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // Answers that carry no body announce none.
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!answer.stream && !bodiless) {
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    } else if (answer.stream && answer.length) {
      head += "Content-Length: " + std::to_string(*answer.length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!answer.stream) {
      x.Send(bodiless ? head : head + answer.body);
      return;
    }
    if (x.Send(head)) answer.stream([&x](std::string_view bytes) { return x.Send(bytes); });
  }

  const std::vector<Compiled> routes_;
  LoopbackServer server_;  // last: stopped before the routes it calls
};

}  // namespace pluvo::testsupport
