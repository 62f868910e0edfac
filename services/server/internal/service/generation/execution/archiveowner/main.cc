// A process that runs the coordinator of a workspace until it is killed: it submits one
// image task to the fake studio plug-in, prints "task <id>" and projects the task over and
// over, so its result is checkpointed and saved image by image. The archive crash test
// kills it with SIGKILL part-way through the saving and takes over the workspace.
//
//   archiveowner <workspace dir> <fake plug-in package dir>
#include <chrono>
#include <cstdio>
#include <thread>

#include "services/server/internal/service/generation/execution/crash_workspace.h"

namespace {

using namespace pluvo;
namespace execution = service::generation::execution;

int Fail(const std::string& what) {
  std::fprintf(stderr, "archiveowner: %s\n", what.c_str());
  return 1;
}

int Run(const std::string& dir, const std::string& package_dir) {
  auto ws = execution::testing::OpenCrashWorkspace(dir, package_dir);
  if (!ws.ok()) return Fail(ws.error().Message());
  execution::GenerationCoordinator& coordinator = *(*ws)->coordinator;
  const std::string route_id = service::generationplugins::testing::kFakeImageAsync;
  std::optional<generationengine::ModelRoute> route = coordinator.Runtime()->FindRoute(route_id);
  if (!route) return Fail("the fake plug-in has no asynchronous image route");

  domain::generationrecords::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = route_id;
  message.project_id = execution::testing::kCrashProject;
  message.prompt = "three boats";
  auto answer =
      coordinator.Submit(Context::Background(), "", message, *route,
                         {.kind = "image", .route_id = route_id, .prompt = "three boats"});
  if (!answer.ok()) return Fail(answer.error().Message());
  std::printf("task %s\n", answer->id.c_str());
  std::fflush(stdout);
  for (;;) {
    coordinator.ProjectTask(Context::Background(), answer->id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: archiveowner <workspace dir> <package dir>");
  return Run(argv[1], argv[2]);
}
