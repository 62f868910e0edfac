/*
 * Starts, stops, lists and inspects groups of dependent services, and opens their logs. A start
 * takes the project lock, then StartLocked works out the dependency closure, reserves ports,
 * prepares the commands and probes, writes a "starting" row and hands the plan to the supervisor.
 * Up to the row the reservations belong to a scope guard, after it to the instance id. A stop
 * takes no project lock and polls the row while a start has not yet reached the supervisor. The
 * read functions ask the supervisor first and fall back to the stored row, so ended instances can
 * still be inspected.
 */
#include "packages/runtime/services/instances.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/services.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/records/retention.h"

namespace pluvo::runtime::services {
namespace {

using namespace std::chrono_literals;

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The host name of a URL's authority, without its port.
std::string HostName(std::string_view authority) {
  // "[::1]:8188" gives "::1", the text between the brackets. An opening bracket that is never
  // closed gives an empty name, which ResolveReadiness refuses.
  if (strings::HasPrefix(authority, "[")) {
    size_t end = authority.find(']');
    return end == std::string_view::npos ? "" : std::string(authority.substr(1, end - 1));
  }
  // Without a colon, find gives npos and the whole authority is the host; ":9000" gives an empty
  // host.
  return std::string(authority.substr(0, authority.find(':')));
}

Result<std::string> ResolvePath(std::string_view base_url, std::string_view path) {
  PLUVO_ASSIGN_OR_RETURN(URL base, ParseURL(base_url));
  PLUVO_ASSIGN_OR_RETURN(URL ref, ParseURL(path));
  if (!ref.scheme.empty()) return ref.String();
  if (!ref.host.empty()) {
    ref.scheme = base.scheme;
    return ref.String();
  }
  base.path = ref.path;
  base.raw_path = ref.raw_path;
  base.raw_query = ref.raw_query;
  base.force_query = ref.force_query;
  base.fragment = ref.fragment;
  base.raw_fragment = ref.raw_fragment;
  return base.String();
}

// Turns the supervisor's missing-engine error into the handle error that callers test for with Is;
// the original goes in as text only. Other errors, and no error, pass through unchanged.
Error MapServiceError(const Error& err) {
  if (err && Is(err, processcompose::ErrProcessComposeUnavailable())) {
    return Errorf("%w: %v", handle::ErrRuntimeDependencyUnavailable(), err);
  }
  return err;
}

// Rebuilds an instance from its stored row, for when the supervisor has no live record.
Result<ServiceInstance> FromRecord(const store::ServiceRecord& row) {
  ServiceInstance out{.id = row.id,
                      .project_id = row.project_id,
                      .target = row.target,
                      .state = row.state,
                      .pid = static_cast<int>(row.pid),
                      .started_at = row.started_at,
                      .stopped_at = row.stopped_at,
                      .error = row.error};
  // The column holds a JSON object from service name to URL. An empty column leaves the endpoints
  // empty; text that does not decode fails the whole conversion.
  if (!row.endpoints_json.empty()) {
    if (Error err = json::UnmarshalComplete(row.endpoints_json, &out.endpoints)) {
      return Errorf("decode service endpoints: %w", err);
    }
  }
  return out;
}

// Puts store errors into the handle package's terms, so that callers can recognise an unknown id
// as handle::ErrNotFound.
Result<store::ServiceRecord> LoadRow(handle::Runtime& rt, const Context& ctx, std::string_view id) {
  Result<store::ServiceRecord> row = rt.state().GetService(ctx, id);
  if (!row.ok()) return handle::MapStoreError(row.error());
  return row;
}

// Everything of a start after the project lock: the closure's commands, the reservations and
// the row, then the supervisor.
std::pair<ServiceInstance, Error> StartLocked(handle::Runtime& rt, const Context& ctx,
                                              const records::LoadedProject& loaded,
                                              const std::string& target) {
  const records::ProjectSpec& spec = loaded.spec;
  // The target and the services it depends on, keyed by name. An unknown target fails here, before
  // anything is reserved.
  Result<std::map<std::string, records::Service>> closure =
      handle::ServiceClosure(spec.adapter.services, target);
  if (!closure.ok()) return {{}, closure.error()};
  // Comes before the reservations, so a missing engine leaves nothing to undo.
  if (Error err =
          install::PrepareProjectSupervisor(rt, ctx, spec.adapter, spec.engine_download_base_urls,
                                            spec.disable_official_fallback, nullptr)) {
    return {{}, err};
  }
  auto reserved = ReserveServiceEndpoints(rt, *closure);
  if (!reserved.ok()) return {{}, reserved.error()};
  auto& [endpoints, keys] = *reserved;
  // Until the row exists, a failure gives the reservations back.
  bool committed = false;
  OnExit unreserve{[&] {
    if (!committed) rt.ReleasePortKeys(keys);
  }};

  Result<std::string> id = handle::RandomID();
  if (!id.ok()) return {{}, id.error()};
  processcompose::ServicePlan plan{.instance_id = *id,
                                   .project_id = loaded.project.id,
                                   .target = target,
                                   .root_dir = loaded.project.root_dir};
  // Absolute form of the directory that the row below stores as relative_dir. Both must name the
  // same place, since ServiceLogs later finds the files through the row alone.
  const std::string instance_dir = filepath::Join(loaded.project.root_dir, "services", *id);
  std::map<std::string, std::string> urls;
  for (const auto& [name, service] : *closure) {
    // Built from the endpoints of the whole closure, so a service can also name one that starts
    // after it.
    const actions::Values values = ServiceRuntimeValues(name, endpoints);
    Result<runner::Command> command =
        actions::PrepareCommand(rt, ctx, service.command, "", values, loaded.project, spec);
    if (!command.ok()) return {{}, Errorf("prepare service %q: %w", name, command.error())};
    auto endpoint = endpoints.find(name);
    // Stays empty for a service without an endpoint; a readiness path then fails in
    // ResolveReadiness, while a full readiness URL still works.
    const std::string url = endpoint == endpoints.end() ? "" : endpoint->second.url;
    auto readiness = ResolveReadiness(service.readiness, url, values);
    if (!readiness.ok()) {
      return {{}, Errorf("prepare service %q readiness: %w", name, readiness.error())};
    }
    // Only services with an endpoint reach the row's JSON and thus the endpoints of a rebuilt
    // instance.
    if (!url.empty()) urls[name] = url;
    plan.services[name] = {.name = name,
                           .command = std::move(*command),
                           .depends_on = service.depends_on,
                           .restart = service.restart,
                           .readiness = std::move(*readiness),
                           .endpoint = url,
                           .log_path = filepath::Join(instance_dir, name + ".log")};
  }
  Result<std::string> endpoints_json = json::MarshalChecked(urls);
  if (!endpoints_json.ok()) return {{}, endpoints_json.error()};
  store::ServiceRecord row{.id = *id,
                           .project_id = loaded.project.id,
                           .target = target,
                           .state = "starting",
                           .relative_dir = filepath::Join(loaded.row.relative_dir, "services", *id),
                           .endpoints_json = *endpoints_json,
                           .started_at = Time::Now()};
  // On failure committed is still false, so the guard releases the ports.
  if (Error err = rt.state().CreateService(ctx, row)) return {{}, handle::MapStoreError(err)};
  // From here the ports belong to the instance id. The guard has to be disarmed, or it would free
  // the ports of a running instance on return.
  rt.CommitInstancePorts(*id, keys);
  committed = true;

  // On success nothing more is written to the row here, so it can still say "starting" for a
  // moment after the caller has its instance.
  auto [instance, start_err] = rt.supervisor().Start(ctx, plan);
  if (!start_err) return {instance, Error()};
  // The guard no longer acts, so a failed start has to free the ports by instance id.
  rt.ReleaseInstancePorts(*id);
  row.state = "failed";
  row.error = start_err.Message();
  row.stopped_at = Time::Now();
  Error result = MapServiceError(start_err);
  // Uses a background context because the start may have failed through cancellation of ctx, and
  // the row must still leave "starting": StopService keeps polling for as long as it reads that
  // state.
  if (Error err = rt.state().UpdateService(Context::Background(), row)) {
    result = Join(result, Errorf("persist failed service state: %w", err));
  }
  // The instance goes back together with the error, so the caller can find the failed row and its
  // logs.
  return {instance, result};
}

}  // namespace

Result<std::pair<Endpoints, std::vector<std::string>>> ReserveServiceEndpoints(
    handle::Runtime& rt, const std::map<std::string, records::Service>& services) {
  Endpoints endpoints;
  std::vector<std::string> keys;
  // Held over the whole loop, so no other start can take a port between two services of this one.
  handle::Runtime::PortsLock held = rt.LockPorts();
  for (const auto& [name, service] : services) {  // byte order of the names
    if (!service.endpoint) continue;
    const std::string host = service.endpoint->host.empty() ? "127.0.0.1" : service.endpoint->host;
    // A configured port of 0 leaves the choice open, so the code below reads the port from the
    // result and not from the configuration.
    Result<handle::Runtime::ReservedPort> reserved =
        rt.ReservePortLocked(held, host, static_cast<int>(service.endpoint->port));
    if (!reserved.ok()) {
      // The ports lock is given up first, so ReleasePortKeys runs without it, as it does from
      // StartLocked's guard.
      held.unlock();
      rt.ReleasePortKeys(keys);
      return Errorf("service %q endpoint: %w", name, reserved.error());
    }
    const std::string scheme = service.endpoint->scheme.empty() ? "http" : service.endpoint->scheme;
    endpoints[name] = {
        .url = scheme + "://" + BracketHost(host) + ":" + std::to_string(reserved->port),
        .host = host,
        .port = reserved->port};
    keys.push_back(reserved->key);
  }
  return std::make_pair(std::move(endpoints), std::move(keys));
}

actions::Values ServiceRuntimeValues(std::string_view service, const Endpoints& endpoints) {
  actions::Values values;
  for (const auto& [name, endpoint] : endpoints) {
    const std::string prefix = "RUNTIME_SERVICE_" + handle::EnvironmentName(name);
    values[prefix + "_HOST"] = endpoint.host;
    values[prefix + "_PORT"] = std::to_string(endpoint.port);
    values[prefix + "_ENDPOINT"] = endpoint.url;
  }
  // A service without an endpoint has no entry here and gets only the prefixed values of its
  // peers.
  if (auto own = endpoints.find(std::string(service)); own != endpoints.end()) {
    values["RUNTIME_SERVICE_HOST"] = own->second.host;
    values["RUNTIME_SERVICE_PORT"] = std::to_string(own->second.port);
    values["RUNTIME_SERVICE_ENDPOINT"] = own->second.url;
  }
  return values;
}

Result<std::optional<processcompose::HTTPProbe>> ResolveReadiness(
    const std::optional<records::HTTPProbe>& probe, std::string_view endpoint_url,
    const actions::Values& values) {
  if (!probe) return std::optional<processcompose::HTTPProbe>();
  std::string url;
  // A path wins over a URL when both are set, and no values are put into it.
  if (!probe->path.empty()) {
    if (endpoint_url.empty()) return Error("relative readiness path requires a service endpoint");
    PLUVO_ASSIGN_OR_RETURN(url, ResolvePath(endpoint_url, probe->path));
  } else {
    url = probe->url;
    for (const auto& [name, value] : values)
      url = strings::ReplaceAll(url, "${" + name + "}", value);
  }
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") ||
      HostName(parsed->host).empty()) {
    return Errorf("invalid HTTP readiness URL %q", url);
  }
  return std::optional<processcompose::HTTPProbe>(
      processcompose::HTTPProbe{.url = url,
                                .initial_delay = probe->initial_delay.Value(),
                                .period = probe->period.Value(),
                                .timeout = probe->timeout.Value()});
}

std::pair<ServiceInstance, Error> StartService(handle::Runtime& rt, const Context& ctx,
                                               std::string_view project_id,
                                               std::string_view target) {
  Result<handle::Admission::Work> admitted = rt.BeginWork(ctx);
  if (!admitted.ok()) return {{}, admitted.error()};
  const handle::Admission::Work work = std::move(*admitted);
  const std::string id(project_id);
  // Released in reverse order: the project lock, then the pruning (which takes that lock
  // itself), then the work.
  OnExit done{work.done};
  OnExit prune{[&rt, &work, &id] { records::PruneAfterProjectWork(rt, work.ctx, id); }};
  // Exclusive and held until the supervisor's start returns, so a second start of the same project
  // waits for the first to become ready or fail.
  Result<syncutil::Keyed::Release> locked = rt.locks().Lock(work.ctx, id, /*exclusive=*/true);
  if (!locked.ok()) return {{}, locked.error()};
  OnExit unlock{*locked};
  Result<records::LoadedProject> loaded = records::LoadProjectSpec(rt, work.ctx, id);
  if (!loaded.ok()) return {{}, loaded.error()};
  return StartLocked(rt, work.ctx, *loaded, std::string(target));
}

Error StopService(handle::Runtime& rt, const Context& ctx, std::string_view id) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  // An unknown id ends here as not found; the row also gives the project to prune afterwards.
  PLUVO_ASSIGN_OR_RETURN(store::ServiceRecord row, LoadRow(rt, work.ctx, id));
  OnExit prune{[&rt, &work, project = row.project_id] {
    records::PruneAfterProjectWork(rt, work.ctx, project);
  }};
  for (;;) {
    Error err = rt.supervisor().Stop(work.ctx, id);
    // Success and other failures return at once. Only "not running" is unclear, as it covers both
    // an ended instance and one the supervisor has not received yet; the row's state tells them
    // apart.
    if (!Is(err, processcompose::ErrServiceInstanceNotRunning())) return err;
    PLUVO_ASSIGN_OR_RETURN(row, LoadRow(rt, work.ctx, id));
    if (row.state != "starting") return handle::ErrNotRunning();
    // The start has written the row but not yet handed the instance to the supervisor.
    if (work.ctx.WaitFor(10ms)) return work.ctx.Err();
  }
}

Result<std::vector<ServiceInstance>> ListServiceInstances(handle::Runtime& rt, const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<store::ServiceRecord> rows, rt.state().ActiveServices(ctx));
  std::vector<ServiceInstance> out;
  for (const store::ServiceRecord& row : rows) {
    // The rows decide which instances are listed, the supervisor only supplies fresher details. A
    // row it does not know is shown as stored, and one that cannot be decoded fails the whole
    // list.
    Result<ServiceInstance> live = rt.supervisor().Inspect(row.id);
    if (live.ok()) {
      out.push_back(std::move(*live));
      continue;
    }
    PLUVO_ASSIGN_OR_RETURN(ServiceInstance stored, FromRecord(row));
    out.push_back(std::move(stored));
  }
  std::sort(out.begin(), out.end(), [](const ServiceInstance& a, const ServiceInstance& b) {
    if (a.started_at.UnixNano() != b.started_at.UnixNano()) {
      return a.started_at.UnixNano() > b.started_at.UnixNano();
    }
    // Breaks ties between equal start times, so the order is the same on each call.
    return a.id > b.id;
  });
  return out;
}

Result<ServiceInstance> InspectService(handle::Runtime& rt, const Context& ctx,
                                       std::string_view id) {
  Result<ServiceInstance> live = rt.supervisor().Inspect(id);
  if (live.ok()) return live;
  PLUVO_ASSIGN_OR_RETURN(store::ServiceRecord row, LoadRow(rt, ctx, id));
  return FromRecord(row);
}

Result<UniqueFd> ServiceLogs(handle::Runtime& rt, const Context& ctx, std::string_view id,
                             std::string_view service) {
  // If the supervisor cannot supply the log, whatever the reason, the file on disk is tried.
  Result<UniqueFd> live = rt.supervisor().Logs(id, service);
  if (live.ok()) return live;
  PLUVO_ASSIGN_OR_RETURN(store::ServiceRecord row, LoadRow(rt, ctx, id));
  PLUVO_ASSIGN_OR_RETURN(std::string dir, rt.workspace().Resolve(row.relative_dir));
  std::string name = "supervisor.log";
  if (!service.empty()) {
    // Allows 1 to 128 characters starting with a letter or digit. Without a slash the name stays
    // one path element, so "../x" is refused and "web.api" opens "web.api.log" in the instance's
    // directory.
    static const RE2 kServiceName("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
    if (!RE2::FullMatch(service, kServiceName)) return Errorf("invalid service name %q", service);
    name = std::string(service) + ".log";
  }
  const std::string path = filepath::Join(dir, name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A valid name that has no log file, or a directory that is gone, answers as not found instead
    // of as a system error.
    if (errno == ENOENT) return handle::ErrNotFound();
    return SysError("open", path, errno);
  }
  return fd;
}

}  // namespace pluvo::runtime::services
