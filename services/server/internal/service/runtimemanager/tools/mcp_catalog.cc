/*
 * Runs a command as a child process, speaks MCP to it over its standard streams and returns its
 * tools sorted by name. ReadCommand owns the process and the session: it connects, lets
 * ListCatalog gather the pages, then tears both down whether or not the listing worked. A failed
 * start, connection or page request is replaced by one shared error, so the cause itself doesn't
 * reach the caller.
 */
#include "services/server/internal/service/runtimemanager/tools/mcp_catalog.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/service/modelplugins/mcp_tools.h"
#include "services/server/internal/service/modelplugins/tool_process_transport.h"

namespace pluvo::service::runtimemanager::tools {
namespace {

namespace host = ::pluvo::tools::pluginhost;

// A page of kMaxCatalogTools tools at the byte limit stays below this.
constexpr size_t kMaxCatalogLine = kMaxCatalogBytes + (1u << 20);

// Wrapping with %w keeps the shared error in the chain, so a caller that tests for it matches this
// case too.
Error InvalidToolList() {
  return Errorf("%w: 工具清单无效或过大 / invalid or oversized tool list",
                modelplugins::ErrMCPToolsUnavailable());
}

Result<std::vector<mcp::client::Tool>> ListCatalog(const Context& ctx,
                                                   mcp::client::Session& session) {
  std::vector<mcp::client::Tool> tools;
  std::set<std::string> names;
  size_t bytes = 0;
  size_t pages = 0;
  std::string cursor;
  // The first request carries an empty cursor, and an empty next cursor ends the loop, so at least
  // one page is asked for.
  do {
    // A server that hands out cursors without end cannot hold the listing.
    if (++pages > kMaxCatalogTools) return InvalidToolList();
    Result<mcp::client::ToolPage> page = session.ListTools(ctx, cursor);
    if (!page.ok()) return modelplugins::ErrMCPToolsUnavailable();
    for (mcp::client::Tool& tool : page->tools) {
      // The insert both tests and records the name, and the set spans all pages, so a repeat on a
      // later page is caught. The 2048th tool passes, as the vector then holds 2047; the next one
      // fails.
      if (tool.name.empty() || !names.insert(tool.name).second ||
          tools.size() >= kMaxCatalogTools) {
        return InvalidToolList();
      }
      bytes += tool.record.text().size();
      if (bytes > kMaxCatalogBytes) return modelplugins::ErrMCPToolsUnavailable();
      tools.push_back(std::move(tool));
    }
    cursor = std::move(page->next_cursor);
  } while (!cursor.empty());
  // Names are unique by now, so the unstable sort still gives one fixed order.
  std::sort(tools.begin(), tools.end(),
            [](const mcp::client::Tool& a, const mcp::client::Tool& b) { return a.name < b.name; });
  return tools;
}

Result<std::unique_ptr<mcp::client::Session>> ConnectInspector(
    const Context& ctx, std::shared_ptr<mcp::client::Transport> transport) {
  Result<std::unique_ptr<mcp::client::Session>> session = mcp::client::Session::Connect(
      ctx, std::move(transport),
      {.name = std::string(kToolInspectorName), .version = std::string(kToolInspectorVersion)});
  if (!session.ok()) return modelplugins::ErrMCPToolsUnavailable();
  return session;
}

}  // namespace

Result<std::vector<mcp::client::Tool>> ReadCommand(const Context& ctx,
                                                   host::ToolProcessOptions command) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  Result<std::unique_ptr<host::ToolProcess>> started =
      host::ToolProcess::Start(run_ctx, std::move(command));
  if (!started.ok()) {
    cancel();
    return modelplugins::ErrMCPToolsUnavailable();
  }
  // Ownership becomes shared because the transport holds the process too, while this function
  // still needs it for the teardown.
  std::shared_ptr<host::ToolProcess> process = std::move(started).value();
  Result<std::unique_ptr<mcp::client::Session>> session = ConnectInspector(
      run_ctx, std::make_shared<modelplugins::ToolProcessTransport>(process, kMaxCatalogLine));
  Result<std::vector<mcp::client::Tool>> tools =
      session.ok() ? ListCatalog(run_ctx, **session)
                   : Result<std::vector<mcp::client::Tool>>(session.error());
  // The server never outlives its listing, nor does anything it started in its group.
  cancel();
  // The kill precedes closing the session and waiting, so neither depends on the server choosing
  // to exit. Wait comes last to reap the process.
  process->Kill();
  process->CloseStdin();
  if (session.ok()) (*session)->Close();
  process->Wait();
  return tools;
}

}  // namespace pluvo::service::runtimemanager::tools
