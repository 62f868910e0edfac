// Serving a 50 MiB library asset through GET /api/v1/asset-catalog/assets/:id/content
// against the static web-asset route /assets/<file> serving the same bytes from memory,
// in one process and one run: both go through the route table and the file-answer helper
// over loopback, so the difference is what the library route adds (the record read, the
// file lease and the file reads). Rounds alternate the two routes; the medians are shown
// with their ratio.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja asset_content_bench
//   bin/asset_content_bench [--mib=50] [--rounds=7] [--fetches=4]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/server.h"
#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/system/routes.h"
#include "services/server/internal/http/system/spa.h"
#include "services/server/internal/http/system/static_tree.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace {

using namespace pluvo;
using Seconds = std::chrono::duration<double>;

// Since this never returns, main can dereference db, record, tree and port straight after testing
// them.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "asset_content_bench: %s\n", what.c_str());
  std::exit(1);
}

// The equals sign belongs to the prefix, so --mib=50 matches "mib" while --mibs=50 does not, and
// the first match wins. Text that is not a number comes back from atoi as 0, which main raises to
// 1 for rounds and fetches.
int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

// Takes its own copy, so sorting leaves the caller's round order alone. Seven values give v[3],
// the true middle; four give v[2], the upper of the two middle ones. The vector must hold at least
// one value, which main ensures by running at least one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for fetches downloads of path, each checked for its full length.
double Fetch(httplib::Client& client, const std::string& path, int fetches, size_t size) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < fetches; ++i) {
    size_t received = 0;
    // The receiver counts each chunk and drops it, so the client does not hold the whole answer in
    // memory; returning true tells httplib to go on reading.
    httplib::Result res = client.Get(path, [&](const char*, size_t n) {
      received += n;
      return true;
    });
    // A failed or truncated answer would finish early and pass for a high rate, so it ends the run
    // instead. Only the length is compared, not the bytes.
    if (!res || res->status != 200 || received != size) Fail("short answer from " + path);
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = Flag(argc, argv, "mib", 50);
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 7));
  const int fetches = std::max(1, Flag(argc, argv, "fetches", 4));
  // Shifting by 20 turns MiB into bytes: 50 becomes 52,428,800. The cast comes first so that the
  // shift is done in size_t rather than int.
  const size_t size = static_cast<size_t>(mib) << 20;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/assetcontentbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string root = dir + "/workspace";
  std::filesystem::create_directories(root + "/library");
  {
    // The enclosing block closes the stream, which puts the manifest on disk before the database
    // and library are opened on the same root.
    std::ofstream manifest(root + "/media.workspace.json");
    manifest
        << R"({"schemaVersion":2,"workspaceId":"bench","name":"B","createdAt":"2024-05-01T08:00:00Z"})";
  }
  std::string bytes(size, '\0');
  // Keeps the low eight bits: 7, 138, then 269 - 256 = 13. As 131 is odd, every byte value turns
  // up once in each 256 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);

  const Context ctx = Context::Background();
  auto db = repository::OpenSQLite(ctx, root + "/app.db");
  if (!db.ok()) Fail(db.error().Message());
  // The schema has to be in place before the repository and the library work on this database.
  if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) Fail(err.Message());
  auto registry = std::make_shared<repository::projects::WorkspaceRepository>(*db);
  // Holds registry by value, so each copy of the lookup keeps the repository alive. The library
  // gets it twice, inside locate and as project.
  service::assetcatalog::ProjectLookup lookup = [registry](const Context& c, std::string_view id) {
    return registry->GetProject(c, id);
  };
  auto library =
      std::make_shared<service::assetcatalog::Library>(service::assetcatalog::LibraryOptions{
          .root = root,
          .db = *db,
          .locate = service::assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup),
          .project = lookup});
  service::assetstorage::StringReader body(bytes);
  auto record = library->Upload(ctx, "", body, {.operation_id = "bench", .filename = "clip.mp4"});
  if (!record.ok()) Fail(record.error().Message());

  // The same bytes under the key assets/clip.mp4, fetched below as /assets/clip.mp4.
  auto tree = http::system::StaticTree::FromFiles({{"assets/clip.mp4", bytes}});
  if (!tree.ok()) Fail(tree.error().Message());
  http::routes::Handlers handlers;
  handlers.feature_routes.push_back(http::system::Routes(http::system::NewSPA(*tree)));
  handlers.feature_routes.push_back(
      http::assets::Routes(http::assets::NewAssetCatalog({.library = library})));
  httpserver::Router router;
  http::routes::Register(router, handlers);
  // Register hands back no result here; a registration error is kept by the router and read once
  // all routes are in.
  if (Error err = router.Err()) Fail(err.Message());
  httpserver::Server server(router.AsHandler());
  // Port 0 lets the system pick a free one. Binding happens before the serving thread starts, so
  // the client below can be built with the real number.
  Result<int> port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) Fail(port.error().Message());
  // Serve occupies this thread until the server is shut down. The lambda takes no stop token, so a
  // jthread stop request alone would not end it; Shutdown must come before the join.
  std::jthread serving([&server] { (void)server.Serve(); });

  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(120, 0);
  const std::string content = "/api/v1/asset-catalog/assets/" + record->id + "/content";
  const std::string static_path = "/assets/clip.mp4";
  // These two times are discarded, but a wrong length on either route already ends the run here.
  Fetch(client, content, 1, size);  // warm the page cache and the connection
  Fetch(client, static_path, 1, size);
  std::vector<double> ours, statics;
  for (int round = 0; round < rounds; ++round) {
    // MiB moved divided by seconds: 50 MiB fetched 4 times in 0.1 s gives 2000 MiB/s. Taking both
    // routes in each round spreads any drift in the machine's speed over both.
    ours.push_back(mib * fetches / Fetch(client, content, fetches, size));
    statics.push_back(mib * fetches / Fetch(client, static_path, fetches, size));
  }
  const double our_rate = Median(ours);
  const double static_rate = Median(statics);
  std::printf("%d MiB answer, %d fetches per round, median of %d alternated rounds\n", mib, fetches,
              rounds);
  std::printf("static web-asset route    : %8.0f MiB/s\n", static_rate);
  std::printf("asset-catalog content     : %8.0f MiB/s\n", our_rate);
  // The rates are divided static over content, so a larger figure means a slower library route:
  // 2400 against 2000 prints 1.20. The target is only printed and does not change the exit code.
  std::printf("static / content          : %8.2f x (target at most 1.2)\n", static_rate / our_rate);

  // Shutdown is given a two-second deadline. The order matters from here on: the server stops, its
  // thread is joined, the database is closed, and only then is the directory holding its file
  // removed.
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)server.Shutdown(stop_ctx);
  cancel();
  serving.join();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
