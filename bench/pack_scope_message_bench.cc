// The prompt-pack work of one agent message at 30 and at 3,000 installed packs: the runtime
// context the turn's prompt carries (the project's packs in effect and the index of their
// skills) built by the agent's prompt builder over the real pack service on a SQLite
// settings file. Every pack holds three prompts, one slug offered by every pack so that they
// conflict; the first 30 also hold a skill and a linked copy of the previous pack's skill,
// so that both sizes send the model the same index and differ only in what is installed.
// Printed: the median of each, their ratio, and a bare read of all entry rows at each size,
// which the work once repeated for every pack. The whole message on the real server, at the
// same sizes, is bench/pack_message_serve_bench.py.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja pack_scope_message_bench
//   bin/pack_scope_message_bench [--small=30] [--large=3000] [--rounds=15]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "services/server/internal/app/agent/prompt_builder.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/skill/registry.h"

namespace {

using namespace pluvo;
using Millis = std::chrono::duration<double, std::milli>;
namespace scope = service::projectpackscope;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pack_scope_message_bench: %s\n", what.c_str());
  std::exit(1);
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

double Median(int rounds, const std::function<void()>& fn) {
  fn();  // warm the caches once
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    v.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The project's configuration as a new project has it: the workspace's enabled packs.
class InheritingProject : public scope::ProjectConfigStore {
 public:
  Result<service::projects::ProjectConfig> LoadProjectConfig(const Context&,
                                                             std::string_view) const override {
    return service::projects::ProjectConfig{};
  }
};

// Packs [from, to) with their entries, one transaction each; skills only below skilled.
void AddPacks(const Context& ctx, repository::packs::PackRepository& repo, int from, int to,
              int skilled) {
  const std::string text(600, 'b');
  for (int p = from; p < to; ++p) {
    const std::string pack = Sprintf("pack-%05d", p);
    Error err = repo.WithTransaction(ctx, [&](repository::packs::PackRepository& tx) -> Error {
      PLUVO_TRY(tx.UpsertPack(
          {.id = pack, .name = pack, .version = "1.0.0", .source = "local", .enabled = true}));
      for (const std::string& slug :
           {std::string("intro"), Sprintf("scene-%05d", p), Sprintf("close-%05d", p)}) {
        PLUVO_TRY(tx.UpsertEntry({.id = pack + "/prompt/" + slug,
                                  .pack_id = pack,
                                  .kind = "prompt",
                                  .slug = slug,
                                  .name = slug,
                                  .body = text + "\n",
                                  .metadata = R"({"category":"art"})",
                                  .source = "pack"}));
      }
      if (p >= skilled) return Error();
      const std::string skill = Sprintf("writer-%05d", p);
      PLUVO_TRY(tx.UpsertEntry({.id = pack + "/skill/" + skill,
                                .pack_id = pack,
                                .kind = "skill",
                                .slug = skill,
                                .name = skill,
                                .description = "Writes scene " + std::to_string(p),
                                .body = "---\nname: " + skill + "\ndescription: Writes scene " +
                                        std::to_string(p) + "\n---\n" + text + "\n",
                                .metadata = "{}",
                                .source = "pack"}));
      if (p > 0) {
        const std::string previous = Sprintf("pack-%05d", p - 1);
        const std::string copied = Sprintf("writer-%05d", p - 1);
        PLUVO_TRY(
            tx.UpsertEntry({.id = pack + "/skill/copy-" + copied,
                            .pack_id = pack,
                            .kind = "skill",
                            .slug = "copy-" + copied,
                            .name = "copy-" + copied,
                            .description = "Writes scene " + std::to_string(p - 1),
                            .body = "",
                            .metadata = Sprintf(R"({"linked":true,"copied_from":"%s/skill/%s",)"
                                                R"("copied_from_pack":"%s"})",
                                                previous, copied, previous),
                            .source = "pack"}));
      }
      return Error();
    });
    if (err) Fail(err.Message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int small = Flag(argc, argv, "small", 30);
  const int large = Flag(argc, argv, "large", 3000);
  const int rounds = Flag(argc, argv, "rounds", 15);
  const Context ctx;
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("pack-scope-message-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = repository::OpenSQLite(ctx, dir + "/settings.db");
  if (!db.ok()) Fail(db.error().Message());
  if (Error err = repository::EnsureSettingsRepositorySchemas(ctx, **db)) Fail(err.Message());
  auto repo = std::make_shared<repository::packs::PackRepository>(*db);

  // The prompt sources as serve wires them for a turn.
  auto packs = std::make_shared<const service::promptpacks::PromptPackService>(repo, Error(), "");
  auto skills = std::make_shared<const service::skill::Registry>(service::skill::StoreOver(packs));
  auto scopes = std::make_shared<const scope::Service>(std::make_shared<InheritingProject>(),
                                                       scope::NewPackCatalog(packs));
  const app::agentmodule::PromptBuilder prompts(skills, scopes);
  service::agentcontracts::AgentRunRequest turn;
  turn.project_id = "p1";
  turn.session_id = "s1";
  turn.prompt = "写一段开场";

  size_t shown_bytes = 0;
  auto message = [&] {
    Result<agent::PromptSegment> segment = prompts.RuntimeContext(ctx, turn);
    if (!segment.ok()) Fail(segment.error().Message());
    shown_bytes = segment->content.size();
  };
  auto bare = [&] {
    if (!repo->ListEntries().ok()) Fail("listing entry rows");
  };

  struct Row {
    int packs;
    double message, bare;
    size_t bytes;
  };
  std::vector<Row> rows;
  AddPacks(ctx, *repo, 0, small, small);
  rows.push_back({small, Median(rounds, message), Median(rounds, bare), shown_bytes});
  AddPacks(ctx, *repo, small, large, small);
  rows.push_back({large, Median(rounds, message), Median(rounds, bare), shown_bytes});

  std::printf("pack work of one message, median of %d rounds\n", rounds);
  std::printf("%8s %14s %16s %16s\n", "packs", "message ms", "all rows ms", "context bytes");
  for (const Row& r : rows) {
    std::printf("%8d %14.2f %16.2f %16zu\n", r.packs, r.message, r.bare, r.bytes);
  }
  std::printf("ratio %d/%d packs: message %.2f, all rows %.2f\n", large, small,
              rows[1].message / rows[0].message, rows[1].bare / rows[0].bare);
  if (Error err = (*db)->Close()) Fail(err.Message());
  std::filesystem::remove_all(dir);
  return 0;
}
