// The runtime configuration inspector: shared, cached and bounded catalog loads.
#include "services/server/internal/app/agent/picker_options.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/one_shot.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::app::agentmodule {

using agentengine::AgentRuntimeConfigResponse;
using Fingerprint = std::array<uint8_t, 32>;
using LoadFunc = std::function<Result<AgentRuntimeConfigResponse>(const Context&)>;

// Named outside the anonymous namespace because RuntimeConfigInspector::State holds it.
struct RuntimeConfigCacheEntry {
  // Fired under cache_mu once the outcome below is written, so a caller woken by it can take the
  // mutex and read config or err.
  OneShot done;
  CancelFunc cancel;
  int waiters = 0;
  // True after a failed load as well, but Load erases a failed entry under the same lock, so a
  // complete entry found in the map holds a usable config.
  bool complete = false;
  AgentRuntimeConfigResponse config;
  Error err;
  TimeSource::time_point expires_at;
};

namespace {

const Error& InspectionUnsupported() {
  static const Error err("agent runner does not support runtime config inspection");
  return err;
}

// A context that ends with its parent or with other, whichever ends first; Release frees
// the link to other and ends the context.
struct LinkedContext {
  Context ctx;
  CancelFunc cancel;
  CancelRegistration link;

  LinkedContext(const Context& parent, const Context& other) {
    auto [made, cancel_made] = WithCancel(parent);
    ctx = made;
    cancel = cancel_made;
    link = other.AfterCancel([c = cancel_made] { c(); });
  }
  LinkedContext(std::pair<Context, CancelFunc> made, const Context& other)
      : ctx(made.first), cancel(made.second) {
    link = other.AfterCancel([c = made.second] { c(); });
  }
  ~LinkedContext() {
    link.Stop();
    cancel();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
};

constexpr std::string_view kFullAccessDescription =
    "当前账号、当前项目内已开放工具免审批，不扩大工具或数据范围";

// An account sees only the permission modes an account may use.
AgentRuntimeConfigResponse AccountPermissions(AgentRuntimeConfigResponse config) {
  if (!config.permission) return config;
  std::vector<agentengine::AgentRuntimeSelectOption> kept;
  // The outer list fixes the order and takes the first option for each value: options full-access,
  // auto, ask become ask, full-access.
  for (std::string_view value : {"ask", "read-only", "full-access"}) {
    for (const agentengine::AgentRuntimeSelectOption& option : config.permission->options) {
      if (option.value != value) continue;
      kept.push_back(option);
      if (value == "full-access") kept.back().description = std::string(kFullAccessDescription);
      break;
    }
  }
  config.permission->options = std::move(kept);
  return config;
}

}  // namespace

// Held by shared_ptr in the inspector, the detached loaders and the closer thread, so it outlives
// the inspector while a load still runs. mu guards closing and the two counters; cache_mu guards
// the map and its entries' fields. Get takes mu while holding cache_mu, so code that holds mu must
// not take cache_mu.
struct RuntimeConfigInspector::State {
  RuntimeConfigDependencies deps;
  const TimeSource* time = nullptr;
  Context lifetime;
  CancelFunc cancel;

  std::mutex mu;
  std::condition_variable idle;
  bool closing = false;
  // Close is finished when this and workers are both 0. Get adds a worker while its own request is
  // still counted, so the two cannot both read 0 in between.
  int requests = 0;
  int workers = 0;
  OneShot close_done;

  std::mutex cache_mu;
  std::map<Fingerprint, std::shared_ptr<RuntimeConfigCacheEntry>> entries;

  void CountOut(int& count) {
    std::lock_guard lock(mu);
    --count;
    idle.notify_all();
  }

  // Drops expired results and, when the cache is full, the result that expires first.
  // Entries still loading are never dropped.
  void PruneLocked() {
    const TimeSource::time_point now = time->Now();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->complete && it->second->expires_at <= now) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    if (entries.size() < kRuntimeConfigCacheEntries) return;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!it->second->complete) continue;
      if (oldest == entries.end() || it->second->expires_at < oldest->second->expires_at) {
        oldest = it;
      }
    }
    if (oldest != entries.end()) entries.erase(oldest);
  }

  // Compares the entry itself and not just the key: once the last waiter abandons a load, a new
  // caller may store a fresh entry under the same fingerprint, and the late end of the old load
  // must not remove it.
  void EraseIfStored(const Fingerprint& fp, const std::shared_ptr<RuntimeConfigCacheEntry>& entry) {
    auto it = entries.find(fp);
    if (it != entries.end() && it->second == entry) entries.erase(it);
  }

  void Invalidate(const Fingerprint& fp) {
    std::lock_guard lock(cache_mu);
    entries.erase(fp);
  }

  Result<AgentRuntimeConfigResponse> Uncached(const Context& ctx, const LoadFunc& load) {
    if (lifetime.Done()) return lifetime.Err();
    LinkedContext bounded(WithTimeout(ctx, kRuntimeConfigLoadLimit), lifetime);
    Result<AgentRuntimeConfigResponse> loaded = load(bounded.ctx);
    if (loaded.ok() && bounded.ctx.Done()) return bounded.ctx.Err();
    return loaded;
  }

  static void Load(const std::shared_ptr<State>& self, Fingerprint fp,
                   std::shared_ptr<RuntimeConfigCacheEntry> entry, Context load_ctx,
                   LoadFunc load) {
    Result<AgentRuntimeConfigResponse> loaded = load(load_ctx);
    // An ok answer counts as a failure if the load context ended meanwhile, so nothing that came
    // in after a timeout or cancel is cached.
    Error err = loaded.ok() ? (load_ctx.Done() ? load_ctx.Err() : Error()) : loaded.error();
    {
      std::lock_guard lock(self->cache_mu);
      if (!err) entry->config = std::move(*loaded);
      entry->err = err;
      entry->complete = true;
      entry->expires_at = self->time->Now() + kRuntimeConfigCacheTTL;
      // A failure is answered to those who waited for it, and the next call lists again.
      if (err) self->EraseIfStored(fp, entry);
      entry->done.Fire();
    }
    entry->cancel();
    self->CountOut(self->workers);
  }

  // Runs as Get returns. With two waiters, the first to leave brings the count to 1 and the load
  // goes on; the second brings it to 0 and, if the load is not complete, cancels it.
  void Release(const Fingerprint& fp, const std::shared_ptr<RuntimeConfigCacheEntry>& entry) {
    std::lock_guard lock(cache_mu);
    --entry->waiters;
    if (entry->waiters > 0 || entry->complete) return;
    // Nobody wants the result any more.
    EraseIfStored(fp, entry);
    entry->cancel();
  }

  // kept tells whether the answer is one listed before this call.
  static Result<AgentRuntimeConfigResponse> Get(const std::shared_ptr<State>& self,
                                                const Context& ctx, const Fingerprint& fp,
                                                const LoadFunc& load, bool& kept) {
    // Joining a load already under way leaves this false, so Inspect compares fingerprints again
    // for it, as for a load this call starts.
    kept = false;
    if (ctx.Done()) return ctx.Err();
    if (self->lifetime.Done()) return self->lifetime.Err();
    std::shared_ptr<RuntimeConfigCacheEntry> entry;
    {
      std::unique_lock lock(self->cache_mu);
      self->PruneLocked();
      auto it = self->entries.find(fp);
      if (it != self->entries.end() && it->second->complete) {
        kept = true;
        return it->second->config;
      }
      if (it != self->entries.end()) {
        entry = it->second;
      } else {
        // Still full after pruning means every entry is loading. The lock is dropped before the
        // uncached load, which would otherwise block all other callers for its whole length.
        if (self->entries.size() >= kRuntimeConfigCacheEntries) {
          lock.unlock();
          return self->Uncached(ctx, load);
        }
        entry = std::make_shared<RuntimeConfigCacheEntry>();
        // Derived from the lifetime and not from ctx: the caller that starts the load may leave
        // while others still wait for it.
        auto [load_ctx, cancel] = WithTimeout(self->lifetime, kRuntimeConfigLoadLimit);
        entry->cancel = cancel;
        self->entries[fp] = entry;
        {
          std::lock_guard count(self->mu);
          ++self->workers;
        }
        Result<std::thread> loader = StartThread<std::thread>(
            [self, fp, entry, load_ctx, load] { Load(self, fp, entry, load_ctx, load); });
        if (!loader.ok()) {
          // No thread to load it for every waiter: this caller loads for itself.
          self->entries.erase(fp);
          cancel();
          self->CountOut(self->workers);
          lock.unlock();
          return self->Uncached(ctx, load);
        }
        // Counted in workers, which Close waits out; no caller waits for the load itself.
        loader->detach();
      }
      ++entry->waiters;
    }
    // Declared ahead of the lock_guard below and so destroyed after it: Release takes cache_mu,
    // which the final return still holds while it copies the config.
    OnExit releaser([state = self.get(), &fp, &entry] { state->Release(fp, entry); });

    LinkedContext waiting(ctx, self->lifetime);
    if (!entry->done.WaitOrEnd(waiting.ctx)) {
      if (self->lifetime.Done()) return self->lifetime.Err();
      return ctx.Err();
    }
    if (ctx.Done()) return ctx.Err();
    std::lock_guard lock(self->cache_mu);
    if (entry->err) return entry->err;
    return entry->config;
  }
};

std::shared_ptr<RuntimeConfigInspector> RuntimeConfigInspector::New(
    const Context& app_ctx, RuntimeConfigDependencies deps) {
  auto state = std::make_shared<State>();
  state->time = deps.time ? deps.time : &RealTime();
  state->deps = std::move(deps);
  auto [lifetime, cancel] = WithCancel(app_ctx);
  state->lifetime = lifetime;
  state->cancel = cancel;
  return std::shared_ptr<RuntimeConfigInspector>(new RuntimeConfigInspector(std::move(state)));
}

// Cancels without waiting; a detached load that still runs keeps the State alive through its own
// pointer. Close is the call that waits.
RuntimeConfigInspector::~RuntimeConfigInspector() {
  if (state_) state_->cancel();
}

Result<AgentRuntimeConfigResponse> RuntimeConfigInspector::Inspect(const Context& ctx,
                                                                   std::string_view project_id) {
  if (!state_) return InspectionUnsupported();
  State& s = *state_;
  {
    // The closing check and the count share one lock, so a request is either refused or included
    // in Close's wait.
    std::lock_guard lock(s.mu);
    if (s.closing) return ErrCanceled();
    ++s.requests;
  }
  OnExit counted([&s] { s.CountOut(s.requests); });

  const RuntimeConfigDependencies& deps = s.deps;
  if (!deps.workspace.dir || !deps.workspace.project_dir || !deps.catalog) {
    return InspectionUnsupported();
  }
  if (ctx.Done()) return ctx.Err();
  LinkedContext request(ctx, s.lifetime);
  const Context& rctx = request.ctx;

  const std::string project(strings::TrimSpace(project_id));
  const std::string account = domain::AccountID(rctx);
  const std::string workspace_dir = deps.workspace.dir();
  std::string working_dir;
  // An account takes precedence over a project: with both set, the working directory is the
  // account's, while the project still goes to PrepareCatalog.
  if (!account.empty()) {
    working_dir = filepath::Join(
        service::workspacepaths::AccountAgentSessionDir(workspace_dir, account, "_catalog"),
        "work");
    PLUVO_TRY(MkdirAll(working_dir, 0700));
  } else if (!project.empty()) {
    PLUVO_ASSIGN_OR_RETURN(working_dir, deps.workspace.project_dir(project));
  } else {
    working_dir =
        service::workspacepaths::WorkspacePaths{.root = workspace_dir}.GlobalAgentWorkDir();
    if (Error err = MkdirAll(working_dir, 0700)) {
      return Errorf("creating global Agent work directory: %w", err);
    }
  }

  std::optional<AgentRuntimeConfigResponse> config;
  // If the fingerprint is A before the load and B after it, A's entry is dropped and the next
  // attempt prepares the catalog afresh. Three such attempts in a row end in the error below.
  for (int attempt = 0; attempt < 3 && !config; ++attempt) {
    PLUVO_ASSIGN_OR_RETURN(agentengine::PreparedCatalog prepared,
                           deps.catalog->PrepareCatalog(rctx, {.workspace_dir = workspace_dir,
                                                               .project_id = project,
                                                               .working_dir = working_dir}));
    if (!prepared.fingerprint || !prepared.load) return InspectionUnsupported();
    Result<Fingerprint> before = prepared.fingerprint();
    // Without a fingerprint there is no cache key and nothing to compare afterwards, so the answer
    // is used as loaded.
    if (!before.ok()) {
      PLUVO_ASSIGN_OR_RETURN(config, s.Uncached(rctx, prepared.load));
      break;
    }
    bool kept = false;
    PLUVO_ASSIGN_OR_RETURN(AgentRuntimeConfigResponse loaded,
                           State::Get(state_, rctx, *before, prepared.load, kept));
    if (kept) {
      config = std::move(loaded);
      break;
    }
    Result<Fingerprint> after = prepared.fingerprint();
    if (!after.ok() || *after != *before) {
      // The configuration changed while loading: what was cached may be stale.
      s.Invalidate(*before);
      continue;
    }
    config = std::move(loaded);
  }
  if (!config) return Error("Agent runtime configuration changed during inspection");

  // Applied after the cache, so the stored answer stays unfiltered and a change of connections
  // shows on the next call without a new load.
  if (deps.connections) {
    PLUVO_ASSIGN_OR_RETURN(agentengine::AgentConnections current, deps.connections(rctx));
    config = agentengine::FilterAgentRuntimeConnections(std::move(*config), current);
  }
  if (!account.empty()) {
    // Tested after the filter, so an account whose models were all filtered out gets this error
    // and not an empty list.
    if (!config->model || config->model->options.empty()) {
      return domain::NewAgentModelCatalogError("empty", 0);
    }
    return AccountPermissions(std::move(*config));
  }
  return *config;
}

// The first call turns new requests away, cancels the running ones and starts one waiter; repeated
// calls wait for that same waiter. A ctx that ends first stops the caller's waiting but not the
// closing.
Error RuntimeConfigInspector::Close(const Context& ctx) {
  if (!state_) return Error();
  std::shared_ptr<State> s = state_;
  auto finish = [s] {
    std::unique_lock wait(s->mu);
    s->idle.wait(wait, [&] { return s->requests == 0 && s->workers == 0; });
    s->close_done.Fire();
  };
  bool here = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->closing) {
      s->closing = true;
      s->cancel();
      Result<std::thread> closer = StartThread<std::thread>(finish);
      if (closer.ok()) {
        // Fires close_done, which each Close waits on within its own deadline instead.
        closer->detach();
      } else {
        here = true;  // the caller waits for the loads itself
      }
    }
  }
  // Placed after the block because finish locks mu itself.
  if (here) finish();
  // Fired is asked first, so a completed close returns success even when ctx has already ended.
  if (s->close_done.Fired() || s->close_done.WaitOrEnd(ctx)) return Error();
  return ctx.Err();
}

}  // namespace pluvo::app::agentmodule
