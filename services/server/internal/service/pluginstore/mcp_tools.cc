/*
 * Starts the MCP servers that plugins declare, lists their tools over the process's stdio, and
 * turns each tool into an executor for the agent. Open does the work for two callers: OpenMCPTools
 * hands back a running server with a stop function, while InspectMCPTools collects the listing and
 * stops the server again. The stop function owns the server; the executors hold weak references
 * and fail once it is gone. A mutex guards the runtime resolver and the count of listings in
 * progress, and the hook from FillHooks waits for that count to reach zero.
 */
#include "services/server/internal/service/pluginstore/mcp_tools.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/on_exit.h"
#include "packages/tools/pluginhost/tool_process.h"
#include "services/server/internal/service/mcpcatalog/reader.h"
#include "services/server/internal/service/pluginstore/tool_process_transport.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;
namespace host = ::pluvo::tools::pluginhost;

// 16 digest bytes become 32 hex digits, so an id with its "mcp_" prefix is 36 characters long.
constexpr size_t kMCPToolIDDigestBytes = 16;
// A listing page of 128 tools at their largest stays below this; so does any result the
// 2 MiB rule has to see in order to refuse it.
constexpr size_t kMaxMCPMessageBytes = 32 * 1024 * 1024;

// One running server; Stop runs once, from the session's close or from a call that ended.
struct RunningServer {
  // Set before anything else in Open, because Stop calls it without a check. The process, session
  // and release may still be empty when a start fails halfway.
  CancelFunc cancel;
  std::shared_ptr<host::ToolProcess> process;
  std::unique_ptr<mcp::client::Session> session;
  Release release;
  std::once_flag stopped;

  // Concurrent callers block in call_once until the first one has finished, so each of them
  // returns with the server down. The process is killed before the wait, which could otherwise
  // last as long as the server likes, and the runtime is released last, when the process no longer
  // uses it.
  void Stop() {
    std::call_once(stopped, [this] {
      cancel();
      if (process) {
        process->Kill();
        process->CloseStdin();
      }
      if (session) session->Close();
      if (process) process->Wait();
      if (release) release();
    });
  }
};

// Checks one listed tool and returns an empty Error when it is acceptable. The name set is shared
// across pages, so a name repeated on a later page is refused too.
Error CheckMCPTool(const mcp::client::Tool& tool, std::set<std::string>& names) {
  if (tool.name.empty() || tool.name.size() > kMaxMCPToolNameBytes ||
      !names.insert(tool.name).second || tool.description.size() > kMaxMCPToolDescriptionBytes) {
    return Error("invalid plugin MCP tool catalog");
  }
  if (tool.input_schema.text().size() > kMaxMCPToolSchemaBytes) {
    return Error("invalid plugin MCP tool schema");
  }
  // Parsing without exceptions gives a discarded value for bad JSON. That is not an object, so it
  // falls into the same refusal as a schema whose type is missing or is not "object".
  nlohmann::ordered_json schema =
      nlohmann::ordered_json::parse(tool.input_schema.text(), nullptr, false);
  auto type = schema.is_object() ? schema.find("type") : schema.end();
  if (type == schema.end() || !type->is_string() || type->get<std::string>() != "object") {
    return Error("MCP tool input must be an object");
  }
  return Error();
}

// Builds the environment from fixed entries, the resolved command's own variables and the declared
// mapping, not from this process's full environment. The command is null when the server has no
// runtime.
std::vector<std::string> ServerEnvironment(const api::RuntimeCommand* command,
                                           const api::AgentMCPServer& server,
                                           const ToolValueMap& values) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (command != nullptr) {
    for (const auto& [name, value] : command->env) env.push_back(name + "=" + value);
  }
  if (const char* root = std::getenv("SystemRoot"); root != nullptr && *root != '\0') {
    env.push_back(std::string("SystemRoot=") + root);
  }
  for (const auto& [name, field] : server.environment) {
    auto it = values.find(field);
    // A field without a value still sets its variable, to an empty string. For example, a variable
    // TOKEN mapped to an unset field gives "TOKEN=".
    env.push_back(name + "=" + (it == values.end() ? std::string() : it->second));
  }
  return env;
}

Result<api::ToolResult> CallServerTool(const std::weak_ptr<RunningServer>& weak,
                                       const std::string& tool_name, const Context& ctx,
                                       const api::ToolRequest& request) {
  // The strong reference lasts for the whole call, so the server object cannot be destroyed under
  // it even if the stop function is dropped meanwhile.
  std::shared_ptr<RunningServer> server = weak.lock();
  if (!server) return Error("plugin MCP call did not complete");
  Result<json::Raw> called = server->session->CallTool(ctx, tool_name, request.arguments);
  if (!called.ok()) {
    // An abandoned request leaves the server's session in an unknown state.
    if (ctx.Done()) server->Stop();
    return Error("plugin MCP call did not complete");
  }
  // The size is checked on the raw text, before the cost of parsing it.
  if (called->text().size() > kMaxMCPResultBytes) return Error("plugin MCP result exceeds limits");
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(called->text(), nullptr, false);
  if (!result.is_object()) return Error("plugin MCP result exceeds limits");
  auto is_error = result.find("isError");
  return api::ToolResult{
      .is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>(),
      .mcp = std::move(*called)};
}

}  // namespace

// The tool-list reader's own sentinels, so every source of the settings catalog answers
// the same errors.
const Error& ErrMCPServerNotFound() { return mcpcatalog::ErrServerNotFound(); }

const Error& ErrMCPToolsUnavailable() { return mcpcatalog::ErrToolsUnavailable(); }

// The same server id and tool name give the same id each time, and its length does not depend on
// theirs.
std::string MCPToolID(std::string_view server_id, std::string_view tool_name) {
  const std::string digest = crypto::Sha256(std::string(server_id) + "/" + std::string(tool_name));
  return "mcp_" + crypto::HexEncode(digest.substr(0, kMCPToolIDDigestBytes));
}

PluginMCPServers::PluginMCPServers(std::shared_ptr<ToolPlugins> plugins,
                                   std::shared_ptr<ToolConfigurations> configurations,
                                   std::chrono::milliseconds startup_timeout)
    : plugins_(std::move(plugins)),
      configurations_(std::move(configurations)),
      startup_timeout_(startup_timeout) {}

void PluginMCPServers::BindToolRuntime(ToolRuntimeResolver resolver) {
  // Open copies the resolver under this lock and calls the copy after unlocking, so a slow
  // resolver does not hold up listings or a new binding.
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

MCPToolsOpener PluginMCPServers::Opener() {
  // The opener does not keep this object alive; calls made after it is gone fail as a startup
  // error. The object must be owned by a shared_ptr, or the weak reference is empty from the
  // start.
  return [weak = weak_from_this()](const Context& ctx, const api::AgentMCPServer& server,
                                   const ToolValueMap& values,
                                   const Installation& record) -> Result<MCPTools> {
    std::shared_ptr<PluginMCPServers> servers = weak.lock();
    if (!servers) return Error("plugin MCP startup failed");
    return servers->OpenMCPTools(ctx, server, values, record);
  };
}

Result<MCPTools> PluginMCPServers::OpenMCPTools(const Context& ctx,
                                                const api::AgentMCPServer& server,
                                                const ToolValueMap& values,
                                                const Installation& record) {
  return Open(ctx, server, values, record, nullptr);
}

// Starts the server, connects and reads all tool pages. After the process start has been
// attempted, every failure goes through Stop, so no process or runtime use is left behind. If
// listed is given, the raw tools are added to it; on failure it may hold part of the catalog.
Result<MCPTools> PluginMCPServers::Open(const Context& ctx, const api::AgentMCPServer& server,
                                        const ToolValueMap& values, const Installation& record,
                                        std::vector<mcp::client::Tool>* listed) {
  const std::string& plugin_id = record.manifest.id;
  auto running = std::make_shared<RunningServer>();
  Context server_ctx;
  std::tie(server_ctx, running->cancel) = WithCancel(ctx);

  host::ToolProcessOptions options{.dir = record.directory};
  Context process_ctx = server_ctx;
  std::optional<ToolRuntimeUse> use;
  if (server.runtime) {
    ToolRuntimeResolver resolver;
    {
      std::lock_guard lock(mu_);
      resolver = resolver_;
    }
    if (!resolver) {
      // Nothing has been started or acquired yet, so cancelling the context is all the cleanup
      // there is.
      running->cancel();
      return Error("plugin runtime host unavailable");
    }
    Result<ToolRuntimeUse> resolved =
        resolver(server_ctx, plugin_id, server.runtime->resource_id, server.runtime->action);
    if (!resolved.ok()) {
      running->cancel();
      return resolved.error();
    }
    use = std::move(*resolved);
    // Handed to the running server before the process starts, so that a failed start releases the
    // runtime as well.
    running->release = use->release;
    // From here the process follows the context of the runtime use, so it can also end when that
    // use does.
    process_ctx = use->ctx;
    options.path = use->command.executable;
    options.args = use->command.args;
  } else {
    options.path = filepath::Join(record.directory, record.manifest.entrypoint);
    options.args = server.args;
  }
  options.env = ServerEnvironment(use ? &use->command : nullptr, server, values);

  Result<std::unique_ptr<host::ToolProcess>> started =
      host::ToolProcess::Start(process_ctx, std::move(options));
  if (!started.ok()) {
    running->Stop();
    return started.error();
  }
  running->process = std::move(*started);

  // One deadline covers the handshake and all listing pages together, not each step on its own.
  auto [startup_ctx, end_startup] = WithTimeout(process_ctx, startup_timeout_);
  Result<std::unique_ptr<mcp::client::Session>> session = mcp::client::Session::Connect(
      startup_ctx, std::make_shared<ToolProcessTransport>(running->process, kMaxMCPMessageBytes),
      {.name = std::string(kMCPClientName), .version = std::string(kMCPClientVersion)});
  if (!session.ok()) {
    end_startup();
    running->Stop();
    return Error("plugin MCP startup failed");
  }
  running->session = std::move(*session);

  // The executors get the weak reference and the stop function the strong one. Dropping the tools
  // thus does not stop the server, and keeping an executor does not keep it alive.
  std::weak_ptr<RunningServer> weak = running;
  MCPTools out{.stop = [running] { running->Stop(); }};
  std::set<std::string> names;
  std::string cursor;
  do {
    Result<mcp::client::ToolPage> page = running->session->ListTools(startup_ctx, cursor);
    if (!page.ok()) {
      end_startup();
      running->Stop();
      return Error("invalid plugin MCP tool catalog");
    }
    for (mcp::client::Tool& tool : page->tools) {
      // The limit counts tools over all pages. It is tested before a tool is added, so exactly
      // kMaxMCPTools are accepted and the next one fails the whole catalog.
      Error refused = out.tools.size() >= kMaxMCPTools ? Error("invalid plugin MCP tool catalog")
                                                       : CheckMCPTool(tool, names);
      if (refused) {
        end_startup();
        running->Stop();
        return refused;
      }
      const std::string id = MCPToolID(server.id, tool.name);
      auto executor = std::make_shared<api::ToolExecutorFunc>(
          [weak, name = tool.name](const Context& call_ctx, const api::ToolRequest& request) {
            return CallServerTool(weak, name, call_ctx, request);
          });
      out.tools.push_back(
          {.name = ToolName(plugin_id, id),
           .plugin_id = plugin_id,
           .declaration = {.id = id,
                           .title = {{"en", tool.name}, {"zh-CN", tool.name}},
                           .description = {{"en", tool.description}, {"zh-CN", tool.description}},
                           .scope = server.scope,
                           .timeout_seconds = server.timeout_seconds},
           .input_schema = tool.input_schema,
           .values = values,
           .executor = std::move(executor)});
      // Moved last, since the declaration and the executor above still read the tool's name,
      // description and schema.
      if (listed != nullptr) listed->push_back(std::move(tool));
    }
    // An empty cursor marks the last page; the first request also sends an empty one, hence the
    // loop that tests at the end.
    cursor = page->next_cursor;
  } while (!cursor.empty());
  end_startup();
  return out;
}

Result<std::vector<mcp::client::Tool>> PluginMCPServers::InspectMCPTools(
    const Context& ctx, const std::string& plugin_id, const std::string& server_id) {
  const Context control = plugins_->ControlContext();
  {
    std::lock_guard lock(mu_);
    // The check and the count share one lock with the waiting hook. Once control is cancelled, a
    // listing has either been counted already or is refused here, so the wait cannot miss one.
    if (control.Done()) return ErrMCPToolsUnavailable();
    ++listings_;
  }
  // Declared before the other guards and therefore destroyed after them: the lease is back and the
  // link to control is gone before the count drops and a waiter wakes.
  struct Uncount {
    PluginMCPServers* self;
    ~Uncount() {
      std::lock_guard lock(self->mu_);
      if (--self->listings_ == 0) self->idle_.notify_all();
    }
  } uncount{this};

  auto [listing_ctx, cancel] = WithCancel(ctx);
  // A listing ends with its caller or with the control context, whichever is cancelled first.
  CancelRegistration closing = control.AfterCancel([cancel] { cancel(); });
  struct Unlink {
    CancelRegistration& registration;
    CancelFunc& cancel;
    ~Unlink() {
      registration.Stop();
      cancel();
    }
  } unlink{closing, cancel};

  Result<Release> lease = plugins_->Acquire(plugin_id);
  if (!lease.ok()) return ErrMCPToolsUnavailable();
  OnExit give_back([&release = *lease] { release(); });

  // Looked up after the lease is held, and copied out, so the server declaration used below stays
  // valid until the return.
  std::optional<Installation> record = plugins_->Lookup(plugin_id);
  const api::AgentToolsContribution* section = record ? record->manifest.AgentTools() : nullptr;
  const api::AgentMCPServer* declared = nullptr;
  if (section != nullptr) {
    for (const api::AgentMCPServer& server : section->mcp) {
      // The loop does not stop at a match, so with a repeated id the last declaration is used.
      if (server.id == server_id) declared = &server;
    }
  }
  if (declared == nullptr) return ErrMCPServerNotFound();
  Result<ToolValueMap> values = configurations_->ToolValues(listing_ctx, plugin_id);
  if (!values.ok()) return ErrMCPToolsUnavailable();
  std::vector<mcp::client::Tool> listed;
  Result<MCPTools> opened = Open(listing_ctx, *declared, *values, *record, &listed);
  if (!opened.ok()) return ErrMCPToolsUnavailable();
  // Stop waits for the process to exit, so the server is down before the lease is given back.
  opened->stop();
  return listed;
}

void PluginMCPServers::FillHooks(ToolHooks* hooks) {
  // Chains onto a hook that is already set and runs that one first, so several components can add
  // their own waits. The weak reference turns the wait into a no-op once this object is gone.
  hooks->wait_tool_opening = [previous = hooks->wait_tool_opening, weak = weak_from_this()] {
    if (previous) previous();
    std::shared_ptr<PluginMCPServers> servers = weak.lock();
    if (!servers) return;
    std::unique_lock lock(servers->mu_);
    servers->idle_.wait(lock, [&] { return servers->listings_ == 0; });
  };
}

}  // namespace pluvo::service::pluginstore
