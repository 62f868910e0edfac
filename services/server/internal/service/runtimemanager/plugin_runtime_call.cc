/*
 * Serves the runtime requests of one plug-in tool call: the name after a fixed method prefix picks
 * a JSON request type, a handler works through the manager and the runtime host, and a JSON record
 * goes back. Apart from unlock, which goes by token, every handler first describes the resource,
 * which ties it to the plug-in's own catalog tree, counts a use and caches the result. One mutex
 * covers each method and the closing, so cache, held locks and readable directories need no
 * further locking. Preparing a resource also needs the manager's claim, granted only when nobody
 * else counts as a user.
 */
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "packages/runtime/catalog/registration.h"
#include "packages/runtime/handle/errors.h"
#include "packages/tools/pluginhost/service_endpoint.h"
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"
#include "services/server/internal/service/runtimemanager/plugin_inputs.h"
#include "services/server/internal/service/runtimemanager/sources/installation.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace ph = tools::pluginhost;
namespace pluginapi = modelplugins::pluginapi;

// Inclusive: a body of exactly 1 MiB still passes, one byte more is refused before any parsing.
constexpr size_t kMaxRuntimeRequestBytes = size_t{1} << 20;
constexpr std::string_view kMethodPrefix = "runtime-resources@1/";

// Request bodies are refused whole: plug-in code learns only that the shape is wrong.
template <typename T>
Result<T> DecodePluginResourceRequest(const json::Raw& body) {
  // An empty body is refused too, so a method without parameters of interest still needs a JSON
  // document.
  if (body.text().empty() || body.text().size() > kMaxRuntimeRequestBytes) {
    return Error("invalid runtime request size");
  }
  T out;
  if (json::UnmarshalComplete(body.text(), &out)) return Error("invalid runtime request");
  return out;
}

template <typename T>
Result<json::Raw> AnswerRecord(const T& record) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(record));
  return json::Raw(std::move(text));
}

// 26 characters of the RFC 4648 base32 alphabet over 128 random bits.
Result<std::string> NewLockToken() {
  // 16 bytes are 128 bits: 25 full groups of 5 use 125 of them, and the 3 left over make the 26th
  // character.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(16));
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // Bits already written out are left in the buffer and shift off its top end. At most 4 unread
    // bits meet the 8 new ones, so the 12 that matter fit easily in 32.
    buffer = (buffer << 8) | byte;
    bits += 8;
    // One byte yields one or two characters: the first leaves 3 bits after one character, the
    // second brings that to 11 and gives two, leaving 1.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits become the high bits of the last character, with zeros below: 3 bits are
  // shifted left by 2.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// These three limits are inclusive and are checked in Run before any input is copied, so an
// oversized request costs no staging work.
constexpr size_t kMaxActionArgs = 256;
constexpr size_t kMaxActionEnv = 128;
constexpr size_t kMaxActionInputs = 64;

// A service instance as plug-in code receives it.
struct PluginServiceInstance {
  std::string id;
  std::string project_id;
  std::string target;
  std::string state;
  int pid = 0;
  std::map<std::string, std::string> endpoints;
  Time started_at;
  Time stopped_at;
  std::string error;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &PluginServiceInstance::id),
                      json::Field("projectId", &PluginServiceInstance::project_id),
                      json::Field("target", &PluginServiceInstance::target),
                      json::Field("state", &PluginServiceInstance::state),
                      json::Field("pid", &PluginServiceInstance::pid, json::kOmitEmpty),
                      json::Field("endpoints", &PluginServiceInstance::endpoints, json::kOmitEmpty),
                      json::Field("startedAt", &PluginServiceInstance::started_at),
                      json::Field("stoppedAt", &PluginServiceInstance::stopped_at),
                      json::Field("error", &PluginServiceInstance::error, json::kOmitEmpty));
};

// Copies field by field, so a field added to the runtime's record reaches plug-in code only once
// it is added here and to kJsonFields as well.
PluginServiceInstance PluginInstanceOf(const runtime::services::ServiceInstance& i) {
  return {.id = i.id,
          .project_id = i.project_id,
          .target = i.target,
          .state = i.state,
          .pid = i.pid,
          .endpoints = i.endpoints,
          .started_at = i.started_at,
          .stopped_at = i.stopped_at,
          .error = i.error};
}

// The uses and locks are given back by Close alone, not by a destructor, so whoever opens a call
// has to run its release. The Manager is held by plain pointer and must outlive the call.
class PluginRuntimeCall final : public pluginapi::ToolHost, public pluginapi::StreamingToolHost {
 public:
  PluginRuntimeCall(Manager* manager, access::RuntimeUse use,
                    std::shared_ptr<access::ManagedRuntime> host,
                    std::shared_ptr<const runtime::catalog::CatalogSnapshot> snapshot,
                    std::vector<std::string> roots, std::string temporary)
      : manager_(manager),
        use_(std::move(use)),
        host_(std::move(host)),
        snapshot_(std::move(snapshot)),
        roots_(std::move(roots)),
        temporary_(std::move(temporary)) {
    // A plug-in without a registered catalog leaves source_ null. The call still opens, but
    // DescribeEntry then refuses every resource.
    if (snapshot_) source_ = catalog::DirectoryTree(snapshot_->dir());
  }

  Result<json::Raw> Call(const Context& ctx, std::string_view method,
                         const json::Raw& input) override {
    // A null emit makes Run leave the output sinks unset, so the action's output is not sent as
    // events.
    return CallWithEvents(ctx, method, input, nullptr);
  }

  Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                   const json::Raw& input,
                                   const pluginapi::ToolEventFunc& emit) override {
    // Held until the method returns, through long actions, waits and installations. Close
    // therefore blocks until a running method ends, and an emit callback must not call back into
    // this host and wait for the answer.
    std::lock_guard lock(mu_);
    if (closed_) return Error("plugin invocation has ended");
    // The operation ends with the caller, with the call's runtime use, and on return.
    auto [op, cancel] = WithCancel(ctx);
    // Declared after the lock and the operation's context, so it is destroyed before them: the
    // link to the runtime use is removed first, then the operation is cancelled, both while mu_ is
    // still held.
    struct Ender {
      CancelRegistration linked;
      CancelFunc cancel;
      ~Ender() {
        linked.Stop();
        cancel();
      }
    } ender{use_.ctx.AfterCancel([cancel = cancel] { cancel(); }), cancel};
    // Checked after the link is registered, so a runtime use that ended earlier is reported here
    // and one that ends later cancels op.
    PLUVO_TRY(use_.ctx.Err());
    if (!method.starts_with(kMethodPrefix)) return Error("unsupported runtime resource operation");
    const std::string_view name = method.substr(kMethodPrefix.size());
    if (name == "describe") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::ResourceRequest>(input));
      PLUVO_ASSIGN_OR_RETURN(ph::ResourceSnapshot snapshot, Describe(op, req.resource_id));
      return AnswerRecord(snapshot);
    }
    if (name == "run") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::ActionRequest>(input));
      return Run(op, req, emit);
    }
    if (name == "adapter" || name == "services" || name == "service-start" ||
        name == "service-stop" || name == "service-endpoint") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::ServiceRequest>(input));
      return ServiceMethod(op, name, req);
    }
    if (name == "prepare") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::PrepareRequest>(input));
      return Prepare(op, req);
    }
    if (name == "sources") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::ResourceRequest>(input));
      return Sources(op, req.resource_id);
    }
    if (name == "lock") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::LockRequest>(input));
      return Lock(op, req);
    }
    if (name == "unlock") {
      // The request is the receipt that "lock" answered with. The token alone finds the lock, so
      // no resource id is needed.
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::LockReceipt>(input));
      auto it = locks_.find(req.token);
      if (it == locks_.end()) return Error("unknown resource lock");
      // The entry leaves the map before the release runs, so neither a second unlock with this
      // token nor Close can release the lock again.
      Release release = std::move(it->second.release);
      locks_.erase(it);
      release();
      return json::Raw("{}");
    }
    if (name == "lock-state") {
      PLUVO_ASSIGN_OR_RETURN(auto req, DecodePluginResourceRequest<ph::LockRequest>(input));
      // Describing first limits the question to the plug-in's own resources. As a side effect the
      // resource counts as used until the call closes.
      PLUVO_TRY(Describe(op, req.resource_id).error());
      PLUVO_ASSIGN_OR_RETURN(ph::LockState state,
                             manager_->ResourceLockState(op, req.resource_id, req.key));
      return AnswerRecord(state);
    }
    return Error("unsupported runtime resource operation");
  }

  // Releases the locks, then the resource uses, then the runtime use; once.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Releases are called without a null check, which relies on every entry in both maps holding
    // one. Prepare clears an entry's release only right before erasing that entry, under the same
    // lock.
    for (auto& [token, held] : locks_) held.release();
    locks_.clear();
    for (auto& [id, described] : resources_) described.release();
    resources_.clear();
    use_.release();
  }

 private:
  // What the call remembers of a resource. The map key is the id the plug-in uses, while
  // runtime_project_id is the one host_ expects for actions and services.
  struct Described {
    ph::ResourceSnapshot snapshot;
    std::string runtime_project_id;
    std::optional<runtime::records::Project> project;  // when installed
    Release release;
  };
  // The resource id is kept so that Prepare can count how many uses of a resource come from this
  // call's own locks.
  struct HeldLock {
    std::string resource;
    Release release;
  };

  Result<ph::ResourceSnapshot> Describe(const Context& ctx, const std::string& resource_id) {
    PLUVO_ASSIGN_OR_RETURN(const Described* described, DescribeEntry(ctx, resource_id));
    return described->snapshot;
  }

  // Returns a pointer into resources_. Map nodes do not move, so it stays good while other
  // resources are described, but it ends when Prepare erases the entry. A repeated describe gives
  // the cached snapshot and counts no second use.
  Result<const Described*> DescribeEntry(const Context& ctx, const std::string& resource_id) {
    if (auto it = resources_.find(resource_id); it != resources_.end()) return &it->second;
    // The id is joined into file paths below, so it must be a single path segment: "a/b" and "."
    // are refused even where they are valid tree paths.
    if (!source_ || !catalog::ValidTreePath(resource_id) || resource_id == "." ||
        resource_id.find('/') != std::string::npos) {
      return Error("plugin resource unavailable");
    }
    // Ownership test: only a resource with a project.json in this plug-in's tree gets further.
    Result<std::string> project_json = source_->ReadFile(resource_id + "/project.json");
    if (!project_json.ok()) return Error("resource does not belong to this plugin");
    pluginstore::RuntimeResourceProject identity;
    // The file must name the same id as its directory. Unknown fields are let through because only
    // the two identity fields matter here.
    if (json::Unmarshal(*project_json, &identity, {.allow_unknown_fields = true}) ||
        identity.id != resource_id || identity.runtime_project_id.empty()) {
      return Error("invalid resource identity");
    }
    // The use is taken before the runtime is asked about the resource, and Undo gives it back on
    // each error return from here on.
    Result<Release> user = manager_->UsePluginResource(resource_id);
    if (!user.ok()) return Error("plugin resource is being changed");
    struct Undo {
      Release fn;
      ~Undo() {
        if (fn) fn();
      }
    } undo{*user};

    PLUVO_ASSIGN_OR_RETURN(std::vector<runtime::catalog::CatalogProject> projects,
                           host_->ListCatalogProjects(ctx));
    const runtime::catalog::CatalogProject* entry = nullptr;
    for (const auto& p : projects) {
      // Both ids have to match, so a catalog entry that merely shares the resource id but stands
      // for another runtime project is not taken for this one.
      if (p.id == resource_id && p.runtime_project_id == identity.runtime_project_id) {
        entry = &p;
        break;
      }
    }
    if (!entry) return Error("plugin resource is not registered");
    Described described{.snapshot = {.generation = manager_->RuntimeGeneration()},
                        .runtime_project_id = entry->runtime_project_id};
    ph::ResourceSnapshot& snapshot = described.snapshot;
    PLUVO_ASSIGN_OR_RETURN(std::string catalog_json, json::MarshalChecked(*entry));
    snapshot.catalog = json::Raw(std::move(catalog_json));
    // A resource that is not installed is still described, with only its catalog record. Run and
    // the service methods then refuse it, while Prepare can install it.
    if (entry->installed) {
      PLUVO_ASSIGN_OR_RETURN(runtime::records::Project project,
                             host_->GetProject(ctx, entry->runtime_project_id));
      PLUVO_ASSIGN_OR_RETURN(std::string project_json_text, json::MarshalChecked(project));
      snapshot.project = json::Raw(std::move(project_json_text));
      // Lets later actions of this call take inputs from the resource's directories. Every step
      // that can return an error comes before this, so a failed describe adds no directory, and
      // unset ones are skipped.
      for (const std::string* dir :
           {&project.data_dir, &project.source_dir, &project.cache_dir, &project.runs_dir}) {
        if (!dir->empty()) roots_.push_back(*dir);
      }
      described.project = std::move(project);
    }
    described.release = std::move(undo.fn);
    // A moved-from std::function may still hold its target, so it is cleared explicitly. Otherwise
    // Undo could give back the use that the cached entry now owns.
    undo.fn = nullptr;
    auto [it, inserted] = resources_.insert_or_assign(resource_id, std::move(described));
    return &it->second;
  }

  Result<json::Raw> Run(const Context& ctx, const ph::ActionRequest& req,
                        const pluginapi::ToolEventFunc& emit) {
    PLUVO_ASSIGN_OR_RETURN(const Described* described, DescribeEntry(ctx, req.resource_id));
    if (!described->project) return Error("plugin resource is not installed");
    const std::vector<std::string>& actions = described->project->actions;
    // The list comes from the project record as it was described, so the plug-in can name only
    // actions the installed project declares.
    if (std::find(actions.begin(), actions.end(), req.action) == actions.end()) {
      return Error("undeclared resource action");
    }
    runtime::actions::ActionRequest request;
    // A request without a body is allowed and runs the action with default settings. Only a body
    // that is present has to parse completely.
    if (!req.request.empty() && json::UnmarshalComplete(req.request.text(), &request)) {
      return Error("invalid runtime request");
    }
    if (request.args.size() > kMaxActionArgs || request.env.size() > kMaxActionEnv ||
        request.inputs.size() > kMaxActionInputs) {
      return Error("runtime request exceeds limits");
    }
    // Reads from roots_, which depends on the order of calls: inputs from another resource's
    // directories are accepted only if that resource was described earlier in this call.
    PLUVO_ASSIGN_OR_RETURN(StagedInputs staged,
                           StagePluginInputs(ctx, roots_, temporary_, request.inputs));
    // Runs on every way out, including cancellation, and only after RunAction has returned, since
    // the action reads the staged copies.
    OnExit cleanup([fn = staged.cleanup] { fn(); });
    request.inputs = std::move(staged.inputs);
    // Both sinks share one mutex, so an event of one stream is not sent while the other is in the
    // middle of a write.
    auto writer_mu = std::make_shared<std::mutex>();
    if (emit) {
      request.stdout_sink = ActionEventWriter("stdout", writer_mu, emit);
      request.stderr_sink = ActionEventWriter("stderr", writer_mu, emit);
    }
    const std::string project_id = described->runtime_project_id;
    auto [result, err] = host_->RunAction(ctx, project_id, req.action, std::move(request));
    // A cancelled call ends with the context's error rather than looking like an action that ran
    // and failed.
    PLUVO_TRY(ctx.Err());
    PLUVO_ASSIGN_OR_RETURN(std::string result_json, json::MarshalChecked(result));
    // The runtime's own failure text stays on this side: the plug-in sees failed and the
    // fields the run filled.
    return AnswerRecord(
        ph::ActionResponse{.result = json::Raw(std::move(result_json)),
                           .failed = static_cast<bool>(err) || result.exit_code != 0});
  }

  Result<json::Raw> ServiceMethod(const Context& ctx, std::string_view name,
                                  const ph::ServiceRequest& req) {
    PLUVO_ASSIGN_OR_RETURN(const Described* described, DescribeEntry(ctx, req.resource_id));
    if (!described->project) return Error("plugin resource is not installed");
    // The adapter is read from the plug-in's own catalog tree, not from the request, so the call
    // cannot bring in services that the tree does not declare.
    PLUVO_ASSIGN_OR_RETURN(std::string adapter_json,
                           source_->ReadFile(req.resource_id + "/adapter.json"));
    runtime::records::Adapter adapter;
    if (json::UnmarshalComplete(adapter_json, &adapter)) return Error("invalid resource adapter");
    const std::string project_id = described->runtime_project_id;
    if (name == "adapter") {
      PLUVO_ASSIGN_OR_RETURN(runtime::records::Adapter stored,
                             host_->UpdateProjectAdapter(ctx, project_id, std::move(adapter)));
      // The project is read again after the update and replaces the cached copy, so later methods
      // of this call check against the stored project and not the one first described.
      PLUVO_ASSIGN_OR_RETURN(runtime::records::Project project, host_->GetProject(ctx, project_id));
      Described& cached = resources_.at(req.resource_id);
      PLUVO_ASSIGN_OR_RETURN(std::string project_json, json::MarshalChecked(project));
      cached.snapshot.project = json::Raw(std::move(project_json));
      cached.project = std::move(project);
      return AnswerRecord(stored);
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<runtime::services::ServiceInstance> listed,
                           host_->ListServiceInstances(ctx));
    // Keeps only instances of this project whose target the adapter declares. List, stop and
    // endpoint all work from this list, so other instances can be neither seen nor stopped.
    std::vector<runtime::services::ServiceInstance> kept;
    for (auto& instance : listed) {
      if (instance.project_id == project_id && adapter.services.contains(instance.target)) {
        kept.push_back(std::move(instance));
      }
    }
    if (name == "services") {
      std::vector<PluginServiceInstance> out;
      for (const auto& instance : kept) out.push_back(PluginInstanceOf(instance));
      return AnswerRecord(out);
    }
    if (name == "service-stop") {
      auto it = std::find_if(kept.begin(), kept.end(),
                             [&](const auto& i) { return i.id == req.instance_id; });
      if (it == kept.end()) return Error("service instance does not belong to this resource");
      // The instance can end between the listing and this call. Not found and not running
      // therefore count as success, as the wanted state is reached.
      Error err = host_->StopService(ctx, it->id);
      if (err && !Is(err, runtime::handle::ErrNotFound()) &&
          !Is(err, runtime::handle::ErrNotRunning())) {
        return err;
      }
      return json::Raw("{}");
    }
    // Without a target the catalog's primary service is meant. If there is none, the empty name
    // goes through the same check as a requested one.
    const std::string target = req.target.empty() ? CatalogPrimaryService(*described) : req.target;
    const std::vector<std::string>& declared = described->project->services;
    // The service must be declared twice, in the tree's adapter and in the installed project, so
    // one that only a newer adapter.json knows is refused until the project has it too.
    if (!adapter.services.contains(target) ||
        std::find(declared.begin(), declared.end(), target) == declared.end()) {
      return Error("undeclared resource service");
    }
    if (name == "service-start") {
      PLUVO_ASSIGN_OR_RETURN(runtime::services::ServiceInstance started,
                             StartResourceService(ctx, req.resource_id, project_id, target));
      return AnswerRecord(PluginInstanceOf(started));
    }
    // service-endpoint
    const runtime::services::ServiceInstance* live = nullptr;
    // Takes the first match in the runtime's order. A starting instance counts as live, so asking
    // for an endpoint during start-up does not start a second one.
    for (const auto& instance : kept) {
      if (instance.target == target &&
          (instance.state == "starting" || instance.state == "running")) {
        live = &instance;
        break;
      }
    }
    // Lives outside the branch because live may point to it until the URL has been built.
    runtime::services::ServiceInstance started;
    if (!live) {
      if (!req.start) return Error("resource service is not running");
      PLUVO_ASSIGN_OR_RETURN(started,
                             StartResourceService(ctx, req.resource_id, project_id, target));
      live = &started;
    }
    // An empty URL becomes an error even right after a successful start. The instance is left
    // running, and a later request can find it through the list above.
    const std::string url = ph::ServiceEndpoint(target, *live);
    if (url.empty()) return Error("resource service is not ready");
    return AnswerRecord(ph::ServiceEndpointResult{.url = url});
  }

  Result<json::Raw> Prepare(const Context& ctx, const ph::PrepareRequest& req) {
    PLUVO_ASSIGN_OR_RETURN(const Described* described, DescribeEntry(ctx, req.resource_id));
    // The text was marshalled from the catalog record, so it is expected to be an object. Parsing
    // is set not to throw, and value() gives false for a key that is absent.
    const nlohmann::ordered_json catalog =
        nlohmann::ordered_json::parse(described->snapshot.catalog.text(), nullptr, false);
    const bool installed = catalog.value("installed", false);
    const bool update_available = catalog.value("updateAvailable", false);
    // An installed resource is changed only when an update is both requested and available.
    // Installed with update = true but nothing newer answers with the cached snapshot; one not yet
    // installed goes on regardless of the flag.
    if (installed && (!req.update || !update_available)) return AnswerRecord(described->snapshot);
    // Tested before the claim, so this failure leaves no change mark to lift.
    auto* waiter = dynamic_cast<access::InstallationWaiter*>(host_.get());
    if (!waiter) return Error("Runtime cannot wait for plugin resources");

    // This call's own holds do not keep it from changing the resource.
    int64_t holds = 1;
    // One for the describe plus one for each lock this call has on the resource: with two locks
    // holds is 3, and the claim succeeds once the total count is exactly 3.
    for (const auto& [token, held] : locks_) holds += held.resource == req.resource_id ? 1 : 0;
    Release mark;
    // An empty claim means the count does not match yet, so it is tried again every 50 ms until
    // the operation ends. An error, such as another change in progress, ends the attempt at once.
    for (;;) {
      PLUVO_ASSIGN_OR_RETURN(std::optional<Release> claimed,
                             manager_->ClaimPluginResourceChange(req.resource_id, holds));
      if (claimed) {
        mark = std::move(*claimed);
        break;
      }
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
    }
    // The claim took the describe's use: the entry goes without giving it back again.
    resources_.at(req.resource_id).release = nullptr;
    // described points into this entry, so nothing below may use it. The Describe at the end
    // builds a new one and counts a new use; if the installation fails, the call simply has no
    // entry until the next describe.
    resources_.erase(req.resource_id);

    Result<runtime::records::Installation> started =
        host_->StartCatalogInstallation(req.resource_id);
    if (!started.ok()) {
      mark();
      return started.error();
    }
    manager_->RememberPluginResourceInstallation(req.resource_id, started->id);
    Result<runtime::records::Installation> final =
        WaitResourceInstallation(ctx, *waiter, started->id);
    // Lifted whether the installation worked or not, and before the Describe below, which asks for
    // a use of the resource again and fails while that is refused.
    mark();
    if (!final.ok()) return final.error();
    if (final->state != "succeeded") return Error("resource preparation failed");
    PLUVO_ASSIGN_OR_RETURN(ph::ResourceSnapshot snapshot, Describe(ctx, req.resource_id));
    return AnswerRecord(snapshot);
  }

  // Waits for the installation to end for real; the end of ctx cancels it once.
  Result<runtime::records::Installation> WaitResourceInstallation(
      const Context& ctx, access::InstallationWaiter& waiter, const std::string& id) {
    auto cancel_mu = std::make_shared<std::mutex>();
    std::shared_ptr<access::ManagedRuntime> host = host_;
    // The callback owns shares of the mutex and the host and a copy of the id, so it depends on
    // nothing in this stack frame.
    CancelRegistration armed = ctx.AfterCancel([cancel_mu, host, id] {
      std::lock_guard lock(*cancel_mu);
      host->CancelInstallation(id).error().Ignore();
    });
    // Waits on the background context on purpose: when ctx ends, the callback asks for
    // cancellation and this wait goes on until the installation has really stopped, so the caller
    // does not lift the change mark too early.
    Error waited = waiter.WaitInstallation(Context::Background(), id);
    if (!armed.Stop()) {
      std::lock_guard lock(*cancel_mu);  // a cancel already begun has returned
    }
    // Cancellation comes before the wait's own result, so a call that was cancelled reports that
    // even if the installation still finished.
    PLUVO_TRY(ctx.Err());
    PLUVO_TRY(waited);
    return host_->GetInstallation(id);
  }

  static std::string CatalogPrimaryService(const Described& described) {
    nlohmann::ordered_json catalog =
        nlohmann::ordered_json::parse(described.snapshot.catalog.text(), nullptr, false);
    if (!catalog.is_object() || !catalog.contains("primaryService") ||
        !catalog["primaryService"].is_string()) {
      return "";
    }
    return catalog["primaryService"].get<std::string>();
  }

  Result<runtime::services::ServiceInstance> StartResourceService(const Context& ctx,
                                                                  const std::string& resource_id,
                                                                  const std::string& project_id,
                                                                  const std::string& target) {
    // Preparation comes before the start, and its failure means the service is not started at all.
    PLUVO_TRY(manager_->PreparePluginResource(ctx, resource_id));
    auto [instance, err] = host_->StartService(ctx, project_id, target);
    if (err) return err;
    // The answer is checked against the request, so an instance of another project or target is
    // not handed to the plug-in.
    if (instance.project_id != project_id || instance.target != target) {
      return Error("unexpected service identity");
    }
    return instance;
  }

  Result<json::Raw> Sources(const Context& ctx, const std::string& resource_id) {
    // Besides checking ownership, this ensures that source_ is set before it is merged below, as
    // DescribeEntry fails without it.
    PLUVO_TRY(Describe(ctx, resource_id).error());
    // The snapshot holds only the plug-in's projects: the settings documents come from the
    // root catalog, as for the resource's installation.
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const catalog::Tree> root, catalog::FS());
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const catalog::Tree> tree,
                           catalog::Merge({root, source_}));
    PLUVO_ASSIGN_OR_RETURN(runtime::handle::CatalogInstallationSettings settings,
                           sources::ResolveRuntimeCatalogInstallationSettings(
                               ctx, manager_->app_settings().get(), resource_id, {tree}));
    // The answer is [null], [primary] or [primary, fallback], where each entry after the first
    // form is the environment of one download source.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (!settings.disable_builtin_fallback) {
      out.push_back(nullptr);  // the resource declares no download-source settings
    } else {
      out.push_back(settings.primary.environment);
      if (settings.fallback) out.push_back(settings.fallback->environment);
    }
    return json::Raw(out.dump());
  }

  Result<json::Raw> Lock(const Context& ctx, const ph::LockRequest& req) {
    PLUVO_TRY(Describe(ctx, req.resource_id).error());
    // With wait set this can block while mu_ is held, so no unlock of the same call can run until
    // the lock is granted or the operation ends.
    PLUVO_ASSIGN_OR_RETURN(
        Release release,
        manager_->AcquireResourceLock(ctx, req.resource_id, req.key, req.exclusive, req.wait));
    Result<std::string> token = NewLockToken();
    // Without a token the plug-in could not name the lock to unlock it, so it is given back at
    // once.
    if (!token.ok()) {
      release();
      return token.error();
    }
    locks_[*token] = HeldLock{req.resource_id, std::move(release)};
    return AnswerRecord(ph::LockReceipt{.token = *token});
  }

  // Guards closed_, roots_ and both maps.
  std::mutex mu_;
  bool closed_ = false;
  Manager* manager_;
  access::RuntimeUse use_;
  std::shared_ptr<access::ManagedRuntime> host_;
  std::shared_ptr<const runtime::catalog::CatalogSnapshot> snapshot_;
  std::shared_ptr<const catalog::Tree> source_;
  // Starts with the two directories given at opening and only grows, as installed resources are
  // described.
  std::vector<std::string> roots_;
  std::string temporary_;
  std::map<std::string, Described> resources_;
  std::map<std::string, HeldLock> locks_;
};

}  // namespace

runtime::runner::OutputSink ActionEventWriter(std::string stream, std::shared_ptr<std::mutex> mu,
                                              pluginapi::ToolEventFunc emit) {
  return [stream = std::move(stream), mu = std::move(mu),
          emit = std::move(emit)](std::string_view data) -> Error {
    std::lock_guard lock(*mu);
    // A write of 40000 bytes becomes events of 16384, 16384 and 7232 bytes, sent without events of
    // the other stream between them. An empty write sends none.
    for (size_t at = 0; at < data.size(); at += kMaxActionEventBytes) {
      const ph::ActionEvent event{.stream = stream,
                                  .data = std::string(data.substr(at, kMaxActionEventBytes))};
      PLUVO_TRY(emit(json::Raw(json::Marshal(event))));
    }
    return Error();
  };
}

// Has three outcomes: an error if a change is already marked, an empty optional if the use count
// differs from holds, or a release that lifts the new mark. Comparing, giving up one use and
// marking happen under a single hold of catalog_mu_.
Result<std::optional<Release>> Manager::ClaimPluginResourceChange(std::string_view resource_id,
                                                                  int64_t holds) {
  std::lock_guard lock(catalog_mu_);
  auto changing = plugin_resource_changing_.find(resource_id);
  if (changing != plugin_resource_changing_.end() && changing->second) {
    return Error("resource is being changed");
  }
  auto users = plugin_resource_users_.find(resource_id);
  const int64_t count = users == plugin_resource_users_.end() ? 0 : users->second;
  if (count != holds) return std::optional<Release>();
  // Only the caller's describe use is given up; uses held by its locks stay counted. A count of 3
  // drops to 2, a count of 1 removes the entry.
  if (users != plugin_resource_users_.end() && --users->second <= 0) {
    plugin_resource_users_.erase(users);
  }
  plugin_resource_changing_[std::string(resource_id)] = true;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return std::optional<Release>(Release([this, ended, id = std::string(resource_id)] {
    // The flag is shared by all copies of the release, so only the first call has an effect. A
    // repeated one would otherwise erase the mark of a later change to the same resource. The
    // release takes catalog_mu_ itself, so it must not be called with that lock held.
    if (ended->exchange(true)) return;
    std::lock_guard lock(catalog_mu_);
    plugin_resource_changing_.erase(id);
  }));
}

// Returns a shared pointer, so a call keeps the snapshot it opened with even if the map entry is
// replaced. An unknown plug-in gives null.
std::shared_ptr<const runtime::catalog::CatalogSnapshot> Manager::PluginCatalogSnapshot(
    std::string_view plugin_id) const {
  std::lock_guard lock(catalog_mu_);
  auto it = runtime_catalogs_.find(plugin_id);
  return it == runtime_catalogs_.end() ? nullptr : it->second;
}

Result<pluginapi::ToolCallHost> OpenPluginRuntimeCall(Manager& manager, const Context& ctx,
                                                      std::string_view plugin_id,
                                                      std::string_view work_dir,
                                                      std::string_view call_temp_dir) {
  // The runtime use is taken before the current runtime is looked up. Until the call object owns
  // it, a failure has to release it by hand.
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, manager.BeginRuntimeUse(ctx));
  Result<std::shared_ptr<access::ManagedRuntime>> host = manager.CurrentRuntime();
  if (!host.ok()) {
    use.release();
    return host.error();
  }
  auto call = std::make_shared<PluginRuntimeCall>(
      &manager, std::move(use), *host, manager.PluginCatalogSnapshot(plugin_id),
      std::vector<std::string>{std::string(work_dir), std::string(call_temp_dir)},
      std::string(call_temp_dir));
  // The host and the release each hold a share of the call, so after the release a remaining host
  // pointer still works and answers that the invocation has ended.
  return pluginapi::ToolCallHost{.host = call, .release = [call] { call->Close(); }};
}

Result<pluginapi::ToolCallHost> ManagerRuntimeCalls::OpenPluginRuntimeCall(
    const Context& ctx, std::string_view plugin_id, std::string_view work_dir,
    std::string_view call_temp_dir) {
  // The namespace is needed: inside this class the bare name would find this member instead of the
  // free function.
  return runtimemanager::OpenPluginRuntimeCall(*manager_, ctx, plugin_id, work_dir, call_temp_dir);
}

}  // namespace pluvo::service::runtimemanager
