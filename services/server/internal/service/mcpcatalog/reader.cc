/*
 * Turns a server's paged tool listing into one checked and sorted catalog. An in-memory server
 * becomes a transport first, a command becomes a child process, and both then take the same
 * handshake and the same paging loop, so one set of limits covers them all. Connect and listing
 * errors are replaced by a single sentinel on the way out. The paging loop only borrows its
 * session; the function that opened it closes it.
 */
#include "services/server/internal/service/mcpcatalog/reader.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/mcp/sdk/in_memory.h"

namespace pluvo::service::mcpcatalog {
namespace {

namespace client = mcp::client;

// A page of kMaxTools tools at the byte limit stays below this.
constexpr size_t kMaxLine = kMaxBytes + (size_t{1} << 20);

Result<std::unique_ptr<client::Session>> ConnectInspector(
    const Context& ctx, std::shared_ptr<client::Transport> transport) {
  Result<std::unique_ptr<client::Session>> session = client::Session::Connect(
      ctx, std::move(transport),
      {.name = std::string(kInspectorName), .version = std::string(kInspectorVersion)});
  if (!session.ok()) return ErrToolsUnavailable();
  return session;
}

}  // namespace

const Error& ErrToolsUnavailable() {
  // One object for the whole process, which is what lets callers test the error by identity.
  static const Error err =
      Sentinel("MCP 工具暂不可用 / MCP tools unavailable", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrServerNotFound() {
  static const Error err = Sentinel("MCP 服务不存在 / MCP server not found", ErrorKind::kNotFound);
  return err;
}

Error InvalidToolList() {
  return Errorf("%w: 工具清单无效或过大 / invalid or oversized tool list", ErrToolsUnavailable());
}

Result<Catalog> Read(const Context& ctx, client::Session& session) {
  Catalog tools;
  std::set<std::string> names;
  size_t bytes = 0;
  // The page cap leaves room for one tool per page plus a last empty page: 2048 + 1 = 2049 pages
  // pass, and page 2050 is refused before it is requested.
  size_t pages = 0;
  std::string cursor;
  do {
    // A server that hands out cursors without end cannot hold the read.
    if (++pages > kMaxTools + 1) return InvalidToolList();
    Result<client::ToolPage> page = session.ListTools(ctx, cursor);
    if (!page.ok()) return ErrToolsUnavailable();
    for (client::Tool& tool : page->tools) {
      // The insert doubles as the duplicate check across all pages. With 2048 tools held, one more
      // is refused even under a new name.
      if (tool.name.empty() || !names.insert(tool.name).second || tools.size() >= kMaxTools) {
        return InvalidToolList();
      }
      // Counted before the move below empties the tool. A total of exactly kMaxBytes still passes.
      bytes += tool.record.text().size();
      if (bytes > kMaxBytes) return ErrToolsUnavailable();
      tools.push_back(std::move(tool));
    }
    cursor = std::move(page->next_cursor);
  } while (!cursor.empty());
  // Names are unique by now, so no ties arise. Byte order puts "t10" before "t2".
  std::sort(tools.begin(), tools.end(),
            [](const client::Tool& a, const client::Tool& b) { return a.name < b.name; });
  return tools;
}

Result<Catalog> ReadTransport(const Context& ctx, std::shared_ptr<client::Transport> transport) {
  if (!transport) return ErrToolsUnavailable();
  // The transport is passed as a copy of the pointer, so it can still be closed here when the
  // handshake fails.
  Result<std::unique_ptr<client::Session>> session = ConnectInspector(ctx, transport);
  if (!session.ok()) {
    transport->Close();
    return session.error();
  }
  Result<Catalog> tools = Read(ctx, **session);
  (*session)->Close();
  return tools;
}

Result<Catalog> ReadServer(const Context& ctx, std::shared_ptr<mcp::sdk::Server> server) {
  if (!server) return ErrToolsUnavailable();
  std::shared_ptr<client::Transport> pipe = mcp::sdk::ConnectInMemory(std::move(server));
  if (!pipe) return ErrToolsUnavailable();
  // Closing the session closes the pipe, which ends what the server still runs for it.
  return ReadTransport(ctx, std::move(pipe));
}

Result<Catalog> ReadCommand(const Context& ctx, client::Command command) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  Result<std::shared_ptr<client::ProcessTransport>> started =
      client::ProcessTransport::Start(run_ctx, std::move(command), kMaxLine);
  if (!started.ok()) {
    cancel();
    return ErrToolsUnavailable();
  }
  std::shared_ptr<client::ProcessTransport> process = std::move(started).value();
  Result<std::unique_ptr<client::Session>> session = ConnectInspector(run_ctx, process);
  Result<Catalog> tools =
      session.ok() ? Read(run_ctx, **session) : Result<Catalog>(session.error());
  // The server never outlives its read, nor does anything it started in its group.
  process->Kill();
  process->CloseStdin();
  if (session.ok()) (*session)->Close();
  // Waiting after the kill means a server that ignores its closed input cannot hold the read.
  process->Wait();
  cancel();
  return tools;
}

}  // namespace pluvo::service::mcpcatalog
