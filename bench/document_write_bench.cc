// Three measures of the document writes of a database project, each against a baseline of
// the same run:
//  - an update of one 50 KB document of a project of 200 such documents, against the plain
//    workspace state load of the same project;
//  - a one-character edit of a 200 KB document of a project of 40 such documents, answer
//    encoded as the server sends it, against an SQLite UPDATE of the same stored bytes in a
//    WAL file with synchronous=FULL;
//  - a create, and a read of a document right after its update, in a project of 1 and of
//    1,000 documents: what a write or read costs should not grow with the project;
//  - a 200 KB write of a text of 1,156 and of 398 blocks in a project of 40 documents, a
//    fresh text (no section markers) and an editor's save (the answered text with one
//    paragraph changed), each against the SQLite UPDATE of the very snapshot it stored.
// The documents are stored through the content repository on a WAL SQLite file of the
// workspace schema, with their section registry rows, the way the server writes them.
//
//   cmake -S . -B build-docbench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON
//   ninja -C build-docbench document_write_bench
//   build-docbench/bin/document_write_bench [--updates=30] [--rounds=3] [--large=30]
//       [--scale=1000] [--scaled=30] [--only=blocks]
#include <sqlite3.h>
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
#include "packages/base/json.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/platform/memory/allocator.h"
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

std::vector<double> Times(int calls, const std::function<void()>& call) {
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    out.push_back(Millis(std::chrono::steady_clock::now() - begin).count());
  }
  return out;
}

// A fresh directory below TMPDIR, removed with the object.
struct TempDir {
  explicit TempDir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) Die("mkdtemp");
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A project of `documents` stored documents of `bytes` bytes each and the document service
// over it, wired as the server wires it.
struct Project {
  Project(const Context& ctx, const std::string& dir, int documents, size_t bytes) {
    db = bench::OpenProjectDatabase(ctx, dir);
    repository::documents::DocumentContentRepository repo(db);
    for (int i = 0; i < documents; ++i) {
      bench::StoreDocument(ctx, repo, i, bench::DocumentText(i, bytes, true), "screenplay");
    }
    registry = std::make_shared<repository::projects::WorkspaceRepository>(db);
    contents = std::make_shared<repository::documents::DocumentContentRepository>(db);
    project_services =
        pluvo::service::projects::NewProjectServices(dir + "/workspace", registry, Error());
    service = NewService(
        dir + "/workspace",
        {.workspace = registry,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db),
         .contents = contents},
        nullptr, Error(), project_services);
  }
  ~Project() {
    service.reset();
    project_services.reset();
    Check(db->Close(), "close");
  }

  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry;
  std::shared_ptr<repository::documents::DocumentContentRepository> contents;
  std::shared_ptr<pluvo::service::projects::ProjectServices> project_services;
  std::shared_ptr<Service> service;
};

// The answer encoded as the server's envelope encodes it: encoding it is part of every
// write. The texts the decoded rows keep are spliced in, not copied, as the server sends
// them from where they are.
template <typename T>
size_t Encoded(const T& answer) {
  json::Writer out;
  json::internal::Encode(out, answer, 0);
  Result<json::SplicedText> text = std::move(out).TakeSpliced();
  if (!text.ok()) Die("encode answer: " + text.error().Message());
  return text->size();
}

// Section 1: a 50 KB update against the plain load of its 200-document project.
void UpdateAgainstLoad(const Context& ctx, int updates, int rounds) {
  constexpr int kDocuments = 200;
  constexpr size_t kDocumentBytes = 50 * 1024;
  TempDir dir("pluvo-document-write-bench");
  Project p(ctx, dir.path, kDocuments, kDocumentBytes);
  int64_t version = 1;
  int edit = 0;
  auto update = [&] {
    service::documentrecords::UpdateWorkspaceDocumentRequest request;
    // A changed last paragraph, as an editor's save sends it.
    request.content =
        bench::DocumentText(0, kDocumentBytes, true, "edit " + std::to_string(++edit) + "\n");
    request.expected_version = version;
    auto written = p.service->UpdateWorkspaceDocument(ctx, kProject, "doc-0", request);
    if (!written.ok()) Die("update: " + written.error().Message());
    if (written->state.documents.size() != kDocuments) Die("update: wrong document count");
    version = written->document.version;
  };
  auto load = [&] {
    auto state = p.service->LoadWorkspaceState(ctx, kProject);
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
  std::printf("%-7s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.2fx\n\n", "all", u50,
              Percentile(update_all, 0.95), l50, Percentile(load_all, 0.95), u50 / l50);
}

// p50 of an SQLite UPDATE of a row to each of texts in turn, in a WAL file of its own with
// synchronous=FULL: what storing those bytes durably costs.
double PlainUpdateP50(const std::string& dir, int round, const std::vector<std::string>& texts,
                      int calls) {
  sqlite3* db = nullptr;
  const std::string path = dir + "/plain-" + std::to_string(round) + ".db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("open plain database");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  exec("INSERT INTO t (id, body) VALUES (1, '')");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE t SET body = ? WHERE id = 1", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    Die(sqlite3_errmsg(db));
  }
  size_t next = 0;
  auto update = [&] {
    const std::string& text = texts[next++ % texts.size()];
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  };
  Times(3, update);
  const double p50 = Percentile(Times(calls, update), 0.5);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return p50;
}

// Section 2: a one-character edit of a 200 KB document, answer encoded, against the durable
// UPDATE of the bytes it stores.
void LargeWriteAgainstUpdate(const Context& ctx, int writes, int rounds) {
  constexpr int kDocuments = 40;
  constexpr size_t kDocumentBytes = 200 * 1024;
  TempDir dir("pluvo-document-large-write-bench");
  Project p(ctx, dir.path, kDocuments, kDocumentBytes);
  const std::string base = bench::DocumentText(0, kDocumentBytes, true);
  int64_t version = 1;
  int edit = 0;
  size_t answer_bytes = 0;
  auto write = [&] {
    service::documentrecords::UpdateWorkspaceDocumentRequest request;
    // One character of the first paragraph changed, as a save after one keystroke sends it.
    std::string content = base;
    const size_t at = content.find("keeper");
    content[at] = "abcdefghij"[++edit % 10];
    request.content = std::move(content);
    request.expected_version = version;
    auto written = p.service->UpdateWorkspaceDocument(ctx, kProject, "doc-0", request);
    if (!written.ok()) Die("large write: " + written.error().Message());
    if (written->state.documents.size() != kDocuments) Die("large write: wrong document count");
    version = written->document.version;
    answer_bytes = Encoded(*written);
  };
  write();
  write();
  // The stored bytes of two successive versions, so every UPDATE changes the row.
  std::vector<std::string> stored;
  for (int i = 0; i < 2; ++i) {
    write();
    auto row = p.contents->Get(ctx, kProject, "doc-0");
    if (!row.ok()) Die("read stored row: " + row.error().Message());
    stored.push_back(row->snapshot_json);
  }
  std::printf(
      "200 KiB document write, one character changed, %d documents, answer %.1f MiB, snapshot "
      "%.0f KiB, %d writes, %d rounds\n",
      kDocuments, static_cast<double>(answer_bytes) / (1 << 20),
      static_cast<double>(stored[0].size()) / 1024, writes, rounds);
  std::printf("%-7s %12s %12s %14s %8s\n", "round", "write p50", "write p95", "UPDATE p50",
              "ratio50");
  std::vector<double> all;
  double plain_sum = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> written = Times(writes, write);
    const double plain = PlainUpdateP50(dir.path, r, stored, writes);
    const double w50 = Percentile(written, 0.5);
    std::printf("%-7d %9.2f ms %9.2f ms %11.2f ms %7.2fx\n", r + 1, w50, Percentile(written, 0.95),
                plain, w50 / plain);
    all.insert(all.end(), written.begin(), written.end());
    plain_sum += plain;
  }
  const double plain = plain_sum / rounds;
  const double w50 = Percentile(all, 0.5);
  std::printf("%-7s %9.2f ms %9.2f ms %11.2f ms %7.2fx   (target <= 10x)\n\n", "all", w50,
              Percentile(all, 0.95), plain, w50 / plain);
}

struct ScaledTimes {
  double create50 = 0;
  double read50 = 0;
};

// A create of a new document, and a read of a document right after its update, in a project
// of `documents` documents; the created documents are deleted again outside the timing, so
// the project keeps its size.
ScaledTimes CreateAndReadAt(const Context& ctx, int documents, int calls) {
  constexpr size_t kDocumentBytes = 4 * 1024;
  TempDir dir("pluvo-document-scale-bench");
  Project p(ctx, dir.path, documents, kDocumentBytes);
  int created = 0;
  std::vector<double> creates;
  auto create = [&](bool timed) {
    service::documentrecords::CreateWorkspaceDocumentRequest request;
    request.id = "new-" + std::to_string(created);
    request.title = "New " + std::to_string(created);
    request.category = "screenplay";
    request.content = bench::DocumentText(100000 + created, kDocumentBytes, true);
    ++created;
    const auto begin = std::chrono::steady_clock::now();
    auto made = p.service->CreateWorkspaceDocument(ctx, kProject, request);
    if (!made.ok()) Die("create: " + made.error().Message());
    Encoded(*made);
    if (timed) creates.push_back(Millis(std::chrono::steady_clock::now() - begin).count());
    if (made->state.documents.size() != static_cast<size_t>(documents) + 1) {
      Die("create: wrong document count");
    }
    auto deleted = p.service->DeleteWorkspaceDocumentWithExpectedVersion(ctx, kProject, request.id,
                                                                         made->document.version);
    if (!deleted.ok()) Die("delete: " + deleted.error().Message());
  };
  int64_t version = 1;
  int edit = 0;
  std::vector<double> reads;
  const std::string id = "doc-" + std::to_string(documents - 1);
  auto update_then_read = [&](bool timed) {
    service::documentrecords::UpdateWorkspaceDocumentRequest request;
    request.content = bench::DocumentText(documents - 1, kDocumentBytes, true,
                                          "edit " + std::to_string(++edit) + "\n");
    request.expected_version = version;
    auto written = p.service->UpdateWorkspaceDocument(ctx, kProject, id, request);
    if (!written.ok()) Die("update: " + written.error().Message());
    version = written->document.version;
    const auto begin = std::chrono::steady_clock::now();
    auto read = p.service->GetWorkspaceDocument(ctx, kProject, id);
    if (!read.ok() || !*read) Die("read after write");
    Encoded(**read);
    if (timed) reads.push_back(Millis(std::chrono::steady_clock::now() - begin).count());
    if ((*read)->version != version) Die("read after write: stale version");
  };
  for (int i = 0; i < 3; ++i) create(false), update_then_read(false);
  for (int i = 0; i < calls; ++i) create(true), update_then_read(true);
  return {.create50 = Percentile(creates, 0.5), .read50 = Percentile(reads, 0.5)};
}

// Section 3: create and read-after-write at 1 and at `large` documents.
void CreateAndReadScaling(const Context& ctx, int large, int calls, int rounds) {
  std::printf(
      "create and read after write, 4 KiB documents, 1 against %d documents, %d calls, "
      "%d rounds\n",
      large, calls, rounds);
  std::printf("%-7s %12s %12s %8s %12s %12s %8s\n", "round", "create@1", "create@N", "ratio",
              "read@1", "read@N", "ratio");
  std::vector<ScaledTimes> small_all, large_all;
  for (int r = 0; r < rounds; ++r) {
    const ScaledTimes small = CreateAndReadAt(ctx, 1, calls);
    const ScaledTimes big = CreateAndReadAt(ctx, large, calls);
    std::printf("%-7d %9.3f ms %9.3f ms %7.2fx %9.3f ms %9.3f ms %7.2fx\n", r + 1, small.create50,
                big.create50, big.create50 / small.create50, small.read50, big.read50,
                big.read50 / small.read50);
    small_all.push_back(small);
    large_all.push_back(big);
  }
  auto median = [](const std::vector<ScaledTimes>& v, double ScaledTimes::*field) {
    std::vector<double> x;
    for (const ScaledTimes& t : v) x.push_back(t.*field);
    return Percentile(x, 0.5);
  };
  const double c1 = median(small_all, &ScaledTimes::create50);
  const double cn = median(large_all, &ScaledTimes::create50);
  const double r1 = median(small_all, &ScaledTimes::read50);
  const double rn = median(large_all, &ScaledTimes::read50);
  std::printf("%-7s %9.3f ms %9.3f ms %7.2fx %9.3f ms %9.3f ms %7.2fx   (target <= 1.3x)\n",
              "median", c1, cn, cn / c1, r1, rn, rn / r1);
}

// Markdown of about `bytes` bytes in `blocks` blocks: a title, then level-two sections of a
// heading and one paragraph each (and one more paragraph for an even count); no markers.
std::string TextOfBlocks(int n, size_t bytes, int blocks) {
  const int sections = (blocks - 1) / 2;
  const std::string head = "# 文档 " + std::to_string(n) + "\n\n";
  std::vector<std::string> heads;
  size_t room = bytes - head.size();
  for (int i = 0; i < sections; ++i) {
    heads.push_back("## 场景 " + std::to_string(n) + "-" + std::to_string(i) + "\n\n");
    room -= heads.back().size();
  }
  const int paragraphs = sections + (1 - blocks % 2);
  room -= 2 * static_cast<size_t>(paragraphs);
  const size_t chars = std::max<size_t>(1, room / paragraphs / 3);
  const std::string phrase = "夜市的灯一盏盏亮起，人群慢慢涌来。";  // 17 characters
  std::string body;
  for (size_t i = 0; i < chars; ++i) body += phrase.substr((i % 17) * 3, 3);
  body += "\n\n";
  std::string text = head;
  for (const std::string& h : heads) text += h + body;
  if (blocks % 2 == 0) text += body;
  return text;
}

// Section 4: 200 KB writes of texts of many and of fewer blocks, fresh and as saved.
void BlockTextsAgainstUpdate(const Context& ctx, int writes, int rounds) {
  constexpr int kDocuments = 40;
  constexpr size_t kDocumentBytes = 200 * 1024;
  TempDir dir("pluvo-document-block-write-bench");
  Project p(ctx, dir.path, kDocuments - 2, 2048);
  std::printf("200 KiB writes in a project of %d documents, %d writes, %d rounds\n", kDocuments,
              writes, rounds);
  std::printf("%-18s %12s %12s %12s %14s %8s\n", "text", "write p50", "write p10", "write p90",
              "UPDATE p50", "ratio50");
  for (int k = 0; k < 2; ++k) {
    const int blocks = k == 0 ? 1156 : 398;
    const std::string id = "doc-" + std::to_string(100 + k);
    service::documentrecords::CreateWorkspaceDocumentRequest create;
    create.id = id;
    create.title = "文档 " + std::to_string(100 + k);
    create.category = "screenplay";
    create.content = TextOfBlocks(100 + k, kDocumentBytes, blocks);
    auto made = p.service->CreateWorkspaceDocument(ctx, kProject, create);
    if (!made.ok()) Die("create: " + made.error().Message());
    int64_t version = made->document.version;
    std::vector<std::string> texts = {TextOfBlocks(7 + 2 * k, kDocumentBytes, blocks),
                                      TextOfBlocks(8 + 2 * k, kDocumentBytes, blocks)};
    int flip = 0;
    std::string answered;
    auto write = [&] {
      flip ^= 1;
      service::documentrecords::UpdateWorkspaceDocumentRequest request;
      request.content = texts[flip];
      request.expected_version = version;
      auto written = p.service->UpdateWorkspaceDocument(ctx, kProject, id, request);
      if (!written.ok()) Die("block write: " + written.error().Message());
      version = written->document.version;
      Encoded(*written);
      answered = written->document.content;
    };
    // The stored bytes of each text, for the plain UPDATE.
    auto stored = [&] {
      std::vector<std::string> out(2);
      for (int i = 0; i < 2; ++i) {
        write();
        auto row = p.contents->Get(ctx, kProject, id);
        if (!row.ok()) Die("read stored row: " + row.error().Message());
        out[flip] = row->snapshot_json;
      }
      return out;
    };
    auto measure = [&](const char* kind) {
      const std::vector<std::string> snapshots = stored();
      std::vector<double> all;
      double plain_sum = 0;
      for (int r = 0; r < rounds; ++r) {
        std::vector<double> written = Times(writes, write);
        plain_sum +=
            PlainUpdateP50(dir.path, 100 * k + r + (kind[0] == 's' ? 10 : 0), snapshots, writes);
        all.insert(all.end(), written.begin(), written.end());
      }
      const double plain = plain_sum / rounds;
      const double w50 = Percentile(all, 0.5);
      const std::string name = std::to_string(blocks) + " blocks " + kind;
      std::printf("%-18s %9.2f ms %9.2f ms %9.2f ms %11.2f ms %7.2fx   (target <= 10x)\n",
                  name.c_str(), w50, Percentile(all, 0.1), Percentile(all, 0.9), plain,
                  w50 / plain);
    };
    measure("fresh");
    // An editor's save: the text as answered, markers and all, with one paragraph in the
    // middle changed.
    size_t middle = answered.find("\n\n", answered.size() / 2) + 2;
    while (answered[middle] == '#' || answered[middle] == '<') {
      middle = answered.find("\n\n", middle) + 2;
    }
    texts = {answered, answered.substr(0, middle) + "改" + answered.substr(middle)};
    measure("save");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the server sets it up: its thresholds decide how often large buffers are
  // faulted in afresh.
  pluvo::platform::memory::ConfigureAllocator();
  const int updates = std::max(1, Flag(argc, argv, "updates", 30));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  const int large = std::max(1, Flag(argc, argv, "large", 30));
  const int scale = std::max(2, Flag(argc, argv, "scale", 1000));
  const int scaled = std::max(1, Flag(argc, argv, "scaled", 30));
  const bool only_blocks = [&] {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--only=blocks") == 0) return true;
    }
    return false;
  }();
  Context ctx;
  if (!only_blocks) {
    UpdateAgainstLoad(ctx, updates, rounds);
    LargeWriteAgainstUpdate(ctx, large, rounds);
    CreateAndReadScaling(ctx, scale, scaled, rounds);
  }
  BlockTextsAgainstUpdate(ctx, large, rounds);
  return 0;
}
