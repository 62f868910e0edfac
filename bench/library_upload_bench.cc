// Library upload throughput of one 200 MiB stream into the local store against the `cp`
// command copying the same file in the same run, and the peak resident memory growth of
// the process during the uploads (the upload streams through a temporary file, so it
// should not grow with the size). The upload writes the bytes once, into a file staged in
// the store and linked into place, and flushes it; `cp` followed by `sync` of the copy is
// shown too, as the bare work that matches it best.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja library_upload_bench
//   bin/library_upload_bench [--mib=200] [--rounds=3]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "packages/base/context.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace {

using namespace pluvo;
using Seconds = std::chrono::duration<double>;

// Ends the bench through std::exit, which does not unwind main, so the directory made by mkdtemp
// and the files in it stay on disk after a failure.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "library_upload_bench: %s\n", what.c_str());
  std::exit(1);
}

// Matches the name together with its equals sign, so "--mib=200" gives atoi("200") while "--mib
// 200" is passed over and the fallback is used. The first matching argument wins, and text that is
// not a number reads as 0.
int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

long StatusKiB(const char* field) { return pluvo::bench::SelfStatus(field, 0); }

// Times the whole call on the steady clock, which changes to the wall clock do not move. Whatever
// the callable opens, waits for or destroys is part of the result.
double Timed(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's rounds in order. The vector must not
// be empty. With an even count it picks the upper of the two middle values: four rounds give index
// 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the exec; execvp takes non-const pointers but
  // leaves the strings alone.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the bench, and 127 makes the parent's status check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = Flag(argc, argv, "mib", 200);
  // At least one round, since Median indexes into the results.
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  // Widened before the shift, so 2048 MiB and more do not overflow an int; 200 becomes 209715200
  // bytes.
  const size_t size = static_cast<size_t>(mib) << 20;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/libraryuploadbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string root = dir + "/workspace";
  const std::string source = dir + "/source.mp4";
  std::filesystem::create_directories(root + "/library");
  std::filesystem::create_directories(dir + "/copies");
  {
    std::ofstream manifest(root + "/media.workspace.json");
    // The manifest and source streams live in this inner block, so both are flushed and closed
    // before the workspace is opened and the source is read.
    manifest
        << R"({"schemaVersion":2,"workspaceId":"bench","name":"B","createdAt":"2024-05-01T08:00:00Z"})";
    std::vector<char> block(1 << 20);
    // 131 is odd, so the low byte takes all 256 values before repeating: 7, 138, 13 and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(source, std::ios::binary);
    // Writes whole 1 MiB blocks. The size is a multiple of that, so the file ends at exactly the
    // size the upload is checked against.
    for (size_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  const Context ctx = Context::Background();
  auto db = repository::OpenSQLite(ctx, root + "/app.db");
  if (!db.ok()) Fail(db.error().Message());
  if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) Fail(err.Message());
  // Shared with the lookup lambda below, which holds its own reference for as long as the library
  // may call it.
  auto registry = std::make_shared<repository::projects::WorkspaceRepository>(*db);
  service::assetcatalog::ProjectLookup lookup = [registry](const Context& c, std::string_view id) {
    return registry->GetProject(c, id);
  };
  service::assetcatalog::Library library(
      {.root = root,
       .db = *db,
       .locate = service::assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup),
       .project = lookup});

  // The high-water mark never falls, so it is read after set-up: what set-up peaked at is not
  // counted as growth. The cp children have their own memory, but the 1 MiB buffer of bare_copy
  // belongs to this process.
  const long hwm_before = StatusKiB("VmHWM:");
  // The stream written twice, to a temporary file and then to the stored file, flushing
  // both: what an upload that copies its temporary file would cost.
  auto bare_copy = [&](const std::string& tmp, const std::string& out) {
    std::vector<char> buffer(1 << 20);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      if (::write(t, buffer.data(), static_cast<size_t>(n)) != n) Fail("short write");
    }
    ::fsync(t);
    ::close(in);
    ::lseek(t, 0, SEEK_SET);
    ::close(t);
    // Opened again because the first descriptor is write-only.
    const int back = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (ssize_t n; (n = ::read(back, buffer.data(), buffer.size())) > 0;) {
      if (::write(o, buffer.data(), static_cast<size_t>(n)) != n) Fail("short write");
    }
    ::fsync(o);
    ::close(o);
    ::close(back);
    ::unlink(tmp.c_str());
  };
  std::vector<double> uploads, cps, cp_syncs, bares;
  for (int round = 0; round < rounds; ++round) {
    // The round number keeps names apart, as bare_copy creates its files with O_EXCL. Copies stay
    // until the end: three rounds at 200 MiB leave nine of them, 1800 MiB, beside the source and
    // the store.
    const std::string copy = dir + "/copies/copy-" + std::to_string(round);
    // Includes starting the process and waiting for it, not just the copying.
    cps.push_back(Timed([&] { Run({"cp", source, copy}); }));
    cp_syncs.push_back(Timed([&] {
      Run({"cp", source, copy + "-synced"});
      // Given a file, sync flushes that file rather than every file system.
      Run({"sync", copy + "-synced"});
    }));
    bares.push_back(Timed([&] { bare_copy(copy + "-tmp", copy + "-bare"); }));
    uploads.push_back(Timed([&] {
      // Opened afresh each round, so the upload reads from offset 0.
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fail("open source");
      service::assetstorage::FileReader body{UniqueFd(fd)};
      auto record = library.Upload(
          ctx, "", body,
          {.operation_id = "round-" + std::to_string(round), .filename = "clip.mp4"});
      if (!record.ok()) Fail(record.error().Message());
      // A round counts only if the stored record has the full size; a truncated upload would look
      // fast.
      if (record->size_bytes != static_cast<int64_t>(size)) Fail("short upload");
    }));
  }
  const long hwm_after = StatusKiB("VmHWM:");

  const double upload_s = Median(uploads);
  std::printf("%d MiB upload into the local store, median of %d rounds\n", mib, rounds);
  std::printf("cp                       : %7.3f s\n", Median(cps));
  std::printf("cp + sync of the copy    : %7.3f s\n", Median(cp_syncs));
  // Throughput uses the median time: 200 MiB in 0.4 s prints 500 MiB/s.
  std::printf("library Upload           : %7.3f s (%.0f MiB/s)\n", upload_s, mib / upload_s);
  // The targets are only printed; missing one does not change the exit status.
  std::printf("ratio to cp              : %7.2f x (target at most 1.5)\n", upload_s / Median(cps));
  std::printf("ratio to cp + sync       : %7.2f x\n", upload_s / Median(cp_syncs));
  std::printf("bare write twice + fsync : %7.3f s\n", Median(bares));
  std::printf("ratio to the bare work   : %7.2f x\n", upload_s / Median(bares));
  std::printf("peak resident growth     : %7.1f MiB (target under 32)\n",
              (hwm_after - hwm_before) / 1024.0);
  (void)(*db)->Close();
  // Runs after the database is closed, and takes the source, the copies and the workspace
  // together.
  std::filesystem::remove_all(dir);
  return 0;
}
