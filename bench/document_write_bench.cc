// Time per update of one 50 KB document of a database project of 200 such documents,
// against the plain workspace state load of the same project in the same run. Each update
// re-reads every document of the project for the section ids they hold, re-marks, rebuilds
// the block identities, snapshot and section rows, writes them in one transaction and
// reloads the state, so the ratio says what a write costs beyond the two loads it contains.
// The documents are stored through the content repository on a WAL SQLite file of the
// workspace schema, with their section registry rows, the way the server writes them.
//
//   cmake -S . -B build-docbench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON
//   ninja -C build-docbench document_write_bench
//   build-docbench/bin/document_write_bench [--updates=30] [--rounds=3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/document_bench_fixture.h"
#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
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

constexpr int kDocuments = 200;
constexpr size_t kDocumentBytes = 50 * 1024;

std::shared_ptr<sqldb::DB> OpenSeeded(const Context& ctx, const std::string& dir) {
  std::shared_ptr<sqldb::DB> db = bench::OpenProjectDatabase(ctx, dir);
  repository::documents::DocumentContentRepository repo(db);
  for (int i = 0; i < kDocuments; ++i) {
    bench::StoreDocument(ctx, repo, i, bench::DocumentText(i, kDocumentBytes, true), "screenplay");
  }
  return db;
}

std::vector<double> Times(int calls, const std::function<void()>& call) {
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    out.push_back(Millis(std::chrono::steady_clock::now() - begin).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = std::max(1, Flag(argc, argv, "updates", 30));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-document-write-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    Context ctx;
    auto db = OpenSeeded(ctx, dir);
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db);
    auto project_services =
        pluvo::service::projects::NewProjectServices(dir + "/workspace", registry, Error());
    auto service = NewService(
        dir + "/workspace",
        {.workspace = registry,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db),
         .contents = std::make_shared<repository::documents::DocumentContentRepository>(db)},
        nullptr, Error(), project_services);

    int64_t version = 1;
    int edit = 0;
    auto update = [&] {
      records::UpdateWorkspaceDocumentRequest request;
      // A changed last paragraph, as an editor's save sends it.
      request.content =
          bench::DocumentText(0, kDocumentBytes, true, "edit " + std::to_string(++edit) + "\n");
      request.expected_version = version;
      auto written = service->UpdateWorkspaceDocument(ctx, kProject, "doc-0", request);
      if (!written.ok()) Die("update: " + written.error().Message());
      if (written->state.documents.size() != kDocuments) Die("update: wrong document count");
      version = written->document.version;
    };
    auto load = [&] {
      auto state = service->LoadWorkspaceState(ctx, kProject);
      if (!state.ok()) Die("load: " + state.error().Message());
      if (state->documents.size() != kDocuments) Die("load: wrong document count");
    };

    update();  // warm the page cache and the statement cache
    load();
    std::printf("document update, %d documents x %zu KiB, %d updates and loads, %d rounds\n",
                kDocuments, kDocumentBytes / 1024, updates, rounds);
    std::printf("%-7s %12s %12s %12s %12s %8s\n", "round", "update p50", "update p95", "load p50",
                "load p95", "ratio50");
    std::vector<double> update_all, load_all;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> updated = Times(updates, update);
      std::vector<double> loaded = Times(updates, load);
      const double u50 = Percentile(updated, 0.5);
      const double l50 = Percentile(loaded, 0.5);
      std::printf("%-7d %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.2fx\n", r + 1, u50,
                  Percentile(updated, 0.95), l50, Percentile(loaded, 0.95), u50 / l50);
      update_all.insert(update_all.end(), updated.begin(), updated.end());
      load_all.insert(load_all.end(), loaded.begin(), loaded.end());
    }
    const double u50 = Percentile(update_all, 0.5);
    const double l50 = Percentile(load_all, 0.5);
    std::printf("%-7s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.2fx\n", "all", u50,
                Percentile(update_all, 0.95), l50, Percentile(load_all, 0.95), u50 / l50);
    service.reset();
    project_services.reset();
    Check(db->Close(), "close");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
