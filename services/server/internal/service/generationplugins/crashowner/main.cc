// A process that owns a workspace's plug-in executions until it is killed: it opens the
// execution store and the runtime with the fake plug-in, leaves one execution running
// (its receipt stored) and one stalled inside its submission, prints "ready" and waits.
// The recovery tests kill it with SIGKILL and take over the workspace.
//
//   crashowner <workspace dir> <fake plug-in package dir>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "packages/base/context.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace {

using namespace pluvo;
using service::generationplugins::Runtime;

// Reports on stderr because stdout carries the "ready" line that the parent reads; the return
// value becomes the exit status.
int Fail(const std::string& what) {
  std::fprintf(stderr, "crashowner: %s\n", what.c_str());
  return 1;
}

// Polls about every 10 ms for up to 30 seconds. The condition is tested before the deadline, so
// one that already holds succeeds at once.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A failed lookup counts as "not yet", which lets WaitFor keep polling instead of giving up.
bool HasStatus(Runtime& runtime, const std::string& id, const std::string& status) {
  Result<generationengine::tasks::Task> task = runtime.Execution(Context(), id);
  return task.ok() && task->status == status;
}

// Returns only on failure; on success it ends in the endless wait at the bottom, which keeps the
// runtime, store and database open until the process is killed.
int Run(const std::string& workspace, const std::string& package_dir) {
  Context ctx;
  auto db = repository::OpenSQLite(ctx, workspace + "/app.db");
  if (!db.ok()) return Fail(db.error().Message());
  if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) return Fail(err.Message());
  auto store = repository::generationplugins::Store::Open(
      *db, workspace + "/.quorvel-pluvo/generation-plugins.lock");
  if (!store.ok()) return Fail(store.error().Message());
  service::generationplugins::testing::FakeStudioPackage package(package_dir);
  Result<generationengine::Plugin> plugin = package.Plugin();
  if (!plugin.ok()) return Fail(plugin.error().Message());
  auto runtime = Runtime::NewDurable(*store, [store = *store] { return store->Close(); },
                                     std::chrono::milliseconds(20), {*plugin});
  if (!runtime.ok()) return Fail(runtime.error().Message());
  Runtime& rt = **runtime;
  if (Error err = rt.Start(ctx)) return Fail(err.Message());

  const std::string route = service::generationplugins::testing::kFakeImageAsync;
  auto a = rt.Submit(ctx, "exec-a", {.kind = "image", .route_id = route, .prompt = "first"});
  if (!a.ok()) return Fail(a.error().Message());
  // A must be past its submission before the stall file appears, otherwise A could be held up as
  // well and would have no receipt to recover from.
  if (!WaitFor([&] { return HasStatus(rt, "exec-a", "running"); })) return Fail("a not running");

  package.Touch("stall-submit");
  auto b = rt.Submit(ctx, "exec-b", {.kind = "image", .route_id = route, .prompt = "second"});
  if (!b.ok()) return Fail(b.error().Message());
  // Both conditions are needed: two logged prompts show that the plug-in has received B, and the
  // status "submitting" shows that the host has not yet recorded an answer.
  if (!WaitFor([&] {
        return package.Submissions().size() == 2 && HasStatus(rt, "exec-b", "submitting");
      })) {
    return Fail("b not stalled in its submission");
  }
  std::printf("ready\n");
  // Output to a pipe is normally buffered, and the process never exits by itself to flush it, so
  // without this the parent would wait for the line in vain.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Three counts the program name plus the two directories.
  if (argc != 3) return Fail("usage: crashowner <workspace dir> <package dir>");
  return Run(argv[1], argv[2]);
}
