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

#include "packages/base/context.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/sections/section_markers.h"
#include "services/server/internal/service/documents/sections/section_observation.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/projects/project_services.h"

namespace {

using namespace pluvo;
using namespace pluvo::service::documents;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kProject = "bench-project";
constexpr int kDocuments = 200;
constexpr size_t kDocumentBytes = 50 * 1024;
constexpr int kSectionsPerDocument = 12;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "document_write_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Markdown of about `bytes` bytes: a title, then marked level-two sections of prose (with
// characters the snapshot writer escapes and multi-byte text) and a code fence.
std::string DocumentText(int doc, size_t bytes, std::string_view tail = "") {
  const std::string paragraph =
      "The harbour lights <flicker> & fade while 雨 falls on the quay; the keeper counts "
      "boats, notes the tide, and writes a line in the log before the next bell rings.\n\n";
  char title_id[32];
  std::snprintf(title_id, sizeof title_id, "section_%08xffffffff", doc);
  std::string text = sections::FormatSectionMarker(title_id) + "\n# Document " +
                     std::to_string(doc) + "\n\nOpening notes.\n\n";
  const size_t per_section = bytes / kSectionsPerDocument;
  int section = 0;
  while (text.size() < bytes) {
    char id[32];
    std::snprintf(id, sizeof id, "section_%08x%08x", doc, section);
    text += sections::FormatSectionMarker(id) + "\n## Part " + std::to_string(section) + "\n\n";
    const size_t end = std::min(bytes, text.size() + per_section);
    while (text.size() < end) text += paragraph;
    text += "```\ncode sample " + std::to_string(section) + "\n```\n\n";
    ++section;
  }
  text += tail;
  return text;
}

void StoreDocument(const Context& ctx, const repository::documents::DocumentContentRepository& repo,
                   int doc) {
  const Time created = Time::FromUnix(1714550400);
  const Time updated = Time::FromUnix(1714550460);
  records::WorkspaceDocument d;
  d.id = "doc-" + std::to_string(doc);
  d.title = "Document " + std::to_string(doc);
  d.category = "screenplay";
  d.version = 1;
  d.sort_order = doc;
  d.content = DocumentText(doc, kDocumentBytes);
  d.updated_at = FormatRFC3339Nano(updated);
  auto snapshot = EncodeDatabaseDocument(d);
  if (!snapshot.ok()) Die("encode: " + snapshot.error().Message());
  repository::documents::DocumentContentModel row{.project_id = kProject,
                                                  .document_id = d.id,
                                                  .version = 1,
                                                  .sort_order = doc,
                                                  .snapshot_json = *snapshot,
                                                  .created_at = created,
                                                  .updated_at = updated};
  Check(repo.Create(ctx, row, DocumentContentHash(d.content),
                    sections::ObserveWorkspace(kProject, {d}, d.updated_at)),
        "store document");
}

std::shared_ptr<sqldb::DB> OpenSeeded(const Context& ctx, const std::string& dir) {
  auto db = repository::OpenSQLite(ctx, dir + "/app.db");
  if (!db.ok()) Die(db.error().Message());
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "schema");
  const Time now = Time::FromUnix(1714550400);
  Check((*db)
            ->Exec(ctx,
                   "INSERT INTO projects (id, name, relative_dir, project_dir, storage_mode, "
                   "created_at, updated_at) VALUES (?, 'P', ?, ?, ?, ?, ?)",
                   kProject, kProject, dir + "/workspace/projects/" + kProject,
                   repository::projects::kStorageModeDocumentDB, now, now)
            .error(),
        "project");
  repository::documents::DocumentContentRepository repo(*db);
  for (int i = 0; i < kDocuments; ++i) StoreDocument(ctx, repo, i);
  return *db;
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

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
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
        dir + "/workspace", registry, nullptr, Error(),
        std::make_shared<repository::documents::DocumentSectionRepository>(db), project_services);
    service->SetDocumentContentRepository(
        std::make_shared<repository::documents::DocumentContentRepository>(db));

    int64_t version = 1;
    int edit = 0;
    auto update = [&] {
      records::UpdateWorkspaceDocumentRequest request;
      // A changed last paragraph, as an editor's save sends it.
      request.content = DocumentText(0, kDocumentBytes, "edit " + std::to_string(++edit) + "\n");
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
