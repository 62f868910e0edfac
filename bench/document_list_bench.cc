// Per-call latency of the document listing of one database project under 8 concurrent
// callers, against a bare DecodeDatabaseDocument pass over the same stored rows in the same
// run. The project holds 200 documents of 50 KB and one of 4 MiB, each split into marked
// sections, stored through the content repository on a WAL SQLite file of the workspace
// schema, the way the server writes them. The bare pass decodes rows already read into
// memory: what is left between the two is the row read, the lock and the listing itself.
//
//   cmake -S . -B build-docbench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON
//   ninja -C build-docbench document_list_bench
//   build-docbench/bin/document_list_bench [--calls=40] [--callers=8] [--rounds=3]
#include <stdlib.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/document_bench_fixture.h"
#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/projects/project_services.h"

namespace {

using namespace pluvo;
using namespace pluvo::service::documents;
using Millis = std::chrono::duration<double, std::milli>;
using bench::Check;
using bench::Die;
using bench::Flag;
using bench::kProject;
using bench::Percentile;

constexpr int kSmallDocuments = 200;
constexpr size_t kSmallBytes = 50 * 1024;
constexpr size_t kLargeBytes = 4 * 1024 * 1024;

std::shared_ptr<sqldb::DB> OpenSeeded(const Context& ctx, const std::string& dir) {
  std::shared_ptr<sqldb::DB> db = bench::OpenProjectDatabase(ctx, dir);
  repository::documents::DocumentContentRepository repo(db);
  for (int i = 0; i < kSmallDocuments; ++i) {
    bench::StoreDocument(ctx, repo, i, bench::DocumentText(i, kSmallBytes, false));
  }
  bench::StoreDocument(ctx, repo, kSmallDocuments,
                       bench::DocumentText(kSmallDocuments, kLargeBytes, false));
  return db;
}

// Per-call times of `callers` threads each making `calls` calls, released together.
std::vector<double> Concurrent(int callers, int calls, const std::function<void()>& call) {
  std::vector<std::vector<double>> per_thread(callers);
  std::barrier start(callers);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < calls; ++i) {
          const auto begin = std::chrono::steady_clock::now();
          call();
          per_thread[t].push_back(Millis(std::chrono::steady_clock::now() - begin).count());
        }
      });
    }
  }
  std::vector<double> all;
  for (const auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = std::max(1, Flag(argc, argv, "calls", 40));
  const int callers = std::max(1, Flag(argc, argv, "callers", 8));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-document-list-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    Context ctx;
    auto db = OpenSeeded(ctx, dir);
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db);
    auto contents = std::make_shared<repository::documents::DocumentContentRepository>(db);
    auto project_services =
        pluvo::service::projects::NewProjectServices(dir + "/workspace", registry, Error());
    auto service = NewService(
        dir + "/workspace",
        {.workspace = registry,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db),
         .contents = contents},
        nullptr, Error(), project_services);

    auto rows = contents->List(ctx, kProject);
    if (!rows.ok()) Die(rows.error().Message());
    size_t stored = 0;
    for (const auto& row : *rows) stored += row.snapshot_json.size();

    auto list = [&] {
      auto listing = service->ListWorkspaceDocuments(ctx, kProject);
      if (!listing.ok()) Die("list: " + listing.error().Message());
      if (listing->documents.size() != rows->size()) Die("list: wrong document count");
    };
    auto bare = [&] {
      for (const auto& row : *rows) {
        auto doc = DecodeDatabaseDocument(row);
        if (!doc.ok()) Die("decode: " + doc.error().Message());
      }
    };

    list();  // warm the page cache and the statement cache
    bare();
    std::printf(
        "document listing, %zu documents (%d x %zu KiB + 1 x %zu MiB, %.1f MiB stored), "
        "%d callers x %d calls, %d rounds\n",
        rows->size(), kSmallDocuments, kSmallBytes / 1024, kLargeBytes / (1024 * 1024),
        static_cast<double>(stored) / (1024.0 * 1024.0), callers, calls, rounds);
    std::printf("%-7s %12s %12s %12s %12s %12s %8s %8s\n", "round", "list p50", "list p95",
                "list1 p95", "bare p95", "bare8 p95", "ratio", "ratio8");
    std::vector<double> list_all, list1_all, bare_all, bare8_all;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> listed = Concurrent(callers, calls, list);
      // One caller alone separates the cost of a call from the time spent waiting for others.
      std::vector<double> listed1 = Concurrent(1, calls, list);
      // The bare pass alone, then under the same load, so the ratio can be read both as
      // against the pass itself and against the same decoding work on every core.
      std::vector<double> bared = Concurrent(1, calls, bare);
      std::vector<double> bared8 = Concurrent(callers, calls, bare);
      const double lp95 = Percentile(listed, 0.95);
      const double l1p95 = Percentile(listed1, 0.95);
      const double bp95 = Percentile(bared, 0.95);
      const double b8p95 = Percentile(bared8, 0.95);
      std::printf("%-7d %9.2f ms %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.1fx %7.1fx\n", r + 1,
                  Percentile(listed, 0.5), lp95, l1p95, bp95, b8p95, lp95 / bp95, lp95 / b8p95);
      list_all.insert(list_all.end(), listed.begin(), listed.end());
      list1_all.insert(list1_all.end(), listed1.begin(), listed1.end());
      bare_all.insert(bare_all.end(), bared.begin(), bared.end());
      bare8_all.insert(bare8_all.end(), bared8.begin(), bared8.end());
    }
    const double lp95 = Percentile(list_all, 0.95);
    const double l1p95 = Percentile(list1_all, 0.95);
    const double bp95 = Percentile(bare_all, 0.95);
    const double b8p95 = Percentile(bare8_all, 0.95);
    std::printf("%-7s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.1fx %7.1fx\n", "all",
                Percentile(list_all, 0.5), lp95, l1p95, bp95, b8p95, lp95 / bp95, lp95 / b8p95);
    service.reset();
    project_services.reset();
    Check(db->Close(), "close");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
