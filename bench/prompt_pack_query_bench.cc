// Pack queries over 50 packs of 500 entries each (a third of them prompts, a tenth linked
// copies, a few hidden) on a real SQLite settings file: median latency of ListPacks,
// GetPackContents of one pack and ListEntries of the prompts, each against a bare
// `SELECT` of the rows it reads, in the same run.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja prompt_pack_query_bench
//   bin/prompt_pack_query_bench [--packs=50] [--entries=500] [--rounds=30]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace {

using namespace pluvo;
using Millis = std::chrono::duration<double, std::milli>;

// Prints the reason and exits with status 1. Because it never returns, code after a check such as
// `if (!db.ok()) Fail(...)` can use the result without testing it again.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "prompt_pack_query_bench: %s\n", what.c_str());
  std::exit(1);
}

// The prefix includes the "=", so for packs it is the 8 characters of "--packs=", and "--packs=10"
// leaves "10" for atoi. The first matching argument wins. A bare "--packs" does not match and
// leaves the fallback in place, while text that is not a number reads as 0.
int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

// Runs fn once untimed, then times each round and sorts the results. With 30 rounds it returns
// index 15, the 16th smallest, which is the upper of the two middle values and not their mean.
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

// Both baselines select this same column list, so they differ only in the rows they read.
constexpr const char* kEntryColumns =
    "id, pack_id, release_id, source_package_id, source_release_id, kind, slug, name, title, "
    "description, body, metadata, source, overridden_from, created_at, updated_at";

}  // namespace

int main(int argc, char** argv) {
  const int packs = Flag(argc, argv, "packs", 50);
  const int entries = Flag(argc, argv, "entries", 500);
  const int rounds = Flag(argc, argv, "rounds", 30);
  const Context ctx;
  // The process id in the name keeps two runs at the same time from sharing a settings file.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("prompt-pack-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = repository::OpenSQLite(ctx, dir + "/settings.db");
  if (!db.ok()) Fail(db.error().Message());
  // The tables have to exist before the first upsert below.
  if (Error err = repository::EnsureSettingsRepositorySchemas(ctx, **db)) Fail(err.Message());
  auto repo = std::make_shared<repository::packs::PackRepository>(*db);

  const char* kinds[] = {"prompt", "skill", "flow"};
  const std::string body(600, 'b');
  for (int p = 0; p < packs; ++p) {
    const std::string pack = Sprintf("pack-%03d", p);
    // Each pack is written in one transaction of its own, so SQLite commits once per pack and not
    // once per row. Every write in the lambda must go through tx to be part of it.
    Error err = repo->WithTransaction(ctx, [&](repository::packs::PackRepository& tx) -> Error {
      PLUVO_TRY(tx.UpsertPack({.id = pack, .name = pack, .version = "1.0.0", .source = "local"}));
      for (int e = 0; e < entries; ++e) {
        // The kinds rotate with e: of 500 entries, 167 are prompts, 167 skills and 166 flows.
        const std::string kind = kinds[e % 3];
        const std::string slug = Sprintf("entry-%04d", e);
        std::string metadata = R"({"category":"art"})";
        // Every tenth entry links to the same kind and slug in the pack before it: entry 9 of
        // pack-001 names pack-000/prompt/entry-0009, the form in which ids are built below. The
        // first pack has no predecessor, so it gets no links.
        if (e % 10 == 9 && p > 0) {
          metadata = Sprintf(R"({"linked":true,"copied_from":"pack-%03d/%s/%s",)"
                             R"("copied_from_pack":"pack-%03d"})",
                             p - 1, kind, slug, p - 1);
        } else if (e % 50 == 7) {
          // Entries 7, 57, 107 and so on, 10 of 500. None of them ends in 9, so the linked branch
          // never takes one away.
          metadata = R"({"hidden":true})";
        }
        PLUVO_TRY(tx.UpsertEntry({.id = pack + "/" + kind + "/" + slug,
                                  .pack_id = pack,
                                  .kind = kind,
                                  .slug = slug,
                                  .name = slug,
                                  .body = body,
                                  .metadata = metadata,
                                  .source = e % 20 == 0 ? "user" : "pack"}));
      }
      for (int c = 0; c < 5; ++c) {
        PLUVO_TRY(tx.UpsertCategory(
            {.pack_id = pack, .id = Sprintf("cat-%d", c), .label = "C", .order = c}));
      }
      return Error();
    });
    if (err) Fail(err.Message());
  }

  service::promptpacks::PromptPackService packs_service(repo, Error(), "");
  auto must = [](const Error& err) {
    if (err) Fail(err.Message());
  };
  const std::string all_entries =
      std::string("SELECT ") + kEntryColumns + " FROM pack_entries ORDER BY pack_id, kind, slug";
  // The filter is on kind alone, so hidden prompts such as entry-0057 are read too. With the
  // defaults that is 8,350 rows, against 25,000 for all entries.
  const std::string enabled_prompts =
      std::string("SELECT ") + kEntryColumns +
      " FROM pack_entries WHERE kind = 'prompt' ORDER BY pack_id, kind, slug";
  // The returned closure holds its own copy of sql, since the parameter is gone once bare returns.
  // db and ctx can stay references because they outlive every measurement in main.
  auto bare = [&](const std::string& sql) {
    return [&db, &ctx, sql] {
      if (!(*db)->Select<repository::packs::PackEntryModel>(ctx, sql).ok()) Fail(sql);
    };
  };

  struct Row {
    const char* name;
    double op, base;
  };
  // Braced initializers are evaluated left to right, so each operation is timed right before its
  // own baseline.
  const std::vector<Row> rows = {
      {"ListPacks", Median(rounds, [&] { must(packs_service.ListPacks(ctx).error()); }),
       Median(rounds, bare(all_entries))},
      {"GetPackContents",
       Median(rounds, [&] { must(packs_service.GetPackContents(ctx, "pack-025").error()); }),
       Median(rounds, bare(all_entries))},
      {"ListEntries(prompt)",
       Median(rounds, [&] { must(packs_service.ListEntries(ctx, "prompt").error()); }),
       Median(rounds, bare(enabled_prompts))},
  };
  std::printf("%d packs x %d entries, median of %d rounds\n", packs, entries, rounds);
  std::printf("%-22s %12s %12s %8s\n", "operation", "op ms", "bare ms", "ratio");
  for (const Row& r : rows) {
    // A ratio above 1 means that the service call took longer than its bare query: 12 ms against
    // 10 ms prints 1.20.
    std::printf("%-22s %12.2f %12.2f %8.2f\n", r.name, r.op, r.base, r.op / r.base);
  }
  // The database is closed before the directory that holds its file is removed.
  must((*db)->Close());
  std::filesystem::remove_all(dir);
  return 0;
}
