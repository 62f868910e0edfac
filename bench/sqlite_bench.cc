// Cost of the data layer over SQLite: single-row insert transactions per second and one
// 10,000-row batch in a single transaction, on a WAL file database with synchronous=NORMAL,
// each measured through the layer (pooled connection, bound parameters, cached statements,
// the shared transaction function) and through a bare sqlite3 loop in the same run.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja sqlite_bench
//   bin/sqlite_bench [--single=20000] [--batch=10000] [--rounds=5]
#include <sqlite3.h>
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
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/transaction.h"

namespace {

using namespace pluvo;
using Seconds = std::chrono::duration<double>;

// Both runners create this table in their own new file. There is no IF NOT EXISTS, so a path that
// already holds the table ends the run. SQLite assigns id itself because kInsert leaves it out.
constexpr const char* kCreate =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER NOT NULL)";
constexpr const char* kInsert = "INSERT INTO items (name, size) VALUES (?, ?)";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sqlite_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// The layer: what a repository does.
class LayerRunner {
 public:
  explicit LayerRunner(const std::string& path) {
    auto db = repository::OpenSQLite(ctx_, path);
    if (!db.ok()) Die("opening: " + db.error().Message());
    db_ = *db;
    Check(db_->Exec(ctx_, kCreate).error(), "creating");
  }

  // Each row goes through its own repository::Transaction, so n rows cost n transactions. This is
  // the counterpart of the BEGIN, insert, COMMIT cycle in BareRunner::SingleRow.
  void SingleRow(int n) {
    std::string name = "item";
    for (int i = 0; i < n; ++i) {
      Check(repository::Transaction(ctx_, *db_,
                                    [&](sqldb::Handle& tx) {
                                      return tx.Exec(ctx_, kInsert, name, int64_t{i}).error();
                                    }),
            "single-row transaction");
    }
  }

  // One transaction surrounds the whole loop, so its cost is spread over n rows and the per-row
  // cost of Exec dominates.
  void Batch(int n) {
    std::string name = "item";
    Check(repository::Transaction(ctx_, *db_,
                                  [&](sqldb::Handle& tx) -> Error {
                                    for (int i = 0; i < n; ++i) {
                                      PLUVO_TRY(tx.Exec(ctx_, kInsert, name, int64_t{i}).error());
                                    }
                                    return Error();
                                  }),
          "batch transaction");
  }

 private:
  Context ctx_;
  std::shared_ptr<sqldb::DB> db_;
};

// The bare loop: one connection, statements prepared once.
class BareRunner {
 public:
  explicit BareRunner(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      Die("bare open");
    }
    // sqlite3_exec runs every statement in the string. In WAL mode, synchronous=NORMAL does not
    // sync the log at each commit, so single-row figures are not dominated by disk flushes.
    Exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = 1; "
        "PRAGMA busy_timeout = 5000");
    // The table has to exist before the insert is prepared, since sqlite3_prepare_v2 resolves
    // table names and would fail.
    Exec(kCreate);
    begin_ = Prepare("BEGIN");
    insert_ = Prepare(kInsert);
    commit_ = Prepare("COMMIT");
  }
  // Statements are finalized before the close: sqlite3_close returns SQLITE_BUSY and leaves the
  // connection open while any remain.
  ~BareRunner() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }

  void SingleRow(int n) {
    for (int i = 0; i < n; ++i) {
      Step(begin_);
      Insert(i);
      Step(commit_);
    }
  }

  void Batch(int n) {
    Step(begin_);
    for (int i = 0; i < n; ++i) Insert(i);
    Step(commit_);
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  // The caller owns the returned statement. Length -1 makes SQLite read up to the terminating NUL.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    return stmt;
  }
  // Accepts only statements that return no rows, as SQLITE_ROW would end the run too. The reset
  // lets the same statement be bound and stepped again on the next iteration.
  void Step(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }
  void Insert(int i) {
    // The length 4 leaves out the terminating NUL. SQLITE_STATIC lets SQLite keep the pointer
    // without copying, which holds because a string literal outlives the statement.
    sqlite3_bind_text(insert_, 1, "item", 4, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, i);
    Step(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

double Measure(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The prefix includes the equals sign, so "--batch=200" gives 200 while "--batch 200" yields the
// fallback. The first match wins.
int Flag(int argc, char** argv, const char* name, int fallback) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

void Report(const char* what, const char* unit, int count, const std::vector<double>& layer,
            const std::vector<double>& bare) {
  // The best round of each: the least disturbed by the rest of the machine.
  double layer_rate = count / *std::min_element(layer.begin(), layer.end());
  // The shortest time gives the highest rate: 20,000 rows in 0.5 s is 40,000 per second. Against
  // that, a layer rate of 30,000 prints as 75.0 %.
  double bare_rate = count / *std::min_element(bare.begin(), bare.end());
  std::printf("%s\n  layer  %10.0f %s\n  bare   %10.0f %s\n  ratio  %9.1f %%\n", what, layer_rate,
              unit, bare_rate, unit, 100.0 * layer_rate / bare_rate);
}

}  // namespace

int main(int argc, char** argv) {
  int single = Flag(argc, argv, "single", 20000);
  int batch = Flag(argc, argv, "batch", 10000);
  int rounds = Flag(argc, argv, "rounds", 5);

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-sqlite-bench-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so dir holds the real directory name from
  // here on.
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    // The inner block destroys both runners, and with them the bare connection, before remove_all
    // deletes the files.
    LayerRunner layer(dir + "/layer.db");
    BareRunner bare(dir + "/bare.db");
    layer.SingleRow(500);  // warm both up
    bare.SingleRow(500);

    std::vector<double> layer_single, bare_single, layer_batch, bare_batch;
    for (int r = 0; r < rounds; ++r) {
      // Layer and bare runs alternate within a round, so slow drift in the machine's load touches
      // both. The tables keep growing, but equally: with the defaults each ends at 500 + 5 *
      // 30,000 = 150,500 rows.
      layer_single.push_back(Measure([&] { layer.SingleRow(single); }));
      bare_single.push_back(Measure([&] { bare.SingleRow(single); }));
      layer_batch.push_back(Measure([&] { layer.Batch(batch); }));
      bare_batch.push_back(Measure([&] { bare.Batch(batch); }));
    }
    std::printf("SQLite %s, WAL, synchronous=NORMAL, %d rounds (best of each)\n",
                sqlite3_libversion(), rounds);
    Report("single-row insert transactions", "tx/s", single, layer_single, bare_single);
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // throughout Report.
    Report(("batch of " + std::to_string(batch) + " rows in one transaction").c_str(), "rows/s",
           batch, layer_batch, bare_batch);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
