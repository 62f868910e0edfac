// Every route of the real executable answers what happened, in the desktop and the web
// target: asked about things that do not exist, were deleted or removed, or with bodies a
// client got wrong, a route answers a 4xx naming the cause, or 503 with Retry-After for a
// dependency that is away, never another 5xx. The routes come from the server's own table
// (its debug log lists it), so a route is covered the day it is added.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/route_contract.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/cmd/pluvo-server/testing/tiny_png.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::route_contract {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Ask;
using pluvo::cmd::testing::BodyOf;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Kept;
using pluvo::cmd::testing::Probe;
using pluvo::cmd::testing::ProbeIDs;
using pluvo::cmd::testing::ProbesOf;
using pluvo::cmd::testing::RawAnswer;
using pluvo::cmd::testing::RegisteredRoutes;
using pluvo::cmd::testing::Route;

constexpr char kCookie[] = "s=contract-cookie-51c2";
// Another account's browser.
constexpr char kOtherCookie[] = "s=contract-cookie-other-7d";

// Routes a probe does not ask, each with why.
const std::map<std::string, std::string>& Unasked() {
  static const std::map<std::string, std::string> unasked = {
      // Stops the process the test asks.
      {"POST /api/v1/system/shutdown", "ends the server under test"},
  };
  return unasked;
}

// Answers of 5xx that are what the route promises, with why. A refusal that stands (it
// never passes while the server runs as it is) carries no Retry-After: a client obeying one
// would ask for ever.
struct Exception {
  std::string route;  // "METHOD pattern"; empty: any route
  int status;
  std::string message;  // a text the answer holds
  std::string why;
  bool stands = false;
};
const std::vector<Exception>& Exceptions() {
  static const std::vector<Exception> exceptions = {
      {"", 503, "素材库当前为只读", "the asset library is read-only by its design", true},
      {"", 503, "文档当前为只读", "derived documents and section reconcile are read-only", true},
      {"", 503, "旧文档操作运行时已停用，文档当前为只读", "the document operations are retired",
       true},
      {"", 503, "文档历史暂不可用", "the document store of this edition keeps no history", true},
      {"", 503, "文档只读期间暂不支持项目归档导入导出",
       "project import and export are closed in this edition", true},
      // The online business service of these routes is away in the test (its address answers
      // nothing), and their design answers that 502.
      {"GET /api/v1/announcements", 502, "公告暂时无法加载", "its service is away"},
      {"GET /api/v1/announcements/latest", 502, "公告暂时无法加载", "its service is away"},
      {"GET /api/v1/skill-marketplace/catalog", 502, "技能包操作暂未完成", "its service is away"},
      {"POST /api/v1/skill-marketplace/installations", 502, "技能包操作暂未完成",
       "its service is away"},
      {"POST /api/v1/account/login", 502, "Quorvel 账号服务暂不可用", "its service is away"},
      // The web target's stand-in of the business service speaks only its sign-in; the
      // account routes answer its refusals 502, as their design gives for that service.
      {"DELETE /api/v1/account/session", 502, "Quorvel 账号服务暂不可用", "the stand-in"},
      {"GET /api/v1/account/benefit-sources", 502, "Quorvel 账号服务暂不可用", "the stand-in"},
      {"GET /api/v1/account/commercial", 502, "Quorvel 账号服务暂不可用", "the stand-in"},
      {"GET /api/v1/account/usage", 502, "Quorvel 账号服务暂不可用", "the stand-in"},
      {"GET /api/v1/account/usage/tasks", 502, "Quorvel 账号服务暂不可用", "the stand-in"},
  };
  return exceptions;
}

bool Excepted(const Probe& probe, const RawAnswer& answer) {
  for (const Exception& e : Exceptions()) {
    if (!e.route.empty() && e.route != probe.method + " " + probe.pattern) continue;
    if (answer.status == e.status && answer.start.find(e.message) != std::string::npos) {
      return !e.stands || !pluvo::cmd::testing::SaysRetryAfter(answer);
    }
  }
  return false;
}

// What a route below a project answers, on purpose, for a project that never was or is gone
// for good. On the web target the account check answers 404 before any route; on the
// desktop the read-only guard refuses every write with 403 and the lookup's text, and the
// reads answer as their own design gives (the rest of them: anything but a 5xx).
struct MissingProjectAnswer {
  int status = 0;
  std::string text;  // a text the answer holds
};
std::optional<MissingProjectAnswer> MissingProjectAnswerOf(const Probe& probe, bool web) {
  if (web) return MissingProjectAnswer{404, ""};
  if (probe.method != "GET") return MissingProjectAnswer{403, "\"message\":\"record not found\""};
  static const std::map<std::string, MissingProjectAnswer> reads = {
      // An unregistered project has the empty brief.
      {"/api/v1/projects/:projectId/brief", {200, "\"medium\":\"\""}},
      // Outside the web target an id that names no project has no sections.
      {"/api/v1/projects/:projectId/workspace/sections", {200, "\"sections\":[]"}},
      {"/api/v1/projects/:projectId/metadata", {404, "\"message\":\"project not found\""}},
      {"/api/v1/projects/:projectId/export", {503, "文档只读期间暂不支持项目归档导入导出"}},
  };
  auto found = reads.find(probe.pattern);
  if (found == reads.end()) return std::nullopt;
  return found->second;
}

std::string Describe(const Probe& probe, const RawAnswer& answer) {
  std::string line = probe.method + " " + probe.path;
  if (!probe.what.empty()) line += " (" + probe.what + ")";
  if (!probe.body.empty()) line += " body " + probe.body;
  line += " -> ";
  if (answer.status == 0) return line + "no answer";
  std::string start = answer.start;
  const size_t body = start.find("\r\n\r\n");
  std::string shown = start.substr(0, start.find("\r\n"));
  if (body != std::string::npos) shown += " " + start.substr(body + 4, 300);
  return line + shown;
}

// One probe's answer judged: "" when it keeps the contract, else the failure's text.
std::string Judged(int port, const Probe& probe, const std::vector<std::string>& headers,
                   bool web) {
  // Below a project that never was or is gone for good, a route answers what its design
  // gives for that, where it gives something.
  const bool gone = (probe.what == "project unknown" || probe.what == "project removed") &&
                    probe.pattern.rfind("/api/v1/projects/:projectId", 0) == 0;
  const std::optional<MissingProjectAnswer> want =
      gone ? MissingProjectAnswerOf(probe, web) : std::nullopt;
  // A head that takes longer than this is a request the route never answers.
  const RawAnswer answer = Ask(port, probe, headers, 60s, want.has_value());
  if (want) {
    if (answer.status == want->status && answer.start.find(want->text) != std::string::npos) {
      return "";
    }
    return Describe(probe, answer) + " (want " + std::to_string(want->status) + " with " +
           want->text + ")";
  }
  // An id in a body that names nothing of the caller's is refused, never taken.
  const bool names_in_body = probe.what.find(" in the body") != std::string::npos;
  if (names_in_body && answer.status / 100 == 2) {
    return Describe(probe, answer) + " (took an id that names nothing of the caller's)";
  }
  if (Kept(answer) || Excepted(probe, answer)) return "";
  return Describe(probe, answer);
}

// Asks every probe, a few routes at a time, and gives the failures' texts. The probes of one
// route go one after another: a route that does its work one request at a time (a sign-out
// of the Pi account) would otherwise keep the last of them waiting for all the others.
std::vector<std::string> Walk(int port, const std::vector<Probe>& probes,
                              const std::vector<std::string>& headers, bool web) {
  std::vector<std::pair<size_t, size_t>> routes;  // [first, end) of each route's probes
  for (size_t at = 0; at < probes.size(); ++at) {
    if (at == 0 || probes[at].method != probes[at - 1].method ||
        probes[at].pattern != probes[at - 1].pattern) {
      routes.push_back({at, at});
    }
    routes.back().second = at + 1;
  }
  std::vector<std::string> failures;
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 6; ++i) {
    askers.emplace_back([&] {
      for (size_t route = next.fetch_add(1); route < routes.size(); route = next.fetch_add(1)) {
        for (size_t at = routes[route].first; at < routes[route].second; ++at) {
          std::string failure = Judged(port, probes[at], headers, web);
          if (failure.empty()) continue;
          std::lock_guard lock(mu);
          failures.push_back(std::move(failure));
        }
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  std::sort(failures.begin(), failures.end());
  return failures;
}

std::vector<Route> Askable(const std::vector<Route>& routes) {
  std::vector<Route> out;
  for (const Route& route : routes) {
    if (Unasked().count(route.method + " " + route.pattern) == 0) out.push_back(route);
  }
  return out;
}

// The error records of a log written to the error stream, each with the lines below it.
std::string ErrorRecords(const std::string& log) {
  std::string out;
  size_t at = 0;
  while ((at = log.find("  ERROR  ", at)) != std::string::npos) {
    const size_t start = log.rfind('\n', at) + 1;
    size_t end = start;
    for (int lines = 0; lines < 4 && end != std::string::npos; ++lines) {
      end = log.find('\n', end + 1);
    }
    out += log.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A project created over the API, deleted to the trash when asked, then removed for good.
std::string NewProject(int port, const std::string& name, const std::vector<std::string>& headers,
                       bool trash, bool remove) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers sent;
  for (const std::string& header : headers) {
    sent.emplace(header.substr(0, header.find(':')), header.substr(header.find(':') + 2));
  }
  httplib::Result created =
      client.Post("/api/v1/projects", sent, json{{"name", name}}.dump(), "application/json");
  if (!created || created->status != 200) {
    ADD_FAILURE() << "create " << name << ": " << (created ? created->body : "no answer");
    return "";
  }
  const std::string id = json::parse(created->body)["data"].value("id", "");
  if (trash) {
    httplib::Result trashed = client.Delete("/api/v1/projects/" + id, sent);
    EXPECT_TRUE(trashed && trashed->status == 200) << (trashed ? trashed->body : "no answer");
  }
  if (remove) {
    httplib::Result removed = client.Delete("/api/v1/projects/" + id + "/permanent", sent);
    EXPECT_TRUE(removed && removed->status == 200) << (removed ? removed->body : "no answer");
  }
  return id;
}

ProbeIDs ProjectIDs(int port, const std::vector<std::string>& headers) {
  ProbeIDs ids;
  ids.projects = {{"unknown", "project-00000000deadbeef"},
                  {"deleted", NewProject(port, "删除的", headers, true, false)},
                  {"removed", NewProject(port, "移除的", headers, true, true)}};
  ids.live_project = NewProject(port, "在用的", headers, false, false);
  return ids;
}

bool Healthy(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result res = client.Get("/api/v1/health");
  return res && res->status == 200;
}

// The route table the child's debug log lists, once it listed it whole.
std::vector<Route> TableOf(Child& child) {
  std::optional<std::string> log = child.WaitForStderr("route table registered", 60s);
  if (!log) {
    ADD_FAILURE() << "the debug log lists no route table:\n" << child.Stderr();
    return {};
  }
  // The count's line may still be on its way.
  std::string text;
  for (int tries = 0; tries < 600 && pluvo::cmd::testing::RouteTableSize(text) < 0; ++tries) {
    text = child.Stderr();
    if (pluvo::cmd::testing::RouteTableSize(text) < 0) std::this_thread::sleep_for(100ms);
  }
  std::vector<Route> routes = RegisteredRoutes(text);
  EXPECT_EQ(static_cast<int>(routes.size()), pluvo::cmd::testing::RouteTableSize(text));
  EXPECT_GT(routes.size(), 100u);
  return routes;
}

// What a body names, live and not: each kind of id with the values a probe puts in its place,
// each with what it stands for.
using NamedIDs = std::vector<std::pair<std::string, std::string>>;
struct BodyIDs {
  std::string project;                    // live, the routes' own
  std::string document;                   // of project, at version 1
  std::string folder;                     // of project
  std::string session;                    // project's agent session
  std::map<std::string, NamedIDs> named;  // by kind: "project", "folder", "session", ...
};

// Makes what the body probes name: a live project with a document, a folder and its agent
// session; another project with a folder and a session of its own; a folder deleted again.
BodyIDs MakeBodyIDs(int port, const std::vector<std::string>& headers, const ProbeIDs& projects) {
  BodyIDs ids;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers sent;
  for (const std::string& header : headers) {
    sent.emplace(header.substr(0, header.find(':')), header.substr(header.find(':') + 2));
  }
  auto post = [&](const std::string& path, const json& body) {
    httplib::Result res = client.Post(path, sent, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200)
        << path << ": " << (res ? std::to_string(res->status) + " " + res->body : "no answer");
    return res && res->status == 200 ? json::parse(res->body)["data"] : json::object();
  };
  auto folder_of = [&](const std::string& project, const std::string& name) {
    const json made = post("/api/v1/projects/" + project + "/workspace/folders", {{"name", name}});
    return made.contains("folder") ? made["folder"].value("id", "") : made.value("id", "");
  };
  ids.project = NewProject(port, "正文的", headers, false, false);
  const std::string other = NewProject(port, "另一个", headers, false, false);
  const std::string base = "/api/v1/projects/" + ids.project;
  ids.document =
      post(base + "/workspace/documents",
           {{"title", "开场"}, {"content", "# 开场\n"}, {"category", "storyboard"}})["document"]
          .value("id", "");
  ids.folder = folder_of(ids.project, "镜头");
  const std::string gone_folder = folder_of(ids.project, "删掉的");
  httplib::Result removed = client.Delete(base + "/workspace/folders/" + gone_folder, sent);
  EXPECT_TRUE(removed && removed->status == 200) << (removed ? removed->body : "no answer");
  ids.session = post(base + "/agent/sessions", json::object()).value("sessionId", "");
  const std::string other_session =
      post("/api/v1/projects/" + other + "/agent/sessions", json::object()).value("sessionId", "");
  // The path probes restore the trashed project they name, at a time of the walk's own: the
  // body probes name one of their own that stays in the trash.
  NamedIDs project_ids = projects.projects;
  for (auto& [what, id] : project_ids) {
    if (what == "deleted") id = NewProject(port, "正文删除的", headers, true, false);
  }
  ids.named["project"] = project_ids;
  ids.named["folder"] = {{"unknown", "unknown-folder-0000"},
                         {"deleted", gone_folder},
                         {"another project's", folder_of(other, "别处的")}};
  ids.named["session"] = {{"unknown", "session-00000000deadbeef"},
                          {"another project's", other_session}};
  for (const char* kind : {"asset", "pack", "snapshot", "category"}) {
    ids.named[kind] = {{"unknown", std::string("unknown-") + kind + "-0000"}};
  }
  return ids;
}

// Requests whose body names an id (a folder, a parent, a session to go on from, an asset,
// a pack, a project, a snapshot), each asked with every value of that id's kind: unknown,
// deleted, another project's. The rest of each body is what the route takes, so that the
// id is looked up.
std::vector<Probe> BodyIDProbes(const BodyIDs& ids) {
  struct Template {
    std::string method, path, kind;
    std::function<json(const std::string&)> body;
  };
  const std::string base = "/api/v1/projects/" + ids.project;
  const std::string session = base + "/agent/sessions/" + ids.session;
  int operation = 0;
  const std::vector<Template> templates = {
      {"POST", base + "/workspace/documents", "folder",
       [](const std::string& id) {
         return json{{"category", "reference"}, {"folderId", id}};
       }},
      {"PATCH", base + "/workspace/documents/" + ids.document, "folder",
       [](const std::string& id) {
         return json{{"expectedVersion", 1}, {"folderId", id}};
       }},
      {"POST", base + "/workspace/folders", "folder",
       [](const std::string& id) {
         return json{{"name", "新的"}, {"parentId", id}};
       }},
      {"PATCH", base + "/workspace/folders/" + ids.folder, "folder",
       [](const std::string& id) {
         return json{{"parentId", id}};
       }},
      {"POST", base + "/agent/sessions", "session",
       [](const std::string& id) {
         return json{{"continueFromSessionId", id}};
       }},
      {"POST", "/api/v1/agent/sessions", "session",
       [](const std::string& id) {
         return json{{"continueFromSessionId", id}};
       }},
      {"POST", session + "/attachments/from-assets", "asset",
       [](const std::string& id) {
         return json{{"assetIds", {id}}};
       }},
      {"POST", "/api/v1/asset-catalog/use", "project",
       [](const std::string& id) {
         return json{{"projectId", id}, {"assetIds", {"asset-1"}}};
       }},
      {"POST", "/api/v1/asset-catalog/use", "asset",
       [&ids](const std::string& id) {
         return json{{"projectId", ids.project}, {"assetIds", {id}}};
       }},
      {"POST", "/api/v1/asset-catalog/folders", "folder",
       [&operation](const std::string& id) {
         return json{{"operationId", "op-probe-" + std::to_string(++operation)},
                     {"name", "新的"},
                     {"parentId", id}};
       }},
      {"POST", "/api/v1/prompt-categories", "pack",
       [](const std::string& id) {
         return json{{"label", "Probe"}, {"packId", id}};
       }},
      {"PUT", base + "/prompt-packs", "pack",
       [](const std::string& id) {
         return json{{"mode", "custom"}, {"enabledPackIds", {id}}};
       }},
      {"POST", "/api/v1/skills", "pack",
       [](const std::string& id) {
         return json{{"name", "probe"},
                     {"content", "---\nname: probe\ndescription: d\n---\nbody"},
                     {"packId", id}};
       }},
      {"POST", base + "/generation/selected-assets", "asset",
       [](const std::string& id) {
         return json{{"resourceType", "character"}, {"mediaAssetId", id}};
       }},
      {"POST", base + "/generation-list-assets", "asset",
       [](const std::string& id) {
         return json{{"scopeId", "s"},
                     {"documentId", "d"},
                     {"sectionId", "s1"},
                     {"kind", "image"},
                     {"assetIds", {id}}};
       }},
      {"POST", "/api/v1/generation/sessions", "project",
       [](const std::string& id) {
         return json{{"kind", "image"}, {"title", "t"}, {"scopeId", "project-" + id}};
       }},
      {"POST", "/api/v1/generation/batches", "project",
       [](const std::string& id) {
         return json{{"projectId", id}};
       }},
      {"POST", "/api/v1/workflow-documents", "project",
       [](const std::string& id) {
         return json{{"projectId", id}};
       }},
      {"POST", "/api/v1/flow-snapshots", "project",
       [](const std::string& id) {
         return json{{"projectId", id}, {"packId", "p"}, {"flowSlug", "s"}};
       }},
      {"POST", "/api/v1/flow-runs", "snapshot",
       [&ids](const std::string& id) {
         return json{
             {"snapshotId", id}, {"projectId", ids.project}, {"packId", "p"}, {"flowSlug", "s"}};
       }},
      {"POST", "/api/v1/flow-runs", "project",
       [](const std::string& id) {
         return json{
             {"snapshotId", "snapshot-1"}, {"projectId", id}, {"packId", "p"}, {"flowSlug", "s"}};
       }},
  };
  std::vector<Probe> out;
  for (const Template& t : templates) {
    for (const auto& [what, id] : ids.named.at(t.kind)) {
      // The route's pattern is the path with the ids made parameters again, for the table of
      // exceptions; a probe of the body names it by its path.
      out.push_back(
          {t.method, t.path, t.path, t.body(id).dump(), what + " " + t.kind + " in the body"});
    }
  }
  return out;
}

// Walks every route of the child's table with headers on each request (a browser's cookie)
// and expects every answer to keep the contract; the child lives and stays healthy.
void ExpectEveryRouteKeepsTheContract(Child& child, int port,
                                      const std::vector<std::string>& headers, bool web) {
  const std::vector<Route> routes = TableOf(child);
  const ProbeIDs ids = ProjectIDs(port, headers);
  std::vector<Probe> probes = ProbesOf(Askable(routes), ids);
  const std::vector<Probe> body_ids = BodyIDProbes(MakeBodyIDs(port, headers, ids));
  probes.insert(probes.end(), body_ids.begin(), body_ids.end());
  const std::vector<std::string> failures = Walk(port, probes, headers, web);
  EXPECT_TRUE(failures.empty()) << failures.size() << " answers broke the contract:\n"
                                << Joined(failures) << "the server's error records:\n"
                                << ErrorRecords(child.Stderr());
  EXPECT_TRUE(child.Alive()) << child.Stderr();
  EXPECT_TRUE(Healthy(port));
}

class RouteContractTest : public pluvo::cmd::testing::ServeTest {};

TEST_F(RouteContractTest, EveryRouteOfTheDesktopTargetAnswersWhatHappened) {
  Child child({"--workspace", Workspace()}, Env({"QUORVEL_LOG_LEVEL=debug"}));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  ExpectEveryRouteKeepsTheContract(child, port, {}, /*web=*/false);
}

// One step of a race: a request that must succeed while the readers run.
struct Step {
  std::string method;
  std::string path;
  std::string body = "";  // JSON; empty: none
};

// Readers ask every read, eight at a time, while the steps run one after another: no read
// answers a 5xx, and each answers a status that a read before the steps, between two of
// them or after them answers. Gives the failures' texts.
std::vector<std::string> ReadsDuring(int port, const std::vector<Probe>& reads,
                                     const std::vector<Step>& steps, size_t* asked,
                                     const std::vector<std::string>& headers = {}) {
  std::vector<std::set<int>> allowed(reads.size());
  auto record = [&] {
    for (size_t i = 0; i < reads.size(); ++i) {
      allowed[i].insert(Ask(port, reads[i], headers, 30s).status);
    }
  };
  record();
  std::atomic<bool> running{true};
  std::mutex mu;
  std::vector<std::pair<size_t, RawAnswer>> seen;
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      // Each reader starts at its own place and goes round until the steps are done.
      for (size_t at = static_cast<size_t>(r) * 7; running.load(); ++at) {
        const size_t i = at % reads.size();
        RawAnswer answer = Ask(port, reads[i], headers, 30s);
        std::lock_guard lock(mu);
        seen.emplace_back(i, std::move(answer));
      }
    });
  }
  std::vector<std::string> failures;
  // The readers are under way before the first step.
  if (!pluvo::testsupport::Eventually(
          [&] {
            std::lock_guard lock(mu);
            return seen.size() >= 16;
          },
          60s)) {
    failures.push_back("the readers never got under way");
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  for (const Step& step : steps) {
    httplib::Request request;
    request.method = step.method;
    request.path = step.path;
    for (const std::string& header : headers) {
      request.headers.emplace(header.substr(0, header.find(':')),
                              header.substr(header.find(':') + 2));
    }
    if (!step.body.empty()) {
      request.body = step.body;
      request.headers.emplace("Content-Type", "application/json");
    }
    httplib::Result done = client.send(request);
    if (!done || done->status / 100 != 2) {
      failures.push_back(step.method + " " + step.path + " -> " +
                         (done ? std::to_string(done->status) + " " + done->body : "no answer"));
    }
    record();
  }
  running = false;
  for (std::thread& reader : readers) reader.join();

  for (const auto& [i, answer] : seen) {
    if (answer.status >= 500 && !Excepted(reads[i], answer)) {
      failures.push_back(Describe(reads[i], answer));
    } else if (allowed[i].count(answer.status) == 0) {
      std::string statuses;
      for (int status : allowed[i]) statuses += " " + std::to_string(status);
      failures.push_back(Describe(reads[i], answer) + " (before, between and after:" + statuses +
                         ")");
    }
  }
  std::sort(failures.begin(), failures.end());
  failures.erase(std::unique(failures.begin(), failures.end()), failures.end());
  *asked = seen.size();
  return failures;
}

// The reads of the table whose pattern starts with one of the prefixes, their parameters
// filled with the ids given (any other with an id nothing has).
std::vector<Probe> ReadsOf(const std::vector<Route>& routes,
                           const std::vector<std::string>& prefixes,
                           const std::map<std::string, std::string>& ids) {
  std::vector<Probe> reads;
  for (const Route& route : routes) {
    if (route.method != "GET") continue;
    const bool wanted = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
      return route.pattern.rfind(p, 0) == 0;
    });
    if (!wanted) continue;
    reads.push_back(
        {route.method, route.pattern, pluvo::cmd::testing::PathOf(route.pattern, ids), "", "read"});
  }
  return reads;
}

// Readers of every route that reads a project, a document or an agent session while that
// thing is deleted (a project to the trash and then for good): no read answers a 5xx, and each
// answers what a read before, between or after the steps answers. (The desktop's asset library
// deletes nothing: the web target's race deletes its assets.)
TEST_F(RouteContractTest, ReadsThatMeetADeleteAnswerAsABeforeOrAfterRead) {
  Child child({"--workspace", Workspace()}, Env({"QUORVEL_LOG_LEVEL=debug"}));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  const std::vector<Route> routes = TableOf(child);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto created = [&](const std::string& path, const std::string& body) {
    httplib::Result res = client.Post(path, body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    return res && res->status == 200 ? json::parse(res->body)["data"] : json();
  };
  const std::string project = created("/api/v1/projects", R"({"name":"读者"})").value("id", "");
  ASSERT_FALSE(project.empty());
  const std::string base = "/api/v1/projects/" + project;
  auto new_document = [&] {
    return created(base + "/workspace/documents", json{{"title", "开场"},
                                                       {"content", "# 开场\n\n夜市。\n"},
                                                       {"category", "storyboard"}}
                                                      .dump())["document"]
        .value("id", "");
  };
  const std::string session = created(base + "/agent/sessions", "{}").value("sessionId", "");
  const std::string global_session = created("/api/v1/agent/sessions", "{}").value("sessionId", "");
  const std::string document = new_document();
  ASSERT_FALSE(document.empty() || session.empty() || global_session.empty());

  struct Race {
    std::string what;
    std::vector<std::string> prefixes;
    std::map<std::string, std::string> ids;
    std::vector<Step> steps;
  };
  const std::vector<Race> races = {
      {"a document deleted",
       {base + "/workspace"},
       {{"projectId", project}, {"documentId", document}},
       {{"DELETE", base + "/workspace/documents/" + document + "?expectedVersion=1"}}},
      {"an agent session deleted",
       {"/api/v1/agent/sessions"},
       {{"sessionId", global_session}},
       {{"DELETE", "/api/v1/agent/sessions/" + global_session}}},
      // Last: the project, with a document and session of its own, to the trash and for good.
      {"the project deleted",
       {"/api/v1/projects/:projectId"},
       {{"projectId", project}, {"documentId", new_document()}, {"sessionId", session}},
       {{"DELETE", base}, {"DELETE", base + "/permanent"}}},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    // The prefixes name the table's patterns; the ids fill them.
    std::vector<std::string> patterns;
    for (std::string prefix : race.prefixes) {
      if (prefix.rfind(base, 0) == 0)
        prefix = "/api/v1/projects/:projectId" + prefix.substr(base.size());
      patterns.push_back(prefix);
    }
    const std::vector<Probe> reads = ReadsOf(routes, patterns, race.ids);
    ASSERT_GT(reads.size(), 2u);
    size_t asked = 0;
    const std::vector<std::string> failures = ReadsDuring(port, reads, race.steps, &asked);
    EXPECT_TRUE(failures.empty()) << asked << " reads of " << reads.size() << " routes, "
                                  << failures.size() << " answers no read before or after gives:\n"
                                  << Joined(failures) << "the server's error records:\n"
                                  << ErrorRecords(child.Stderr());
  }
  EXPECT_TRUE(child.Alive());
}

// The answers to two probes whose answers are compared, each read whole. A refusal that
// passes (the database busy under load) is asked again: only what the routes answer once they
// can is compared.
std::pair<RawAnswer, RawAnswer> AskedBoth(int port, const Probe& first, const Probe& second,
                                          const std::vector<std::string>& headers) {
  RawAnswer a, b;
  for (int tries = 0; tries < 20; ++tries) {
    a = Ask(port, first, headers, 60s, true);
    b = Ask(port, second, headers, 60s, true);
    const bool passing = (a.status == 503 && pluvo::cmd::testing::SaysRetryAfter(a)) ||
                         (b.status == 503 && pluvo::cmd::testing::SaysRetryAfter(b));
    if (!passing) break;
    std::this_thread::sleep_for(250ms);
  }
  return {a, b};
}

class WebRouteContractTest : public pluvo::cmd::testing::WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    pluvo::commercialruntime::account::testing::ServeBrowserSessions(
        business_, {{kCookie, "user-contract"}, {kOtherCookie, "user-other"}});
    StartStandIns("pluvo-route-contract");
  }
  // The web target on the test database, its route table in the debug log.
  std::vector<std::string> DebugEnv() const {
    return WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url(),
                   "QUORVEL_LOG_LEVEL=debug"});
  }
  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
};

TEST_F(WebRouteContractTest, EveryRouteOfTheWebTargetAnswersWhatHappened) {
  Child child({"--workspace", Workspace()}, DebugEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  ExpectEveryRouteKeepsTheContract(child, port, {std::string("Cookie: ") + kCookie},
                                   /*web=*/true);
}

// Every route that names a project, in its path or its query, answers another account's
// project byte for byte as it answers one that does not exist: no account learns which ids
// another account has, nor anything of them.
TEST_F(WebRouteContractTest, AnotherAccountsProjectAnswersAsOneThatIsNotThere) {
  Child child({"--workspace", Workspace()}, DebugEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  const std::vector<Route> routes = Askable(TableOf(child));
  const std::vector<std::string> mine = {std::string("Cookie: ") + kCookie};
  const std::string theirs =
      NewProject(port, "别人的", {std::string("Cookie: ") + kOtherCookie}, false, false);
  ASSERT_FALSE(theirs.empty());
  const std::string unknown = "project-00000000deadbeef";
  std::vector<std::string> failures;
  size_t asked = 0;
  for (const Route& route : routes) {
    const bool in_path = route.pattern.find("/:projectId") != std::string::npos;
    // The unknown and the other account's project, as the route takes one.
    const ProbeIDs as_unknown{.projects = {{"unknown", unknown}}};
    const ProbeIDs as_theirs{.projects = {{"unknown", theirs}}};
    const std::vector<Probe> unknown_probes = ProbesOf({route}, as_unknown);
    const std::vector<Probe> their_probes = ProbesOf({route}, as_theirs);
    ASSERT_EQ(unknown_probes.size(), their_probes.size());
    for (size_t i = 0; i < unknown_probes.size(); ++i) {
      const Probe& probe = their_probes[i];
      // A route outside a project is asked with the project in its query only.
      if (!in_path && probe.path.find("?projectId=" + theirs) == std::string::npos) continue;
      if (!probe.body.empty() && probe.body != "{}") continue;
      const auto [want, got] = AskedBoth(port, unknown_probes[i], probe, mine);
      ++asked;
      if (got.status == want.status && BodyOf(got) == BodyOf(want)) continue;
      failures.push_back(Describe(probe, got) + " (an unknown project: " +
                         std::to_string(want.status) + " " + BodyOf(want).substr(0, 200) + ")");
    }
  }
  EXPECT_GT(asked, 200u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " answers tell another account's project "
                                << "from one that is not there:\n"
                                << Joined(failures);
}

// Every route that names an agent session, a document, a generation session or a library
// asset answers another account's one byte for byte as one that does not exist (the id
// itself, where an answer names it, aside); below a project, the project is the caller's own.
TEST_F(WebRouteContractTest, AnotherAccountsIdsAnswerAsOnesThatAreNotThere) {
  Child child({"--workspace", Workspace()}, DebugEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  const std::vector<Route> routes = Askable(TableOf(child));
  const std::vector<std::string> mine = {std::string("Cookie: ") + kCookie};
  const std::string my_project = NewProject(port, "我的", mine, false, false);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const httplib::Headers theirs = {{"Cookie", kOtherCookie}};
  const std::string project =
      NewProject(port, "别人的", {std::string("Cookie: ") + kOtherCookie}, false, false);
  ASSERT_FALSE(project.empty() || my_project.empty());
  auto created = [&](const std::string& path, const std::string& body) {
    httplib::Result res = client.Post(path, theirs, body, "application/json");
    EXPECT_TRUE(res && res->status == 200)
        << path << ": " << (res ? std::to_string(res->status) + " " + res->body : "no answer");
    return res && res->status == 200 ? json::parse(res->body)["data"] : json();
  };
  const std::string agent_session =
      created("/api/v1/projects/" + project + "/agent/sessions", "{}").value("sessionId", "");
  const std::string document =
      created("/api/v1/projects/" + project + "/workspace/documents",
              json{{"title", "别人的"}, {"content", "# 别人的\n"}, {"category", "storyboard"}}
                  .dump())["document"]
          .value("id", "");
  const std::string generation_session = "gs-other-7d";
  created("/api/v1/generation/sessions", json{{"sessionId", generation_session},
                                              {"scopeId", "project-" + project},
                                              {"kind", "image"},
                                              {"title", "别人的"}}
                                             .dump());
  httplib::Result uploaded =
      client.Post("/api/v1/asset-catalog/imports?projectId=" + project, theirs,
                  {{"operationId", "op-other-7d", "", ""},
                   {"file", pluvo::cmd::testing::TinyPNG(), "still.png", "image/png"}});
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no answer");
  const std::string asset = json::parse(uploaded->body)["data"].value("id", "");
  ASSERT_FALSE(agent_session.empty() || document.empty() || asset.empty());

  // Where a route names one of those, by its pattern's start and its parameter.
  struct Theirs {
    std::string prefix;
    std::string parameter;
    std::string id;
  };
  const std::vector<Theirs> table = {
      {"/api/v1/projects/:projectId/agent/sessions/:sessionId", "sessionId", agent_session},
      {"/api/v1/projects/:projectId/workspace/documents/:documentId", "documentId", document},
      {"/api/v1/projects/:projectId/workspace/episodes/:documentId", "documentId", document},
      {"/api/v1/projects/:projectId/media-assets/:assetId", "assetId", asset},
      {"/api/v1/projects/:projectId/assets/:assetId", "assetId", asset},
      {"/api/v1/generation/sessions/:sessionId", "sessionId", generation_session},
      {"/api/v1/asset-catalog/assets/:id", "id", asset},
      {"/api/v1/media-assets/:assetId", "assetId", asset},
  };
  // Each answer with the id it was asked about written as one word, so that an answer that
  // names the id compares as one that names the other.
  auto named = [](std::string body, const std::string& id) {
    for (size_t at = body.find(id); !id.empty() && at != std::string::npos;
         at = body.find(id, at)) {
      body.replace(at, id.size(), "{id}");
    }
    return body;
  };
  std::vector<std::string> failures;
  size_t asked = 0;
  for (const Route& route : routes) {
    for (const Theirs& t : table) {
      if (route.pattern.rfind(t.prefix, 0) != 0) continue;
      const std::string unknown_id = "unknown-" + t.parameter + "-0000";
      for (const std::string& body : {std::string(), std::string("{}")}) {
        if (!body.empty() && route.method == "GET") continue;
        const Probe unknown{route.method, route.pattern,
                            pluvo::cmd::testing::PathOf(route.pattern, {{"projectId", my_project},
                                                                        {t.parameter, unknown_id}}),
                            body, "unknown"};
        const Probe other{route.method, route.pattern,
                          pluvo::cmd::testing::PathOf(
                              route.pattern, {{"projectId", my_project}, {t.parameter, t.id}}),
                          body, "another account's"};
        const auto [want, got] = AskedBoth(port, unknown, other, mine);
        ++asked;
        if (got.status == want.status &&
            named(BodyOf(got), t.id) == named(BodyOf(want), unknown_id)) {
          continue;
        }
        failures.push_back(Describe(other, got) + " (an unknown one: " +
                           std::to_string(want.status) + " " + BodyOf(want).substr(0, 200) + ")");
      }
    }
  }
  EXPECT_GT(asked, 20u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " answers tell another account's id "
                                << "from one that is not there:\n"
                                << Joined(failures);
}

// Readers of every route that reads a library asset while it is deleted: no read answers a
// 5xx, and each answers what a read before or after the delete answers.
TEST_F(WebRouteContractTest, ReadsThatMeetAnAssetsDeleteAnswerAsABeforeOrAfterRead) {
  Child child({"--workspace", Workspace()}, DebugEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  const std::vector<Route> routes = TableOf(child);
  const std::vector<std::string> mine = {std::string("Cookie: ") + kCookie};
  const std::string project = NewProject(port, "素材的", mine, false, false);
  ASSERT_FALSE(project.empty());
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Result uploaded =
      client.Post("/api/v1/asset-catalog/imports?projectId=" + project, {{"Cookie", kCookie}},
                  {{"operationId", "op-race-1", "", ""},
                   {"file", pluvo::cmd::testing::TinyPNG(), "still.png", "image/png"}});
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no answer");
  const json record = json::parse(uploaded->body)["data"];
  const std::string asset = record.value("id", "");
  ASSERT_FALSE(asset.empty()) << uploaded->body;
  const std::vector<Probe> reads =
      ReadsOf(routes,
              {"/api/v1/asset-catalog/assets", "/api/v1/media-assets",
               "/api/v1/projects/:projectId/media-assets", "/api/v1/projects/:projectId/assets"},
              {{"projectId", project}, {"id", asset}, {"assetId", asset}});
  ASSERT_GT(reads.size(), 4u);
  size_t asked = 0;
  const std::vector<std::string> failures = ReadsDuring(
      port, reads,
      {{"DELETE", "/api/v1/asset-catalog/assets/" + asset,
        json{{"operationId", "op-race-2"}, {"expectedRevision", record.value("revision", 1)}}
            .dump()}},
      &asked, mine);
  EXPECT_TRUE(failures.empty()) << asked << " reads of " << reads.size() << " routes, "
                                << failures.size() << " answers no read before or after gives:\n"
                                << Joined(failures) << "the server's error records:\n"
                                << ErrorRecords(child.Stderr());
}

// A project of one's own that is in the trash or deleted for good answers the same when a
// route takes it from the query as when one takes it from the path: an upload into it is the
// same refusal both ways.
TEST_F(WebRouteContractTest, AnOwnDeletedProjectInTheQueryAnswersAsInThePath) {
  Child child({"--workspace", Workspace()}, DebugEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  const std::vector<std::string> mine = {std::string("Cookie: ") + kCookie};
  const httplib::Headers cookie = {{"Cookie", kCookie}};
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  for (const auto& [what, removed] :
       {std::pair{"in the trash", false}, {"deleted for good", true}}) {
    SCOPED_TRACE(what);
    const std::string project = NewProject(port, "删除的", mine, true, removed);
    ASSERT_FALSE(project.empty());
    auto upload = [&](const std::string& path) {
      httplib::Result res = client.Post(
          path, cookie, {{"file", pluvo::cmd::testing::TinyPNG(), "still.png", "image/png"}});
      return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
    };
    const std::string by_path = upload("/api/v1/projects/" + project + "/media-assets");
    EXPECT_EQ(by_path.substr(0, 1), "4") << by_path;
    EXPECT_EQ(upload("/api/v1/media-assets?projectId=" + project), by_path);
  }
}

// A browser whose session ran out, or whose cookie is too long to be a session, is signed
// out (401), not told that the account service is away.
class WebSignedOutTest : public pluvo::cmd::testing::WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    business_.server().Get("/api/auth/get-session", [this](const httplib::Request& req,
                                                           httplib::Response& res) {
      const std::string cookie = req.get_header_value("Cookie");
      if (cookie == kCookie) {
        res.set_content(pluvo::commercialruntime::testing::BrowserSessionRecord(Time::Now()).dump(),
                        "application/json");
        return;
      }
      if (cookie == "s=ran-out") {
        // Its hour ended an hour ago.
        res.set_content(pluvo::commercialruntime::testing::BrowserSessionRecord(
                            Time::Now().Add(-std::chrono::hours(2)))
                            .dump(),
                        "application/json");
        return;
      }
      // A busy service: a rate limit until the test lets it answer again.
      if (cookie == "s=busy") {
        if (busy_) {
          res.status = 429;
          res.set_header("Retry-After", "30");
          return;
        }
        res.set_content(pluvo::commercialruntime::testing::BrowserSessionRecord(Time::Now()).dump(),
                        "application/json");
        return;
      }
      res.status = cookie.size() > 8192 ? 431 : 401;
    });
    StartStandIns("pluvo-signed-out");
  }
  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
  std::atomic<bool> busy_{true};
};

TEST_F(WebSignedOutTest, ASessionThatRanOutOrAnOverlongCookieAnswers401) {
  Child child({"--workspace", Workspace()},
              WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url()}));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0) << child.Stderr();
  const std::string long_cookie = "s=" + std::string(64 << 10, 'c');
  for (const std::string& cookie : {std::string("s=ran-out"), long_cookie}) {
    SCOPED_TRACE(cookie.substr(0, 12));
    pluvo::cmd::testing::WebAnswer answer = Call("GET", "/api/v1/projects", cookie.c_str());
    EXPECT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(answer.body.value("message", ""), "请先登录 Quorvel 账号") << answer.raw;
  }
  EXPECT_EQ(Call("GET", "/api/v1/projects", kCookie).status, 200);
}

// A rate limit of the account service says nothing of the browser's session: it is a 503
// that passes, and the same browser is signed in once the service answers again.
TEST_F(WebSignedOutTest, ARateLimitedSessionCheckIsA503AndTheBrowserStaysSignedIn) {
  Child child({"--workspace", Workspace()},
              WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url()}));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0) << child.Stderr();
  pluvo::cmd::testing::WebAnswer limited = Call("GET", "/api/v1/projects", "s=busy");
  EXPECT_EQ(limited.status, 503) << limited.raw;
  EXPECT_FALSE(limited.retry_after.empty()) << limited.raw;
  EXPECT_NE(limited.body.value("message", ""), "请先登录 Quorvel 账号") << limited.raw;
  busy_ = false;
  pluvo::cmd::testing::WebAnswer again = Call("GET", "/api/v1/projects", "s=busy");
  EXPECT_EQ(again.status, 200) << again.raw;
}

}  // namespace
}  // namespace pluvo::cmd::route_contract
