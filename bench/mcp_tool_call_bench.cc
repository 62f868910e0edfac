// A tools/call over streamable HTTP, with the document endpoint building its server for
// every request, against GET /api/v1/health on the same server in the same run: the route
// table and middleware chain as the application assembles them, one keep-alive client per
// target, rounds alternated. Prints each target's mean latency and the ratio.
//
//   mcp_tool_call_bench [--rounds 10] [--requests 500]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "packages/base/log.h"
#include "packages/httpserver/server.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/system/health.h"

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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int requests = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (flag == "--requests") requests = std::stoi(argv[i + 1]);
  }
  log::SetDefault(
      log::Logger(log::NewJSONHandler([](std::string_view) { return Error(); }, log::kInfo)));
  const std::string token = "bench-bridge-token";
  http::router::RouterOptions options;
  options.agent_bridge_token = token;
  httpserver::Router router = http::router::internal::NewBaseRouter(options);
  http::routes::Handlers handlers;
  handlers.health = http::system::NewHealth([] { return Error(); }, {}, nullptr);
  auto family = std::make_shared<EchoFamily>();
  handlers.mcp = http::mcp::MCP::New(
      token, nullptr,
      [family](httpserver::Request&, std::string_view project_id) {
        Result<std::shared_ptr<mcp::sdk::Server>> server = mcp::server::NewDocumentServer(
            family, {.project_id = std::string(project_id), .transport = "http"});
        return server.ok() ? *server : nullptr;
      },
      nullptr);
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
  return 0;
}
