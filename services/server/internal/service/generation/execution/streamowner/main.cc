// A process that streams one text through the coordinator of a workspace until it is
// killed: the fake studio plug-in streams the words of the prompt, and every event goes to
// standard output as a line, "task <id>" first and then "delta <text>" per piece. The text
// stream crash test kills it with SIGKILL mid-stream and takes over the workspace.
//
//   streamowner <workspace dir> <fake plug-in package dir> <prompt>
#include <cstdio>
#include <string>

#include "services/server/internal/service/generation/execution/crash_workspace.h"

namespace {

using namespace pluvo;
namespace execution = service::generation::execution;
namespace dg = domain::generationrecords;

int Fail(const std::string& what) {
  std::fprintf(stderr, "streamowner: %s\n", what.c_str());
  return 1;
}

int Run(const std::string& dir, const std::string& package_dir, const std::string& prompt) {
  auto ws = execution::testing::OpenCrashWorkspace(dir, package_dir);
  if (!ws.ok()) return Fail(ws.error().Message());
  execution::GenerationCoordinator& coordinator = *(*ws)->coordinator;
  const std::string route_id = service::generationplugins::testing::kFakeTextStream;
  std::optional<generationengine::ModelRoute> route = coordinator.Runtime()->FindRoute(route_id);
  if (!route) return Fail("the fake plug-in has no text stream route");

  dg::GenerationMessageRequest message;
  message.kind = "text";
  message.route_id = route_id;
  message.prompt = prompt;
  Error err = coordinator.StreamPluginText(
      Context::Background(),
      [](const dg::GenerationTextStreamEvent& event) {
        if (event.type == "start") std::printf("task %s\n", event.task_id.c_str());
        if (event.type == "delta") std::printf("delta %s\n", event.delta.c_str());
        std::fflush(stdout);
        return Error();
      },
      message, *route, {.kind = "text", .route_id = route_id, .prompt = prompt}, {});
  if (err) return Fail(err.Message());
  return Fail("the stream ended before the process was killed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: streamowner <workspace dir> <package dir> <prompt>");
  return Run(argv[1], argv[2], argv[3]);
}
