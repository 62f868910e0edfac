// The local skill inventory on 2,000 skill directories (500 in each of the shared directory,
// the pi home and two administrator roots, so that no root reaches the walk's limit of 2,000
// directories; each SKILL.md with a front matter and an agents/openai.yaml beside it) against a
// bare recursive walk of the same trees that only opens each SKILL.md: the listing GET
// /api/v1/pi-skills answers (scan, parse, merge, availability, JSON) should stay within a small
// multiple of touching the files at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentskill/service.h"

namespace {

namespace agentskill = pluvo::service::agentskill;

const std::string kRoots[] = {"/.agents/skills", "/.pi/agent/skills", "/admin1", "/admin2"};

const pluvo::testsupport::TempDir& Fixture() {
  static const pluvo::testsupport::TempDir* dir = [] {
    auto* d = new pluvo::testsupport::TempDir("skill-bench");
    int i = 0;
    for (const std::string& root : kRoots) {
      for (int n = 0; n < 500; ++n, ++i) {
        const std::string skill =
            d->path() + root + "/group" + std::to_string(i % 20) + "/skill" + std::to_string(i);
        std::filesystem::create_directories(skill + "/agents");
        std::ofstream(skill + "/SKILL.md")
            << "---\nname: skill" << i << "\ndescription: Writes scene " << i
            << ": with a colon\n---\n# Steps\n\nDo the work.\n";
        std::ofstream(skill + "/agents/openai.yaml")
            << "interface:\n  display_name: Skill " << i << "\npolicy:\n  products: [pi]\n";
      }
    }
    return d;
  }();
  return *dir;
}

void BM_BareWalk(benchmark::State& state) {
  const std::string home = Fixture().path();
  for (auto _ : state) {
    int found = 0;
    for (const std::string& root : kRoots) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home + root)) {
        if (entry.path().filename() != "SKILL.md") continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY);
        char buf[512];
        if (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) ++found;
        if (fd >= 0) ::close(fd);
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

void BM_ListPiSkills(benchmark::State& state) {
  const std::string home = Fixture().path();
  agentskill::ServiceOptions options;
  options.home_dir = [home]() -> pluvo::Result<std::string> { return home; };
  options.lookup_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  options.admin_roots = {home + "/admin1", home + "/admin2"};
  agentskill::Service service(home + "/ws", options);
  for (auto _ : state) {
    pluvo::Result<agentskill::ListResponse> list = service.List(pluvo::Context());
    if (!list.ok() || list->skills.size() != 2000) {
      state.SkipWithError("the listing did not hold 2,000 skills");
      return;
    }
    benchmark::DoNotOptimize(pluvo::json::Marshal(*list));
  }
}
BENCHMARK(BM_ListPiSkills)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
