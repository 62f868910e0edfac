// The route contract of the real executable: every route it registered, as its debug log
// lists them, asked with the requests a client gets wrong or the world makes odd (unknown,
// deleted and removed ids, missing or mistyped fields, broken bodies), must answer what
// happened: a 4xx, or a 503 with Retry-After for a dependency that is away, never another
// 5xx.
//
//   child.WaitForStderr("route table registered", 30s);
//   std::vector<Route> routes = RegisteredRoutes(child.Stderr());
//   for (const Probe& probe : ProbesOf(routes, ids)) {
//     RawAnswer answer = Ask(port, probe, headers);
//     if (!Kept(answer)) ADD_FAILURE() << Describe(probe, answer);
//   }
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "packages/httpserver/testing/raw_client.h"

namespace pluvo::cmd::testing {

struct Route {
  std::string method;
  std::string pattern;
};

// The count the "route table registered" line of a debug log gives; -1 before that line.
inline int RouteTableSize(const std::string& log) {
  static const std::regex line("route table registered\\s+routes=([0-9]+)");
  std::smatch match;
  return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
}

// The routes of the "route registered" lines of a debug log written to the error stream.
inline std::vector<Route> RegisteredRoutes(const std::string& log) {
  std::vector<Route> out;
  static const std::regex line("route registered\\s+method=(\\S+)\\s+path=(\\S+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  }
  return out;
}

// The ids a probe puts into a route's parameters.
struct ProbeIDs {
  // Project ids, each with the name of what it stands for ("unknown", "deleted", ...).
  std::vector<std::pair<std::string, std::string>> projects;
  // A project that exists, for the routes below it whose other parameters are unknown.
  std::string live_project;
};

struct Probe {
  std::string method;
  std::string pattern;
  std::string path;
  std::string body;  // empty: none
  std::string what;  // what the probe tries, for the failure's text
};

// The path of a pattern with its parameters filled: those named in given with their values,
// every other one with an id nothing has ("unknown-<name>-0000", a catch-all with
// "unknown/<name>.bin").
inline std::string PathOf(const std::string& pattern,
                          const std::map<std::string, std::string>& given) {
  std::string path;
  size_t start = 0;
  while (start < pattern.size()) {
    size_t slash = pattern.find('/', start + 1);
    if (slash == std::string::npos) slash = pattern.size();
    const std::string segment = pattern.substr(start, slash - start);
    const bool parameter = segment.rfind("/:", 0) == 0 || segment.rfind("/*", 0) == 0;
    auto named = parameter ? given.find(segment.substr(2)) : given.end();
    if (named != given.end()) {
      path += "/" + named->second;
    } else if (segment.rfind("/:", 0) == 0) {
      path += "/unknown-" + segment.substr(2) + "-0000";
    } else if (segment.rfind("/*", 0) == 0) {
      path += "/unknown/" + segment.substr(2) + ".bin";
    } else {
      path += segment;
    }
    start = slash;
  }
  return path;
}

// The requests of one route: its parameters unknown (and, below a project, the project
// unknown, deleted or removed, or live with the rest unknown), each without a body and, for
// the methods that take one, with an empty object, a list, a text and broken JSON. A route
// outside a project is also asked, without a body, with each of those project ids and an
// ill-formed one in its query.
inline std::vector<Probe> ProbesOf(const std::vector<Route>& routes, const ProbeIDs& ids) {
  std::vector<Probe> out;
  for (const Route& route : routes) {
    std::vector<std::pair<std::string, std::string>> project_choices = ids.projects;
    const bool has_project = route.pattern.find("/:projectId") != std::string::npos;
    // The live project itself is left as it is: only what lies below it goes unknown.
    const size_t parameters =
        static_cast<size_t>(std::count(route.pattern.begin(), route.pattern.end(), ':') +
                            std::count(route.pattern.begin(), route.pattern.end(), '*'));
    if (!ids.live_project.empty() && (parameters > 1 || route.method == "GET")) {
      project_choices.push_back({"live", ids.live_project});
    }
    if (!has_project) project_choices = {{"", ""}};
    for (const auto& [project_what, project_id] : project_choices) {
      const std::string path = PathOf(route.pattern, {{"projectId", project_id}});
      const std::string what = project_what.empty() ? "" : "project " + project_what;
      out.push_back({route.method, route.pattern, path, "", what});
      // A route outside a project may take one from its query: each project id that names no
      // live project, and one that is no project id at all.
      if (!has_project) {
        std::vector<std::pair<std::string, std::string>> queried = ids.projects;
        queried.push_back({"ill-formed", "..%2F..%2Fetc"});
        // The agent layer's account-wide scope, which is no project.
        queried.push_back({"global", "global"});
        for (const auto& [query_what, query_id] : queried) {
          out.push_back({route.method, route.pattern, path + "?projectId=" + query_id, "",
                         "query project " + query_what});
        }
      }
      if (route.method == "POST" || route.method == "PUT" || route.method == "PATCH") {
        for (const char* body : {"{}", "[1]", "\"text\"", "{\"a\":", "{\"name\":12,\"id\":[]}"}) {
          out.push_back({route.method, route.pattern, path, body, what});
        }
      }
    }
  }
  return out;
}

struct RawAnswer {
  int status = 0;     // 0: no answer
  std::string head;   // the status line and headers
  std::string start;  // the answer's first bytes, head included, for a failure's text
};

// Sends one request on a connection of its own and reads the answer's head (and a
// failure's body, or every answer's when whole), so that an event stream answers as a
// finite request does.
inline RawAnswer Ask(int port, const Probe& probe, const std::vector<std::string>& headers,
                     std::chrono::milliseconds patience, bool whole = false) {
  RawAnswer answer;
  httpserver::testing::RawClient client(port);
  if (!client.connected()) return answer;
  std::string request = probe.method + " " + probe.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  if (!probe.body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(probe.body.size()) +
        "\r\n";
  } else if (probe.method == "POST" || probe.method == "PUT" || probe.method == "PATCH") {
    request += "Content-Length: 0\r\n";
  }
  request += "Connection: close\r\n\r\n" + probe.body;
  client.Send(request);
  std::string got = client.ReadUntil("\r\n\r\n", patience);
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.rfind("HTTP/1.1 ", 0) != 0) return answer;
  answer.head = got.substr(0, end + 2);
  answer.status = std::atoi(got.c_str() + 9);
  // A refusal's body is read to its end (the connection closes after it), so that its
  // message is judged whole; a success may be a stream, whose head is enough.
  const bool stream = answer.head.find("text/event-stream") != std::string::npos;
  if ((whole && !stream) || answer.status >= 400) got += client.ReadAll(patience);
  answer.start = got.substr(0, 800);
  return answer;
}

// The answer's body as far as it was read (a stream's: nothing).
inline std::string BodyOf(const RawAnswer& answer) {
  const size_t end = answer.start.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.start.substr(end + 4);
}

inline bool SaysRetryAfter(const RawAnswer& answer) {
  return answer.head.find("\r\nRetry-After: ") != std::string::npos;
}

// A 4xx or a success, or a 503 that says when to try again and names what is away.
inline bool Kept(const RawAnswer& answer) {
  if (answer.status == 0) return false;
  if (answer.status < 500) return true;
  return answer.status == 503 && SaysRetryAfter(answer) &&
         answer.start.find("\"message\":\"internal error\"") == std::string::npos;
}

}  // namespace pluvo::cmd::testing
