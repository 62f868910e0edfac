/*
 * Builds the MCP servers and the middleware that bounds their tool calls. Each constructor puts a
 * normalised copy of the configuration in a short-lived Runtime, takes from it a server with the
 * deadline already attached, lets the family register its tools and returns the server. While the
 * family registers, it reports each tool through a callback into the Runtime, which counts it for
 * the closing debug line that some constructors write. The middleware outlives the Runtime: on
 * each request it reads the tool's name from the params and either passes the call on unchanged or
 * runs the rest of the chain under a timeout.
 */
#include "packages/mcp/server/assembly.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/mcp/server/instructions.h"

namespace pluvo::mcp::server {
namespace {

// Names are matched exactly. A new tool that waits for the user belongs here too, or its calls run
// under the ordinary limit, 60 seconds by default.
constexpr std::array<std::string_view, 5> kUserWaitingTools = {
    "ask_user_form", "ask_user_selection", "await_user_selection", "apply_prompt_pack_change",
    "apply_runtime_asset_change"};

// The configuration normalised, the tools registered so far and the logger, while one
// constructor runs.
class Runtime {
 public:
  // Works on its own copy, so the caller's configuration stays as it was. Trimming comes before
  // the empty check, so a transport of two spaces becomes "stdio" and a version " 2.1 " is
  // announced as "2.1".
  explicit Runtime(const MCPServerConfig& config) : config_(config), logger_(Log()) {
    config_.transport = strings::TrimSpaceCopy(config_.transport);
    if (config_.transport.empty()) config_.transport = "stdio";
    config_.version = strings::TrimSpaceCopy(config_.version);
    if (config_.version.empty()) config_.version = "0.0.0";
  }

  std::shared_ptr<sdk::Server> NewServer(std::string_view name, std::string_view instructions) {
    auto server = sdk::Server::New({std::string(name), config_.version},
                                   {.instructions = std::string(instructions)});
    // A timeout of 0 or -3 s gives 60 s here, so the middleware is handed a limit above zero.
    const std::chrono::nanoseconds limit = config_.tool_timeout > std::chrono::nanoseconds::zero()
                                               ? config_.tool_timeout
                                               : kDefaultToolTimeout;
    server->AddReceivingMiddleware(OrdinaryToolDeadline(limit));
    return server;
  }

  // The callback holds a bare pointer to this Runtime, so a family may call it only during
  // registration, while the constructor is still running.
  FamilyOptions Options(std::string project_id, bool flag) {
    return FamilyOptions{.project_id = std::move(project_id),
                         .flag = flag,
                         .registered = [this](std::string_view tool) { LogToolRegistered(tool); }};
  }

  void LogToolRegistered(std::string_view tool) {
    // Counted whether or not debug is on. The line below logs the configuration's project, even
    // for a family whose options carry an empty one.
    ++tool_count_;
    if (debug())
      logger_.Debug(
          "mcp tool registered",
          {{"tool", tool}, {"project_id", config_.project_id}, {"transport", config_.transport}});
  }

  const MCPServerConfig& config() const { return config_; }
  int tool_count() const { return tool_count_; }
  const log::Logger& logger() const { return logger_; }
  // Servers are built per request: their debug lines cost nothing while debug is off.
  bool debug() const { return logger_.Enabled(log::kDebug); }

 private:
  MCPServerConfig config_;
  int tool_count_ = 0;
  log::Logger logger_;
};

// The tool name of a tools/call, when its params are call-tool params.
std::optional<std::string> CalledTool(std::string_view method, const json::Raw& params) {
  if (method != "tools/call" || params.empty()) return std::nullopt;
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object, so bad params end as nullopt instead of a throw.
  nlohmann::json parsed = nlohmann::json::parse(params.text(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto name = parsed.find("name");
  // The type check must precede the get, which throws for a name that is not a string.
  if (name == parsed.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

bool WaitsForTheUser(std::string_view tool) {
  for (std::string_view waiting : kUserWaitingTools) {
    if (waiting == tool) return true;
  }
  return false;
}

sdk::Middleware OrdinaryToolDeadline(std::chrono::nanoseconds default_limit) {
  return OrdinaryToolDeadlineWithOverrides(default_limit, {});
}

sdk::Middleware OrdinaryToolDeadlineWithOverrides(
    std::chrono::nanoseconds default_limit,
    std::map<std::string, std::chrono::nanoseconds, std::less<>> overrides) {
  return [default_limit, overrides = std::move(overrides)](sdk::MethodHandler next) {
    return [default_limit, overrides, next = std::move(next)](
               const Context& ctx, std::string_view method,
               const json::Raw& params) -> Result<std::string> {
      std::optional<std::string> tool = CalledTool(method, params);
      // No name means another method or params that cannot be read; those go on unbounded for the
      // chain to answer. Waiting tools leave here as well, before the overrides are looked at, so
      // an override for "ask_user_form" has no effect.
      if (!tool || WaitsForTheUser(*tool)) return next(ctx, method, params);
      std::chrono::nanoseconds limit = default_limit;
      // With a default of 60 s, an override of 5 s gives 5 s, while one of 0 or less leaves the 60
      // s.
      if (auto it = overrides.find(*tool);
          it != overrides.end() && it->second > std::chrono::nanoseconds::zero()) {
        limit = it->second;
      }
      // The limit is cooperative: next runs on this thread and is not interrupted, so a handler
      // has to watch its context to stop in time.
      auto [bounded, release] = WithTimeout(ctx, limit);
      Result<std::string> result = next(bounded, method, params);
      // Comes after next has returned, because the whole chain below runs under the bounded
      // context.
      release();
      return result;
    };
  };
}

ServerResult NewDocumentServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kServerName, kDocumentInstructions);
  if (deps) deps->Register(*server, rt.Options(rt.config().project_id, false));
  // Read after Register, since the count grows only through the callback.
  if (rt.debug())
    rt.logger().Debug("document mcp server assembled", {{"project_id", rt.config().project_id},
                                                        {"transport", rt.config().transport},
                                                        {"tool_count", rt.tool_count()}});
  return server;
}

ServerResult NewExternalServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kServerName, kExternalInstructions);
  // The family gets no project, and the closing line leaves it out too.
  if (deps) deps->Register(*server, rt.Options("", false));
  if (rt.debug())
    rt.logger().Debug("external mcp server assembled",
                      {{"transport", rt.config().transport}, {"tool_count", rt.tool_count()}});
  return server;
}

ServerResult NewGenerationServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kServerName, kGenerationInstructions);
  if (deps) deps->Register(*server, rt.Options(rt.config().project_id, false));
  if (rt.debug())
    rt.logger().Debug("generation mcp server assembled", {{"project_id", rt.config().project_id},
                                                          {"transport", rt.config().transport},
                                                          {"tool_count", rt.tool_count()}});
  return server;
}

ServerResult NewPromptPackServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kServerName, kPromptPackInstructions);
  if (deps) {
    deps->Register(*server, rt.Options("", false));
    // The two family interfaces are unrelated, so this is a cross-cast on the object's real type;
    // it gives null when deps is a plain ToolFamily. Both registrations report to the same
    // Runtime, so tool_count covers both sets.
    if (auto* runtime_assets = dynamic_cast<RuntimeAssetFamily*>(deps.get())) {
      runtime_assets->RegisterRuntimeAssetTools(*server, rt.Options("", false));
    }
  }
  if (rt.debug())
    rt.logger().Debug("prompt pack mcp server assembled",
                      {{"transport", rt.config().transport}, {"tool_count", rt.tool_count()}});
  return server;
}

ServerResult NewAssetLibraryServer(std::shared_ptr<ToolFamily> deps,
                                   const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kAssetLibraryServerName, kAssetLibraryInstructions);
  // The family learns only whether there is a project, not which: "p1" gives true and an empty id
  // false.
  if (deps) deps->Register(*server, rt.Options("", !rt.config().project_id.empty()));
  return server;
}

ServerResult NewProjectManagementServer(std::shared_ptr<ToolFamily> deps,
                                        const MCPServerConfig& config) {
  Runtime rt(config);
  auto server = rt.NewServer(kProjectManagementServerName, kProjectManagementInstructions);
  if (deps) deps->Register(*server, rt.Options("", false));
  return server;
}

}  // namespace pluvo::mcp::server
