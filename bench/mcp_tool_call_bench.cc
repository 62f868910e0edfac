// A tools/call over streamable HTTP, with the document endpoint building its server for
// every request, against GET /api/v1/health on the same server in the same run: the route
// table and middleware chain as the application assembles them, one keep-alive client per
// target, rounds alternated. Prints each target's mean latency and the ratio.
//
// Then the external server at /mcp over a real SQLite workspace of --projects projects, as
// the application wires it: list_projects against the REST listing GET /api/v1/projects and
// get_project_config against GET /api/v1/projects/:id/config, each pair on the same server
// in the same run.
//
//   mcp_tool_call_bench [--rounds 10] [--requests 500] [--projects 1000]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/server.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/http/mcproutes/routes.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/projects/routes.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/routes.h"
#include "services/server/internal/mcpservers/external/factory.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/platform/memory/allocator.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/metadata_operations.h"

namespace {

using namespace pluvo;

struct EchoInput {
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("text", &EchoInput::text));
};
struct EchoOutput {
  std::string text;
  int length = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("text", &EchoOutput::text),
                                                      json::Field("length", &EchoOutput::length));
};

class EchoFamily final : public mcp::server::ToolFamily {
 public:
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override {
    mcp::AddTool<EchoInput, EchoOutput>(
        server, false, options.registered, {.name = "echo", .read_only = true},
        mcp::ShortForm<EchoInput, EchoOutput>(
            [](const Context&, EchoInput in) -> Result<EchoOutput> {
              return EchoOutput{.text = in.text, .length = static_cast<int>(in.text.size())};
            }));
  }
};

double MeanMicros(std::chrono::steady_clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median microseconds per request of each target, the targets' runs alternated by round.
std::vector<double> Alternated(const std::vector<std::function<void()>>& targets, int rounds,
                               int requests) {
  for (const auto& target : targets) target();  // warm every path
  std::vector<std::vector<double>> means(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t t = r % 2 == 0 ? k : targets.size() - 1 - k;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < requests; ++i) targets[t]();
      means[t].push_back(MeanMicros(std::chrono::steady_clock::now() - start, requests));
    }
  }
  std::vector<double> out;
  for (auto& m : means) out.push_back(Median(std::move(m)));
  return out;
}

// A tool error result ends its answer with "isError":true: looking for it in the tail keeps
// the check of a large answer from costing more than the answer itself.
bool ToolFailed(const std::string& body) {
  const size_t tail = std::min<size_t>(body.size(), 64);
  return body.find(R"("isError":true)", body.size() - tail) != std::string::npos;
}

[[noreturn]] void Fail(std::string_view what, const httplib::Result& res, const std::string& body) {
  std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               res ? body.substr(0, 300).c_str() : "no answer");
  std::abort();
}

// list_projects and get_project_config through /mcp against their REST routes over one
// workspace of `projects` projects.
int RunWorkspace(int rounds, int requests, int projects) {
  testsupport::TempDir dir;
  Result<std::shared_ptr<mcpservers::workspace::Resources>> opened =
      mcpservers::workspace::Open(dir.Join("workspace"), true, {config::DatabaseConfig{}});
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<mcpservers::workspace::Resources> resources = *opened;
  std::shared_ptr<service::workspacestate::Service> state = resources->Store();
  const Context ctx = Context::Background();
  std::string first;
  for (int i = 0; i < projects; ++i) {
    auto project = state->Projects()->Lifecycle().CreateProject(
        ctx, "", {.name = "夜市第" + std::to_string(i) + "集", .description = "灯笼与人声"});
    if (!project.ok()) {
      std::fprintf(stderr, "%s\n", project.error().Message().c_str());
      return 1;
    }
    if (first.empty()) first = project->id;
  }

  http::router::RouterOptions options;
  httpserver::Router router = http::router::internal::NewBaseRouter(options);
  http::routes::Handlers handlers;
  handlers.feature_routes.push_back(http::projects::Routes(http::projects::NewProjects(
      std::make_shared<service::projects::LifecycleService>(state->Projects()->Lifecycle()),
      std::make_shared<service::projects::ProjectMetadataOperations>(state->Projects()->Metadata()),
      [](std::string_view prefix) -> Result<std::string> { return std::string(prefix) + "x"; })));
  handlers.feature_routes.push_back(http::projects::Routes(http::projects::NewProjectConfigs(
      std::make_shared<service::projects::ProjectConfigService>(state->Projects()->Config()))));
  mcpservers::external::ExternalRouteDeps deps{.workspace = state,
                                               .skills = resources->SkillServices().skills,
                                               .scopes = resources->SkillServices().scopes};
  handlers.feature_routes.push_back(http::mcproutes::Routes(http::mcproutes::MCP::New(
      "", mcpservers::external::ExternalServerFactory(deps), nullptr, nullptr)));
  http::routes::Register(router, handlers);
  if (Error err = router.Err()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  httpserver::Server server(router.AsHandler());
  Result<int> port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  std::jthread serving([&] { server.Serve().Ignore(); });
  httplib::Client rest("127.0.0.1", *port);
  httplib::Client mcp("127.0.0.1", *port);
  for (httplib::Client* c : {&rest, &mcp}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
  }
  // Each client reads its answers into one buffer kept from answer to answer. A body grown
  // afresh for every answer timed the client's page faults, not the server: an answer past
  // 512 KiB grew into a mapping of its own, faulted in page by page on every request.
  std::string rest_body;
  std::string mcp_body;
  auto send = [](httplib::Client& client, std::string* body, std::string method, std::string path,
                 httplib::Headers headers, std::string payload) {
    httplib::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    if (!payload.empty()) {
      req.headers.emplace("Content-Type", "application/json");
      req.body = std::move(payload);
    }
    body->clear();
    req.content_receiver = [body](const char* data, size_t n, uint64_t, uint64_t) {
      body->append(data, n);
      return true;
    };
    return client.send(req);
  };
  const httplib::Headers mcp_headers = {{"Accept", "application/json, text/event-stream"}};
  const std::string list_call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";
  const std::string config_call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_project_config","arguments":{"projectId":")" +
      first + R"("}}})";
  const std::string config_path = "/api/v1/projects/" + first + "/config";
  // Each answer is checked to hold what was asked for, so a failure is not timed as a fast
  // answer.
  const std::string last_name = "夜市第" + std::to_string(projects - 1) + "集";
  auto rest_list = [&] {
    auto res = send(rest, &rest_body, "GET", "/api/v1/projects", {}, "");
    if (!res || res->status != 200 || rest_body.find(last_name) == std::string::npos)
      Fail("GET /api/v1/projects", res, rest_body);
  };
  auto mcp_list = [&] {
    auto res = send(mcp, &mcp_body, "POST", "/mcp", mcp_headers, list_call);
    if (!res || res->status != 200 || mcp_body.find(last_name) == std::string::npos ||
        ToolFailed(mcp_body))
      Fail("list_projects", res, mcp_body);
  };
  auto rest_config = [&] {
    auto res = send(rest, &rest_body, "GET", config_path, {}, "");
    if (!res || res->status != 200 || rest_body.find(first) == std::string::npos)
      Fail("GET config", res, rest_body);
  };
  auto mcp_config = [&] {
    auto res = send(mcp, &mcp_body, "POST", "/mcp", mcp_headers, config_call);
    if (!res || res->status != 200 || mcp_body.find(first) == std::string::npos ||
        ToolFailed(mcp_body))
      Fail("get_project_config", res, mcp_body);
  };
  const int list_requests = std::max(requests / 10, 20);
  std::vector<double> lists = Alternated({rest_list, mcp_list}, rounds, list_requests);
  std::vector<double> configs = Alternated({rest_config, mcp_config}, rounds, requests);
  std::printf("%d projects: GET /api/v1/projects %.1f us, list_projects via /mcp %.1f us: %.2fx\n",
              projects, lists[0], lists[1], lists[1] / lists[0]);
  std::printf("%d projects: GET config %.1f us, get_project_config via /mcp %.1f us: %.2fx\n",
              projects, configs[0], configs[1], configs[1] / configs[0]);
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  server.Shutdown(stop_ctx).Ignore();
  serving.join();
  return resources->Close() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the server sets it up: its thresholds decide how often the buffers of a
  // large answer are faulted in afresh.
  platform::memory::ConfigureAllocator();
  int rounds = 10;
  int requests = 500;
  int projects = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (flag == "--requests") requests = std::stoi(argv[i + 1]);
    if (flag == "--projects") projects = std::stoi(argv[i + 1]);
  }
  log::SetDefault(
      log::Logger(log::NewJSONHandler([](std::string_view) { return Error(); }, log::kInfo)));
  const std::string token = "bench-bridge-token";
  http::router::RouterOptions options;
  options.agent_bridge_token = token;
  httpserver::Router router = http::router::internal::NewBaseRouter(options);
  http::routes::Handlers handlers;
  handlers.feature_routes.push_back(
      http::system::Routes(http::system::NewHealth([] { return Error(); }, {}, nullptr)));
  auto family = std::make_shared<EchoFamily>();
  handlers.feature_routes.push_back(http::mcproutes::Routes(http::mcproutes::MCP::New(
      token, nullptr,
      [family](httpserver::Request&, std::string_view project_id) {
        Result<std::shared_ptr<mcp::sdk::Server>> server = mcp::server::NewDocumentServer(
            family, {.project_id = std::string(project_id), .transport = "http"});
        return server.ok() ? *server : nullptr;
      },
      nullptr)));
  http::routes::Register(router, handlers);
  if (Error err = router.Err()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  httpserver::Server server(router.AsHandler());
  Result<int> port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  std::jthread serving([&] { server.Serve().Ignore(); });

  httplib::Client health_client("127.0.0.1", *port);
  httplib::Client mcp_client("127.0.0.1", *port);
  health_client.set_keep_alive(true);
  mcp_client.set_keep_alive(true);
  // A request's head and body leave in two writes: without this the body waits for the
  // server's delayed acknowledgement of the head.
  health_client.set_tcp_nodelay(true);
  mcp_client.set_tcp_nodelay(true);
  const httplib::Headers mcp_headers = {{"Authorization", "Bearer " + token},
                                        {"Accept", "application/json, text/event-stream"}};
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
  auto run_health = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      auto res = health_client.Get("/api/v1/health");
      if (!res || res->status != 200) std::abort();
    }
    return std::chrono::steady_clock::now() - start;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The same endpoint and server build with a ping: what the transport costs alone.
  auto run_ping = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      auto res = mcp_client.Post("/api/v1/internal/agent/document-mcp?projectId=bench", mcp_headers,
                                 ping, "application/json");
      if (!res || res->status != 200) std::abort();
    }
    return std::chrono::steady_clock::now() - start;
  };
  auto run_call = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      auto res = mcp_client.Post("/api/v1/internal/agent/document-mcp?projectId=bench", mcp_headers,
                                 call, "application/json");
      if (!res || res->status != 200 || res->body.find(R"("length":5)") == std::string::npos) {
        std::fprintf(stderr, "tools/call failed: %s\n", res ? res->body.c_str() : "no answer");
        std::abort();
      }
    }
    return std::chrono::steady_clock::now() - start;
  };
  run_health();
  run_call();  // warm both paths
  std::vector<double> health, calls, pings;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      health.push_back(MeanMicros(run_health(), requests));
      calls.push_back(MeanMicros(run_call(), requests));
      pings.push_back(MeanMicros(run_ping(), requests));
    } else {
      pings.push_back(MeanMicros(run_ping(), requests));
      calls.push_back(MeanMicros(run_call(), requests));
      health.push_back(MeanMicros(run_health(), requests));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double h = median(health);
  const double c = median(calls);
  const double p = median(pings);
  std::printf("health GET /api/v1/health: %.1f us per request (median of %d rounds x %d)\n", h,
              rounds, requests);
  std::printf("tools/call over HTTP, server built per request: %.1f us per request\n", c);
  std::printf("ping over HTTP, server built per request: %.1f us per request\n", p);
  std::printf("ratio tools/call / health: %.2fx (ping / health: %.2fx)\n", c / h, p / h);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  server.Shutdown(ctx).Ignore();
  serving.join();
  return projects > 0 ? RunWorkspace(rounds, requests, projects) : 0;
}
