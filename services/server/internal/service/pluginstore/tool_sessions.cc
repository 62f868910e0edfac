/*
 * Gathers plug-in tools into per-run sessions, runs calls on them and tears them down in a fixed
 * order. OpenTools counts itself as opening, fills a private session through Collect, then checks
 * again under the lock before publishing it in the shared Runs map. Execute counts itself active
 * so that Finish can wait for it, and ties the call's context to both the caller and the session.
 * Runs is held by shared pointer, so the shutdown hooks and a late Close do not depend on the
 * ToolSessions object.
 */
#include "services/server/internal/service/pluginstore/tool_sessions.h"

#include <chrono>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/modelplugins/pluginapi/restricted_host.h"
#include "packages/modelplugins/pluginapi/tool_schema.h"
#include "packages/modelplugins/toolrpc/client.h"
#include "services/server/internal/service/pluginstore/isolation.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

// Eight digest bytes give 16 hexadecimal characters, so "plugin_", the digest and "_" make a
// 24-character prefix before each tool id.
constexpr size_t kToolNameDigestBytes = 8;

// A tool or MCP server of scope "project" serves only project runs, "global" only the
// global agent; any other scope serves both.
bool OfferedInScope(std::string_view scope, const std::string& project_id) {
  if (scope == "project") return !project_id.empty();
  if (scope == "global") return project_id.empty();
  return true;
}

// Runs its function when the scope ends.
class AtSessionExit {
 public:
  // An empty function is accepted and does nothing, which Execute relies on when no per-call host
  // was begun.
  explicit AtSessionExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtSessionExit() {
    if (fn_) fn_();
  }
  AtSessionExit(const AtSessionExit&) = delete;
  AtSessionExit& operator=(const AtSessionExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::string ToolName(std::string_view plugin_id, std::string_view tool_id) {
  const std::string digest = crypto::Sha256(plugin_id).substr(0, kToolNameDigestBytes);
  return "plugin_" + crypto::HexEncode(digest) + "_" + std::string(tool_id);
}

// A published session is also held by the Runs map, so dropping the caller's pointer does not
// bring it here; Close has to be called to end the run.
ToolSession::~ToolSession() { Close(); }

Result<api::ToolResult> ToolSession::Execute(const Context& ctx, std::string_view tool_name,
                                             const json::Raw& arguments) {
  {
    std::lock_guard lock(mu_);
    // The test and the increment share one lock with Finish setting closed_, so a call is either
    // refused or counted before Finish starts waiting.
    if (closed_ || ctx_.Done()) return Error("Agent tool run ended");
    ++active_;
  }
  // Declared first and therefore destroyed last: the lease, host and context link of this call are
  // gone before the count drops and Finish may go on.
  AtSessionExit done([this] {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  });
  const ToolRegistration* tool = nullptr;
  // tools_ is filled before the session is published and not changed afterwards, so it is read
  // without the lock. The first match wins.
  for (const ToolRegistration& candidate : tools_) {
    if (candidate.name == tool_name) {
      tool = &candidate;
      break;
    }
  }
  if (tool == nullptr) return Error("Agent tool not available in this run");
  // A lease for this call, on top of the one the session keeps, so a plug-in that no longer grants
  // leases refuses new calls even in an open session.
  PLUVO_ASSIGN_OR_RETURN(Release lease, admit_(tool->plugin_id));
  AtSessionExit give_back(lease);

  // An empty input_schema marks a tool checked against its own declaration. For an MCP tool only
  // the size and JSON syntax are checked here.
  if (tool->input_schema.empty()) {
    PLUVO_TRY(tool->declaration.input.Check(arguments.text()));
  } else if (arguments.text().size() > api::kMaxToolInputBytes ||
             !json::Parse(arguments.text()).ok()) {
    return Error("invalid MCP arguments");
  }

  Context call_ctx;
  CancelFunc cancel;
  // A time-out of zero or less sets no limit, but the call still gets a context that can be
  // cancelled.
  if (tool->declaration.timeout_seconds > 0) {
    std::tie(call_ctx, cancel) =
        WithTimeout(ctx, std::chrono::seconds(tool->declaration.timeout_seconds));
  } else {
    std::tie(call_ctx, cancel) = WithCancel(ctx);
  }
  // call_ctx descends from the caller's context, not the session's. Without this link Finish would
  // wait for a call that was never told to stop.
  CancelRegistration session_end = ctx_.AfterCancel([cancel] { cancel(); });
  AtSessionExit unlink([&] {
    session_end.Stop();
    cancel();
  });

  api::ToolRequest request{
      .id = tool->declaration.id, .arguments = arguments, .scope = scope_, .values = tool->values};
  Release end_call;
  // A tool whose plug-in declares no host services gets no host at all, even when the session has
  // one.
  if (host_ != nullptr && !tool->host_services.empty()) {
    auto* invocations = dynamic_cast<api::InvocationHost*>(host_.get());
    std::shared_ptr<api::ToolHost> inner = host_;
    if (invocations != nullptr) {
      PLUVO_ASSIGN_OR_RETURN(api::ToolCallHost call,
                             invocations->BeginToolCall(call_ctx, tool->plugin_id));
      // The per-call host replaces the shared one before wrapping, so the declared service limits
      // apply to either.
      inner = std::move(call.host);
      end_call = std::move(call.release);
    }
    request.host = std::make_shared<api::RestrictedHost>(std::move(inner), tool->host_services);
  }
  // Destroyed before unlink, so the call's host is released before its context is cancelled.
  AtSessionExit end_host(end_call);

  if (tool->executor) {
    Result<api::ToolResult> result = Error("no result");
    // The lambda itself reports success, so err holds only what PluginCall reports; the executor's
    // own failure travels in result.
    Error err = PluginCall(tool->plugin_id, "tool execution", [&] {
      result = tool->executor->Execute(call_ctx, request);
      return Error();
    });
    if (err) return err;
    return result;
  }
  return modelplugins::toolrpc::Client{.executable = tool->executable}.Execute(call_ctx, request);
}

void ToolSession::Close() {
  // Concurrent callers block until the one running Finish is done, so each returns to a finished
  // session. A tool call must not close its own session: Finish would wait for that very call.
  std::call_once(once_, [this] { Finish(); });
}

void ToolSession::Finish() {
  {
    // Closing comes before cancelling and waiting, so no new call can slip in once the wait
    // begins.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  stop_service_.Stop();
  {
    std::unique_lock lock(mu_);
    // MCP connections are stopped only after this wait, because running calls may still be using
    // them.
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  for (const std::function<void()>& stop : connections_) {
    if (stop) stop();
  }
  // Unset when OpenTools refused the session, since such a session never entered the map.
  if (remove_) remove_();
  // Leases go back in reverse order of acquisition, after the servers that depend on them have
  // stopped.
  for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
  releases_.clear();
}

ToolSessions::ToolSessions(std::shared_ptr<ToolPlugins> plugins,
                           std::shared_ptr<ToolConfigurations> configurations)
    : plugins_(std::move(plugins)), configurations_(std::move(configurations)) {}

void ToolSessions::BindMCPTools(MCPToolsOpener opener) {
  std::lock_guard lock(runs_->mu);
  open_mcp_ = std::move(opener);
}

void ToolSessions::FillHooks(ToolHooks* hooks) {
  // Setting closed and copying the sessions under one lock leaves no gap for a new entry. Handles
  // are returned instead of closing here, because Close reaches remove_, which takes this same
  // mutex.
  hooks->tool_sessions = [runs = runs_] {
    std::vector<ToolSessionHandle> handles;
    std::lock_guard lock(runs->mu);
    runs->closed = true;
    for (const auto& [run_id, session] : runs->sessions) {
      handles.push_back(
          {.cancel = [session] { session->cancel_(); }, .close = [session] { session->Close(); }});
    }
    return handles;
  };
  hooks->wait_tool_opening = [runs = runs_] {
    std::unique_lock lock(runs->mu);
    runs->opened.wait(lock, [&] { return runs->opening == 0; });
  };
}

// The caller must hold runs_->mu, which guards closed.
bool ToolSessions::Closed() const { return runs_->closed || plugins_->ControlContext().Done(); }

Result<std::shared_ptr<ToolSession>> ToolSessions::OpenTools(const Context& ctx,
                                                             const std::string& project_id,
                                                             const std::string& session_id,
                                                             const std::string& run_id,
                                                             std::shared_ptr<api::ToolHost> host) {
  if (session_id.empty() || run_id.empty()) return Error("Agent tool scope is required");
  {
    std::lock_guard lock(runs_->mu);
    if (Closed()) return Error("Agent tool host is closing");
    // Counted under the same lock as the Closed test, so wait_tool_opening sees each opening that
    // was admitted before shutdown.
    ++runs_->opening;
  }
  AtSessionExit opened([runs = runs_] {
    std::lock_guard lock(runs->mu);
    if (--runs->opening == 0) runs->opened.notify_all();
  });

  std::shared_ptr<pluginstore::ToolSession> session(new pluginstore::ToolSession());
  session->scope_ = {.project_id = project_id, .session_id = session_id, .run_id = run_id};
  std::tie(session->ctx_, session->cancel_) = WithCancel(ctx);
  // Captures a copy of the cancel function, not the session, so the registration does not keep the
  // session alive.
  session->stop_service_ =
      plugins_->ControlContext().AfterCancel([cancel = session->cancel_] { cancel(); });
  session->admit_ = [plugins = plugins_](const std::string& id) { return plugins->Acquire(id); };
  session->host_ = std::move(host);
  // Runs without the lock, as it may start MCP servers; the conditions are therefore tested again
  // below.
  Collect(*session);

  std::unique_lock lock(runs_->mu);
  // Of several openings for one run id, the first to get here is published and the rest are torn
  // down.
  if (Closed() || session->ctx_.Done() || runs_->sessions.contains(run_id)) {
    // Unlocked first, so other runs are not held up while this session stops its servers and
    // returns its leases.
    lock.unlock();
    session->Close();
    return Error("Agent tool run unavailable");
  }
  runs_->sessions[run_id] = session;
  // The map owns the session, so a strong pointer back to Runs would form a cycle. Comparing raw
  // ensures that a session erases only its own entry.
  session->remove_ = [runs = std::weak_ptr<Runs>(runs_), run_id, raw = session.get()] {
    std::shared_ptr<Runs> held = runs.lock();
    if (!held) return;
    std::lock_guard guard(held->mu);
    auto it = held->sessions.find(run_id);
    if (it != held->sessions.end() && it->second.get() == raw) held->sessions.erase(it);
  };
  return session;
}

void ToolSessions::Collect(pluginstore::ToolSession& session) {
  MCPToolsOpener open_mcp;
  {
    std::lock_guard lock(runs_->mu);
    open_mcp = open_mcp_;
  }
  const std::string& project_id = session.scope_.project_id;
  // A plug-in that fails any step is skipped, not reported, so a session may open with fewer tools
  // or none.
  for (const Installation& listed : plugins_->List()) {
    if (session.ctx_.Done()) break;
    const std::string& id = listed.manifest.id;
    if (listed.manifest.AgentTools() == nullptr || !listed.Usable()) continue;
    Result<Release> lease = plugins_->Acquire(id);
    if (!lease.ok()) continue;
    // The listing was taken before the lease, so the record is read again under it; a plug-in
    // whose version changed in between is left out.
    std::optional<Installation> record = plugins_->Lookup(id);
    if (!record || record->manifest.version != listed.manifest.version) {
      (*lease)();
      continue;
    }
    Result<ToolValueMap> values = configurations_->ToolValues(session.ctx_, id);
    if (!values.ok()) {
      (*lease)();
      continue;
    }
    const api::Contributions contributions = record->manifest.ContributionView();
    const size_t before = session.tools_.size();
    bool opened_server = false;
    if (contributions.agent && contributions.agent->tools) {
      const api::AgentToolsContribution& section = *contributions.agent->tools;
      const std::string executable =
          record->manifest.entrypoint.empty()
              ? std::string()
              : filepath::Join(record->directory, record->manifest.entrypoint);
      for (const api::AgentTool& tool : section.tools) {
        if (!OfferedInScope(tool.scope, project_id)) continue;
        session.tools_.push_back({.name = ToolName(id, tool.id),
                                  .plugin_id = id,
                                  .declaration = tool,
                                  .executable = executable,
                                  .values = *values,
                                  .executor = plugins_->BuiltinExecutor(id),
                                  .host_services = section.host_services});
      }
      for (const api::AgentMCPServer& server : section.mcp) {
        if (!open_mcp || !OfferedInScope(server.scope, project_id)) continue;
        Result<MCPTools> served = open_mcp(session.ctx_, server, *values, *record);
        if (!served.ok()) continue;
        // Set even when the server lists no tools: it is running, so its plug-in's lease must be
        // kept until connections_ are stopped.
        opened_server = true;
        for (ToolRegistration& tool : served->tools) session.tools_.push_back(std::move(tool));
        session.connections_.push_back(std::move(served->stop));
      }
    }
    // With three tools before and three after, the lease is kept only if a server was opened;
    // otherwise it goes back at once.
    if (session.tools_.size() > before || opened_server) {
      session.releases_.push_back(std::move(*lease));
    } else {
      (*lease)();
    }
  }
}

std::shared_ptr<ToolSession> ToolSessions::ToolSession(const std::string& project_id,
                                                       const std::string& session_id,
                                                       const std::string& run_id) const {
  std::lock_guard lock(runs_->mu);
  auto it = runs_->sessions.find(run_id);
  if (it == runs_->sessions.end()) return nullptr;
  const api::ToolScope& scope = it->second->Scope();
  // A known run id with another project or session answers null, just like an unknown one. A
  // session stays findable while Close waits for its calls, but Execute already refuses new ones.
  if (scope.project_id != project_id || scope.session_id != session_id) return nullptr;
  return it->second;
}

}  // namespace pluvo::service::pluginstore
