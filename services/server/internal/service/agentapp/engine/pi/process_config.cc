/*
 * Turns a run request into what pi is started with. NewProcessConfig returns a resolver that, at
 * each call, chooses the pi home, has the model configuration prepared, checks the selected model
 * against it and assembles paths, environment and failure texts. The order is fixed by the data:
 * the preparer receives the home and the bridge token through the context, and the model check,
 * the environment and the list of secrets all need what it returns. With an account in the context
 * the home lies under that account's session directory; without one it is the home the preparer
 * names.
 */
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "packages/agentpi/engine.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

// POSIX has programs declare this variable themselves, and it must be at global scope to name the
// C library's.
extern char** environ;

namespace pluvo::service::agentapp::engine::pi {

using namespace pluvo::strings;  // NOLINT: trimming and prefix helpers throughout
namespace {

// Both values are strings, so each needs a key of its own to be told apart in a context.
const ContextKey<std::string> kRunHomeKey;
const ContextKey<std::string> kRunBridgeTokenKey;

// Escapes one path segment: unreserved characters and the sub-delimiters stay.
std::string PathEscape(std::string_view text) {
  // "/", "?", "#" and "%" are not in the list, so an id stays a single segment: "a/b c" becomes
  // "a%2Fb%20c".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  // Read as unsigned char because std::isalnum is undefined for negative values, and so that a
  // byte above 7F prints as two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for "%", two digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// What a model failure text must never show: every value the model configuration hands pi
// (the connections' keys among them) and the run's bridge token.
std::vector<std::string> ModelSecrets(const RuntimeConfig& runtime,
                                      const agentcontracts::AgentRunRequest& request) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : runtime.env) {
    // An empty text occurs at every position of a message and cannot be masked meaningfully.
    if (!value.empty()) secrets.push_back(value);
  }
  if (!request.bridge_token.empty()) secrets.push_back(request.bridge_token);
  return secrets;
}

}  // namespace

Context WithRunHome(const Context& ctx, std::string path) {
  return WithValue(ctx, kRunHomeKey, std::move(path));
}
// Empty when no home was set, as in a run without an account.
std::string RunHome(const Context& ctx) {
  const std::string* v = ctx.Value(kRunHomeKey);
  return v ? *v : "";
}
Context WithRunBridgeToken(const Context& ctx, std::string token) {
  return WithValue(ctx, kRunBridgeTokenKey, std::move(token));
}
// Empty both when no token was set and when the request carried an empty one.
std::string RunBridgeToken(const Context& ctx) {
  const std::string* v = ctx.Value(kRunBridgeTokenKey);
  return v ? *v : "";
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // environ is null after clearenv(); otherwise the list ends with a null pointer.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Collects the variables in a map, which leaves one value per name and gives the sorted order. The
// allow list applies to base alone; overlay variables are taken as given.
std::vector<std::string> AgentProcessEnvironmentFrom(
    const std::vector<std::string>& base,
    const std::vector<std::map<std::string, std::string>>& overlays) {
  std::map<std::string, std::string> values;
  for (const std::string& entry : agentpi::BaseEnvironment(base)) {
    size_t eq = entry.find('=');
    // Entries without "=" or without a name are dropped. The split is at the first "=", so "A=b=c"
    // gives A the value "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& overlay : overlays) {
    // Later overlays win over earlier ones and over the base.
    for (const auto& [name, value] : overlay) values[name] = value;
  }
  // pi talks to the server's bridge on loopback; a proxy must never see that traffic.
  std::vector<std::string> exempt = {"127.0.0.1", "localhost", "::1"};
  if (auto it = values.find("NO_PROXY"); it != values.end() && !it->second.empty()) {
    exempt.push_back(it->second);
  }
  if (auto it = values.find("no_proxy"); it != values.end() && !it->second.empty()) {
    exempt.push_back(it->second);
  }
  std::string joined = JoinStrings(exempt, ",");
  // Both spellings are set to the same list, because programs differ in which one they read.
  values["NO_PROXY"] = joined;
  values["no_proxy"] = joined;
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

// The returned function holds its own copies and can outlive the arguments. Its checks run from
// specific to general: the connection's rules, a wait that is too long, any other rate limit, then
// the generic text.
std::function<Error(const std::string&, const std::string&)> AgentModelFailure(
    const AgentConnections& connections, std::vector<std::string> secrets) {
  return [connections, secrets = std::move(secrets)](const std::string& connection_id,
                                                     const std::string& message) {
    const std::string lowered = ToLower(message);
    std::string where;
    if (auto it = connections.find(connection_id); it != connections.end()) {
      // An endpoint the user configured is named, so they know which one to check.
      const auto& connection = it->second;
      // The text begins with a blank so that it can follow the generic sentence directly; the
      // rate-limit texts cut it off with substr(1) and put the rest in parentheses.
      if (!connection.credential_ref.empty() && !connection.base_url.empty()) {
        where = " \"" + (connection.label.empty() ? connection.id : connection.label) + "\" at " +
                connection.base_url;
      }
      // The first match in the rules' order wins, ignoring case, and its text is returned without
      // the label and address.
      for (const auto& rule : it->second.failures) {
        if (!Contains(lowered, ToLower(rule.contains))) continue;
        auto text = [&](const char* lang) {
          auto m = rule.message.find(lang);
          return m == rule.message.end() ? std::string() : m->second;
        };
        return Error(text("zh-CN") + " / " + text("en"));
      }
    }
    // A rate limit is no fault of the connection: the user is told to wait, not to check it.
    if (Contains(message, "要求的等待超过 60 秒")) {
      // Has to come before the general rate-limit check, since such a message may also mention the
      // rate limit and would then be said to have been retried.
      return Error(
          "模型服务限流，要求等待超过 60 秒，本轮已停止；请稍后再发送 / The model service is "
          "rate-limiting requests and asked to wait more than 60 s, so this turn stopped; send it "
          "again later" +
          (where.empty() ? "" : " (" + where.substr(1) + ")"));
    }
    // The model client's refusals begin with their status.
    if (lowered.rfind("429", 0) == 0 || Contains(lowered, "rate limit") ||
        Contains(lowered, "rate_limit") || Contains(lowered, "too many requests")) {
      // The status counts only at the very start: "429 slow down" ends here, while "took 429 ms"
      // falls through to the generic text.
      return Error(
          "模型服务限流，按其要求等待并重试后仍被拒绝；请稍后再试 / The model service is "
          "rate-limiting requests and still refused them after the waits it asked for; try again "
          "later" +
          (where.empty() ? "" : " (" + where.substr(1) + ")"));
    }
    // Of the built-in texts only this one quotes the reported message, so this is where the
    // secrets are needed.
    const std::string detail = agentpi::ModelErrorDetail(message, secrets);
    return Error(
        "模型请求失败，请检查所选连接 / Model request failed; check the selected connection" +
        where + (detail.empty() ? "" : ": " + detail));
  };
}

// Nothing is checked here: a missing bundle shows as an error of each resolve, not when the server
// sets this up. Copies of the resolver share one constant set of options.
ProcessConfigResolver NewProcessConfig(ProcessConfigOptions options) {
  auto opts = std::make_shared<const ProcessConfigOptions>(std::move(options));
  return [opts](const Context& ctx_in,
                const agentcontracts::AgentRunRequest& request) -> Result<PiEngineProcessConfig> {
    if (!opts->models) return Error("bundled Pi runtime is unavailable");
    if (opts->executable.empty() || opts->extension_path.empty()) {
      return opts->bundle_unavailable ? opts->bundle_unavailable
                                      : Error("bundled Pi runtime is unavailable");
    }
    // A copy, because the home and the token are added to it for the preparer; the caller's
    // context stays as it was.
    Context ctx = ctx_in;
    std::string bridge = ModelBridgeBaseURL(opts->bridge_url);
    const std::string account = domain::AccountID(ctx);
    std::string run_home;
    if (!account.empty()) {
      // A request without a session, such as a model listing, uses the account's "_catalog"
      // directory in place of a session's.
      const std::string session = request.session_id.empty() ? "_catalog" : request.session_id;
      run_home = filepath::Join(
          workspacepaths::AccountAgentSessionDir(request.workspace_dir, account, session), "pi");
      ctx = WithRunHome(ctx, run_home);
    }
    if (!request.owner_account_id.empty() && !request.run_id.empty()) {
      // Session "s1" and run "r1" add "/runs/s1/r1". A request without an owner or a run id keeps
      // the plain bridge URL and puts no token in the context.
      bridge += "/runs/" + PathEscape(request.session_id) + "/" + PathEscape(request.run_id);
      ctx = WithRunBridgeToken(ctx, request.bridge_token);
    }
    RuntimeConfig runtime;
    {
      auto end = agentpi::BeginStartupPhase(ctx, "model_configuration");
      Result<RuntimeConfig> prepared =
          opts->models->PrepareRuntimeConfig(ctx, request.workspace_dir, bridge);
      // Called before the error is returned, so the phase is closed with its outcome on failure
      // too.
      end(prepared.ok() ? Error() : prepared.error());
      if (!prepared.ok()) return prepared.error();
      runtime = std::move(*prepared);
    }
    PiEngineProcessConfig config;
    // A blank choice is valid and leaves model and provider empty. Any other must resolve against
    // the connections just prepared, or the call fails before pi is started.
    if (std::string choice = TrimSpaceCopy(request.model.value); !choice.empty()) {
      PLUVO_ASSIGN_OR_RETURN(modelplugins::pluginapi::AgentSelection selection,
                             ResolveAgentModelRoute(choice, runtime.connections));
      // An entry with the value false counts as switched on, so finding the connection in the map
      // is not enough.
      if (auto it = runtime.disabled_connections.find(selection.model_provider);
          it != runtime.disabled_connections.end() && it->second) {
        return Error(
            "所选模型连接已关闭或其插件未启用，请在“设置 > 模型连接”与“设置 > 插件”中检查 / "
            "The selected model connection is switched off or its plug-in is not enabled; check "
            "Settings > Model connections and Settings > Plug-ins");
      }
      config.model = selection.model;
      config.provider = selection.model_provider;
    }
    std::map<std::string, std::string> tools;
    if (opts->tool_environment) {
      auto end = agentpi::BeginStartupPhase(ctx, "tool_environment");
      tools = opts->tool_environment(Getenv("PATH"));
      end(Error());
    }
    // With an account in the context no skills are scanned and the list stays empty.
    if (opts->skill_paths && account.empty()) {
      auto end = agentpi::BeginStartupPhase(ctx, "skill_scan");
      Result<std::vector<std::string>> skills = opts->skill_paths(ctx);
      end(skills.ok() ? Error() : skills.error());
      if (!skills.ok()) return skills.error();
      config.skill_paths = std::move(*skills);
    }
    config.executable = opts->executable;
    config.extension_path = opts->extension_path;
    // For an account this is the path already handed to the preparer through the context, so both
    // sides use the same home.
    config.agent_directory = account.empty() ? runtime.pi_home : run_home;
    config.session_directory = filepath::Join(config.agent_directory, "sessions");
    config.config_revision = runtime.config_revision;
    config.connection_labels = runtime.connection_labels;
    config.connections = runtime.connections;
    config.disabled_connections = runtime.disabled_connections;
    // The tools come last, so their variables win over the model configuration's where both set a
    // name.
    config.environment = AgentProcessEnvironmentFrom(
        opts->base_environment ? opts->base_environment() : ProcessEnvironment(),
        {runtime.env, tools});
    // runtime is still read here, so the fields above are copied and must not be moved out of it.
    config.model_failure = AgentModelFailure(runtime.connections, ModelSecrets(runtime, request));
    config.model_idle_timeout = opts->model_idle_timeout;
    config.owner_marker = opts->owner_marker;
    config.network_access = opts->network_access.value_or(true);
    return config;
  };
}

}  // namespace pluvo::service::agentapp::engine::pi
