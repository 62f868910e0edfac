/*
 * Runs each service instance as one process-compose child and keeps a table of the live ones.
 * Start reserves the id, has the configuration written and starts a waiter thread; that thread
 * launches the child, blocks until it exits, then cleans up, reports the final state and takes the
 * entry out of the table. Stop and Close only signal the child and block in AwaitDone until the
 * waiter has marked the entry done. mu_ guards the tables and records, done_mu the end flag, and
 * notify_mu the order of reports; notify_mu is taken before mu_.
 */
#include "packages/runtime/processcompose/supervisor.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <semaphore>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/one_shot.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "packages/runtime/logfile/writer.h"
#include "packages/runtime/processcompose/cleanup.h"
#include "packages/runtime/processcompose/config.h"
#include "packages/runtime/processcompose/launch.h"
#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::processcompose {
namespace {

constexpr std::string_view kSupervisorLog = "_supervisor";
constexpr std::chrono::seconds kReadinessBudget{60};
constexpr std::chrono::seconds kDefaultProbeTimeout{2};
constexpr std::chrono::milliseconds kDefaultProbePeriod{500};

// The zero byte keeps the parts apart: without it id "a" with service "bc" and id "ab" with
// service "c" would both give "abc".
std::string LogKey(std::string_view id, std::string_view service) {
  std::string key(id);
  key += '\0';
  key += service;
  return key;
}

// The first message of each present error, one to a line.
std::string Lines(std::initializer_list<const Error*> errors) {
  std::string out;
  for (const Error* err : errors) {
    if (!*err) continue;
    if (!out.empty()) out += '\n';
    out += err->Message();
  }
  return out;
}

// The negative pid addresses the whole process group led by the child. Zero is refused because
// kill would then signal the supervisor's own group, and ESRCH counts as success because the group
// is already gone.
Error KillGroup(int pid) {
  if (pid <= 0 || ::kill(-pid, SIGKILL) == 0 || errno == ESRCH) return Error();
  return Errorf("kill process-compose: %w", SysError("kill", "", errno));
}

// What the waiter hands Start once the child has started, or failed to.
struct Launch {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  int pid = 0;
  Error error;

  // Only the first call counts. The flag and the values change under one lock, so Start sees the
  // pid or the error as soon as it sees settled.
  void Settle(int started_pid, Error err) {
    std::lock_guard lock(mu);
    if (settled) return;
    settled = true;
    pid = started_pid;
    error = std::move(err);
    cv.notify_all();
  }
};

}  // namespace

const Error& ErrServiceInstanceExists() {
  static const Error err = Sentinel("service instance already exists", ErrorKind::kConflict);
  return err;
}

const Error& ErrServiceInstanceNotRunning() {
  static const Error err = Sentinel("service instance is not running", ErrorKind::kNotFound);
  return err;
}

const Error& ErrProcessComposeUnavailable() {
  static const Error err = Sentinel("process-compose is unavailable", ErrorKind::kUnavailable);
  return err;
}

struct Supervisor::Entry {
  ServiceInstance info;  // under mu_
  Error startup_err;     // under mu_
  Error cleanup_err;     // set before done, read after it
  std::set<std::string> services;
  std::string directory;
  std::string config_path;

  OneShot registered;  // Start has put the entry in the table and reported "starting"
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;        // under done_mu
  std::stop_source exited;  // requested together with done
  std::mutex notify_mu;     // one notification of this instance at a time
};

// time_ is read from config_, which the class declares first and so is already filled; the
// parameter has been moved from by then. A supplied time source is held by reference and must
// outlive the supervisor.
Supervisor::Supervisor(Config config)
    : config_(std::move(config)), time_(config_.time ? *config_.time : RealTime()) {
  if (config_.binary.empty() && !config_.resolve_binary) config_.binary = "process-compose";
  if (config_.max_log_file_bytes <= 0) config_.max_log_file_bytes = logfile::kDefaultMaxBytes;
}

Supervisor::~Supervisor() {
  [[maybe_unused]] Error err = Close();
  // Close waits only for done, yet a waiter still takes mu_ after that to leave the tables, so the
  // threads are joined before the members go. The list is swapped out because joining an
  // unfinished waiter under mu_ would deadlock.
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (Waiter& waiter : waiters) waiter.thread.join();
}

// Joining under mu_ cannot deadlock here: a waiter sets its flag as its last act, when it has no
// lock left to take. The join must come before the erase, since destroying a joinable std::thread
// ends the program.
void Supervisor::JoinFinishedWaiters() {
  auto finished = std::stable_partition(waiters_.begin(), waiters_.end(),
                                        [](const Waiter& w) { return !w.finished->load(); });
  for (auto it = finished; it != waiters_.end(); ++it) it->thread.join();
  waiters_.erase(finished, waiters_.end());
}

void Supervisor::Notify(Entry& entry) {
  // The copy is taken under the instance's notification lock, so what one instance
  // reports arrives in the order of its states, the final one last.
  std::lock_guard order(entry.notify_mu);
  ServiceInstance copy;
  {
    std::lock_guard lock(mu_);
    copy = entry.info;
  }
  // mu_ is free again, so the callback can call Inspect or Logs. notify_mu is still held: a slow
  // callback delays the next report of this instance, and with the final one also done.
  if (config_.on_change) config_.on_change(copy);
}

// A null ctx or an empty deadline leaves out that bound; with neither, the call returns only when
// the waiter is done.
Supervisor::Waited Supervisor::AwaitDone(const std::shared_ptr<Entry>& entry, const Context* ctx,
                                         std::optional<TimeSource::time_point> deadline) const {
  CancelRegistration wake;
  if (ctx) {
    // The wake-up may still run while this call returns: it keeps the entry alive itself.
    wake = ctx->AfterCancel([entry] {
      // Without the lock the notify could fall between the predicate's check and the sleep, and be
      // lost.
      std::lock_guard lock(entry->done_mu);
      entry->done_cv.notify_all();
    });
  }
  Waited result;
  {
    std::unique_lock lock(entry->done_mu);
    auto over = [&] { return entry->done || (ctx && ctx->Done()); };
    if (deadline) {
      time_.WaitUntil(lock, entry->done_cv, *deadline, over);
    } else {
      entry->done_cv.wait(lock, over);
    }
    // An exit that coincides with a cancel or the deadline counts as done.
    result = entry->done            ? Waited::kDone
             : (ctx && ctx->Done()) ? Waited::kContextEnded
                                    : Waited::kDeadline;
  }
  wake.Stop();
  return result;
}

std::pair<ServiceInstance, Error> Supervisor::Start(const Context& ctx, const ServicePlan& plan) {
  {
    std::lock_guard lock(mu_);
    // An id is in starting_ before its entry exists and stays there until Start returns. A refused
    // duplicate leaves before unreserve is built, so it cannot remove the first caller's
    // reservation.
    if (entries_.count(plan.instance_id) != 0 ||
        std::find(starting_.begin(), starting_.end(), plan.instance_id) != starting_.end()) {
      return {ServiceInstance{}, ErrServiceInstanceExists()};
    }
    starting_.push_back(plan.instance_id);
    JoinFinishedWaiters();
  }
  OnExit unreserve([this, &id = plan.instance_id] {
    std::lock_guard lock(mu_);
    starting_.erase(std::find(starting_.begin(), starting_.end(), id));
  });

  auto target = plan.services.find(plan.target);
  if (target == plan.services.end()) {
    return {ServiceInstance{}, Errorf("target service %q not found", plan.target)};
  }
  std::string binary = config_.binary;
  if (config_.resolve_binary) {
    Result<std::string> resolved = config_.resolve_binary(ctx);
    if (!resolved.ok()) {
      return {ServiceInstance{},
              Errorf("%w: %v", ErrProcessComposeUnavailable(), resolved.error())};
    }
    binary = *resolved;
  }
  const std::string directory = filepath::Join(plan.root_dir, "services", plan.instance_id);
  if (Error err = MkdirAll(directory, 0700)) return {ServiceInstance{}, err};
  Result<GeneratedConfig> generated =
      GenerateConfig(plan.services, directory, config_.max_log_file_bytes);
  if (!generated.ok()) return {ServiceInstance{}, generated.error()};
  const std::string supervisor_log = filepath::Join(directory, "supervisor.log");
  Result<std::unique_ptr<logfile::Writer>> opened =
      logfile::Writer::Open(supervisor_log, config_.max_log_file_bytes);
  if (!opened.ok()) return {ServiceInstance{}, opened.error()};
  std::shared_ptr<logfile::Writer> log = std::move(*opened);

  auto entry = std::make_shared<Entry>();
  entry->directory = directory;
  entry->config_path = generated->path;
  for (const auto& [name, service] : plan.services) {
    entry->services.insert(name);
    if (!service.endpoint.empty()) entry->info.endpoints[name] = service.endpoint;
  }
  entry->info.id = plan.instance_id;
  entry->info.project_id = plan.project_id;
  entry->info.target = plan.target;
  entry->info.state = std::string(kStateStarting);

  // process-compose gets the allow-listed environment of every third-party program; each
  // launch script adds its own service's variables.
  runner::Command command{
      .executable = binary,
      .args = {"up", plan.target, "--config", generated->path, "--disable-dotenv", "--tui=false",
               "--no-server"},
      .cwd = plan.root_dir,
  };
  auto launch = std::make_shared<Launch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread owns the run from launch to exit. It uses the background context because the
  // caller's ctx bounds only the start and must not end an instance that is already running.
  Result<std::thread> waiting =
      StartThread<std::thread>([this, entry, log, launch, finished, command = std::move(command)] {
        runner::OutputSink to_log = [log](std::string_view data) {
          // A full or broken log must not fail the services it records.
          [[maybe_unused]] auto written = log->Write(data);
          return Error();
        };
        auto [result, err] = runner::Run(
            Context::Background(), command,
            {.stdout_sink = to_log, .stderr_sink = to_log, .on_start = [&launch](int pid) {
               launch->Settle(pid, Error());
             }});
        [[maybe_unused]] Error closed = log->Close();
        bool started = false;
        {
          std::lock_guard lock(launch->mu);
          started = launch->settled;
        }
        // No pid was reported, so the launch failed; Start is still waiting and gets the error.
        if (!started) {
          launch->Settle(0, err);
        } else {
          // A child can exit before Start has registered it. Going on at once would erase an entry
          // that is not there yet, leave a dead one behind when Start inserts it, and report the
          // final state ahead of "starting".
          entry->registered.Wait();
          (void)result;
          Wait(entry, err);
        }
        finished->store(true);
      });
  if (!waiting.ok()) {
    [[maybe_unused]] Error closed = log->Close();
    return {ServiceInstance{}, Errorf("start process-compose: %w", waiting.error())};
  }
  std::thread waiter = std::move(*waiting);
  {
    std::unique_lock lock(launch->mu);
    launch->cv.wait(lock, [&] { return launch->settled; });
  }
  if (launch->error) {
    waiter.join();
    return {ServiceInstance{}, Errorf("start process-compose: %w", launch->error)};
  }
  // No lock is needed yet: the entry is in no table, and the waiter does not touch it until
  // registered fires.
  entry->info.pid = launch->pid;
  entry->info.started_at = Time::Now();
  {
    std::lock_guard lock(mu_);
    entries_[plan.instance_id] = entry;
    for (const auto& [name, path] : generated->log_paths)
      logs_[LogKey(plan.instance_id, name)] = path;
    logs_[LogKey(plan.instance_id, kSupervisorLog)] = supervisor_log;
    waiters_.push_back({std::move(waiter), finished});
  }
  Notify(*entry);
  entry->registered.Fire();

  return FinishStartup(ctx, plan, entry, target->second.readiness);
}

// Until the target is ready (or, without a probe, for the startup grace) the instance may
// still fail; one that is not ready in time is stopped.
std::pair<ServiceInstance, Error> Supervisor::FinishStartup(
    const Context& ctx, const ServicePlan& plan, const std::shared_ptr<Entry>& entry,
    const std::optional<HTTPProbe>& readiness) {
  if (readiness) {
    if (Error err = WaitReady(ctx, *entry, *readiness)) {
      {
        std::lock_guard lock(mu_);
        // Set before the stop, so that Wait records "failed" with this reason first even when the
        // child obeys SIGINT and exits with 0.
        entry->startup_err = err;
      }
      // The background context gives the child its full grace period; a ctx that has ended would
      // make Stop kill it at once.
      Error stop_err = Stop(Context::Background(), plan.instance_id);
      if (Is(stop_err, ErrServiceInstanceNotRunning())) stop_err = Error();
      std::lock_guard lock(mu_);
      return {entry->info, Join(err, stop_err)};
    }
  } else if (AwaitDone(entry, &ctx, time_.Now() + kStartupGrace) == Waited::kContextEnded) {
    [[maybe_unused]] Error stop_err = Stop(Context::Background(), plan.instance_id);
    return {ServiceInstance{}, ctx.Err()};
  }
  ServiceInstance copy;
  {
    std::lock_guard lock(mu_);
    // If the child exited during the grace period, Wait has already stored the final state, which
    // must stand. An exit with 0 thus gives "stopped" and no error.
    if (entry->info.state == kStateStarting) entry->info.state = std::string(kStateRunning);
    copy = entry->info;
  }
  Notify(*entry);
  if (copy.state == kStateFailed) {
    return {copy, Errorf("process-compose exited during startup: %s", copy.error)};
  }
  return {copy, Error()};
}

// Sends the first request at once: a positive initial_delay is not slept but added to the budget,
// so 30 s gives 90 s in all. A status from 200 to 399 means ready; a failed request or another
// status is tried again after the period.
Error Supervisor::WaitReady(const Context& ctx, Entry& entry, const HTTPProbe& probe) const {
  const std::chrono::nanoseconds budget = probe.initial_delay.count() > 0
                                              ? probe.initial_delay + kReadinessBudget
                                              : std::chrono::nanoseconds(kReadinessBudget);
  const auto deadline = time_.Now() + std::chrono::duration_cast<Clock::duration>(budget);
  const auto period =
      probe.period.count() > 0 ? probe.period : std::chrono::nanoseconds(kDefaultProbePeriod);
  const auto request_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      probe.timeout.count() > 0 ? probe.timeout : std::chrono::nanoseconds(kDefaultProbeTimeout));

  Result<URL> url = ParseURL(probe.url);
  // The URL is checked only after the child has started, so a bad one makes FinishStartup stop the
  // instance.
  if (url.ok() && ((url->scheme != "http" && url->scheme != "https") || url->host.empty())) {
    url = Errorf("unsupported URL %q", probe.url);
  }
  if (!url.ok()) return Errorf("invalid readiness URL: %w", url.error());

  httpclient::Client client({.timeout = request_limit});
  for (;;) {
    Result<httpclient::Response> response = client.Do(ctx, {.url = probe.url});
    if (response.ok() && response->status >= 200 && response->status <= 399) return Error();

    std::stop_source wake;
    // A cancel or the child's exit cuts the sleep short. If it has already happened,
    // std::stop_callback calls its function from the constructor, so the wake-up is not missed.
    std::stop_callback on_cancel(ctx.StopToken(), [&wake] { wake.request_stop(); });
    std::stop_callback on_exit(entry.exited.get_token(), [&wake] { wake.request_stop(); });
    // The last sleep is cut to the deadline: with the default period and 200 ms left it lasts 200
    // ms, not 500.
    time_.SleepUntil(
        std::min(time_.Now() + std::chrono::duration_cast<Clock::duration>(period), deadline),
        wake.get_token());
    // Tested first, so a dead child is reported as such even when ctx ended or the time ran out as
    // well.
    if (entry.exited.stop_requested()) return Error("service exited before readiness");
    if (ctx.Done()) return ctx.Err();
    if (time_.Now() >= deadline) {
      return Errorf("readiness probe timed out after %s", log::DurationText(budget));
    }
  }
}

void Supervisor::Wait(std::shared_ptr<Entry> entry, const Error& exit_err) {
  // Runs before the state is chosen, because a failed clean-up turns an exit with 0 into "failed".
  Error cleanup_err = CleanupManagedServiceProcesses(entry->directory);
  {
    std::lock_guard lock(mu_);
    entry->cleanup_err = cleanup_err;
    ServiceInstance& info = entry->info;
    if (entry->startup_err) {
      info.state = std::string(kStateFailed);
      info.error = Lines({&entry->startup_err, &exit_err, &cleanup_err});
    } else if (exit_err || cleanup_err) {
      info.state = std::string(kStateFailed);
      info.error = Lines({&exit_err, &cleanup_err});
    } else {
      info.state = std::string(kStateStopped);
    }
    info.stopped_at = Time::Now();
  }
  ScrubLaunchFiles(entry->directory);
  // Reported before done is set, so a caller back from a completed Stop has had its last callback.
  // The entry leaves the table after both, and Inspect may still find the final state for a
  // moment.
  Notify(*entry);
  {
    std::lock_guard lock(entry->done_mu);
    entry->done = true;
    entry->done_cv.notify_all();
  }
  entry->exited.request_stop();
  std::lock_guard lock(mu_);
  entries_.erase(entry->info.id);
  for (const std::string& service : entry->services) logs_.erase(LogKey(entry->info.id, service));
  logs_.erase(LogKey(entry->info.id, kSupervisorLog));
}

Error Supervisor::Stop(const Context& ctx, std::string_view id) {
  std::shared_ptr<Entry> entry;
  int pid = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    // A final state can still be in the table while its waiter finishes; the pid must not be
    // signalled again then.
    if (it == entries_.end() || it->second->info.state == kStateStopped ||
        it->second->info.state == kStateFailed) {
      return ErrServiceInstanceNotRunning();
    }
    entry = it->second;
    pid = entry->info.pid;
  }
  // process-compose alone gets the interrupt: it stops its services in order itself.
  if (pid > 0 && ::kill(pid, SIGINT) != 0 && errno != ESRCH) {
    return Errorf("signal process-compose: %w", SysError("kill", "", errno));
  }
  // A child already gone (ESRCH) comes here too, since its waiter still has to clean up. After a
  // kill the wait has no bound, because cleanup_err may be read only once done is set.
  switch (AwaitDone(entry, &ctx, time_.Now() + kStopGrace)) {
    case Waited::kDone:
      return entry->cleanup_err;
    case Waited::kDeadline:
      PLUVO_TRY(KillGroup(pid));
      AwaitDone(entry, nullptr, std::nullopt);
      return entry->cleanup_err;
    case Waited::kContextEnded: {
      Error kill_err = KillGroup(pid);
      AwaitDone(entry, nullptr, std::nullopt);
      return Join(ctx.Err(), kill_err, entry->cleanup_err);
    }
  }
  return Error();
}

Result<ServiceInstance> Supervisor::Inspect(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return ErrServiceInstanceNotRunning();
  return it->second->info;
}

Result<UniqueFd> Supervisor::Logs(std::string_view id, std::string_view service) const {
  const std::string name(service.empty() ? kSupervisorLog : service);
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(LogKey(id, name));
    if (it == logs_.end()) return SysError("open", name + ".log", ENOENT);
    path = it->second;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  return fd;
}

Error Supervisor::Close() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    // The shared pointers keep the entries alive after the waiters erase them. Stop takes mu_
    // itself, so it cannot be called in this loop.
    for (const auto& [id, entry] : entries_) entries.push_back(entry);
  }
  std::counting_semaphore<kCloseParallelStops> slots(kCloseParallelStops);
  // Sized up front: each stop writes its own element, so the threads need no lock for it.
  std::vector<Error> results(entries.size());
  std::vector<std::thread> stops;
  stops.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Taken before the thread is made: with six entries the loop waits at the fifth until one of
    // the first four releases its slot.
    slots.acquire();
    auto stop = [this, &slots, &results, i, entry = entries[i]] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseStopLimit);
      Error err = Stop(ctx, entry->info.id);
      if (Is(err, ErrServiceInstanceNotRunning())) err = Error();
      // Stop returns at once when the final state is set but the waiter is still at work; this
      // waits for that waiter within the same limit.
      if (AwaitDone(entry, &ctx, std::nullopt) != Waited::kDone) err = Join(err, ctx.Err());
      cancel();
      results[i] = err;
      slots.release();
    };
    Result<std::thread> started = StartThread<std::thread>(stop);
    if (started.ok()) {
      stops.push_back(std::move(*started));
    } else {
      // No thread to stop it beside the others: it is stopped here, in turn.
      stop();
    }
  }
  // The stops refer to slots and results, which must outlive them.
  for (std::thread& stop : stops) stop.join();
  return Join(results);
}

}  // namespace pluvo::runtime::processcompose
