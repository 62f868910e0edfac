/*
 * Checks the context built from a request against two fake sources, one that can resolve live runs
 * and one that cannot. Each table row supplies a query and the run, tag and project expected from
 * it. The fake bus keeps the context it was created with, so the test can compare what the bus was
 * told with what the config holds.
 */
#include "services/server/internal/mcpservers/protocol/document_config.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace pluvo::mcpservers::protocol {
namespace {

// Drops the events themselves; only the context it was bound to matters here.
class RecordingBus final : public EventPublisher {
 public:
  explicit RecordingBus(AgentEventContext context) : context(std::move(context)) {}
  void PublishEvent(const service::agentcontracts::AgentEvent&) override {}
  AgentEventContext context;
};

// Does not derive from ActiveAgentRunResolver, so the run lookup falls back to the request's run
// id. It is left open for ResolvingSource to extend.
class PlainSource : public RuntimeConfigSource {
 public:
  std::string AgentBridgeToken() const override { return "server-token"; }
  std::string AgentBridgeURL() const override { return "http://127.0.0.1:7"; }
  std::shared_ptr<EventPublisher> NewAgentEventBus(const AgentEventContext& context) override {
    return std::make_shared<RecordingBus>(context);
  }
  std::string WorkspaceDir() const override { return "/ws"; }
};

// Session s runs r2 in project p.
class ResolvingSource final : public PlainSource, public ActiveAgentRunResolver {
 public:
  std::optional<std::string> ResolveActiveAgentRunID(const Context&, std::string_view session,
                                                     std::string_view project) override {
    // Both must match, which lets the table miss on the project alone (q with s) and on the
    // session alone (p with t).
    if (session == "s" && project == "p") return "r2";
    return std::nullopt;
  }
};

httpserver::Request MakeRequest(std::vector<std::pair<std::string, std::string>> query) {
  return httpserver::Request(
      httpserver::internal::RequestInit{.method = "POST", .path = "/x", .query = std::move(query)});
}

TEST(MCPProtocolDocumentConfig, FollowsTheSessionsLiveRunAndFillsTheServerFields) {
  struct Case {
    std::string name;
    bool resolves;
    std::vector<std::pair<std::string, std::string>> query;
    std::string run;
    std::string tag;
    std::string bus_project;
  };
  // In the first row " p " is cleaned to "p" and matches the live run, so r2 replaces r1, and "
  // Writer " comes out as "Writer". The last row has the same session and project but no resolver,
  // so r1 stays, and its tag of three spaces gives way to the default.
  const Case cases[] = {
      {"the live run wins",
       true,
       {{"projectId", " p "}, {"sessionId", "s"}, {"runId", "r1"}, {"agentTag", " Writer "}},
       "r2",
       "Writer",
       "p"},
      {"another project keeps the given run",
       true,
       {{"projectId", "q"}, {"sessionId", "s"}, {"runId", "r1"}},
       "r1",
       "Quorvel Pluvo Agent",
       "q"},
      {"no running session",
       true,
       {{"projectId", "p"}, {"sessionId", "t"}, {"runId", "r1"}},
       "r1",
       "Quorvel Pluvo Agent",
       "p"},
      {"a source without a resolver",
       false,
       {{"projectId", "p"}, {"sessionId", "s"}, {"runId", "r1"}, {"agentTag", "   "}},
       "r1",
       "Quorvel Pluvo Agent",
       "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches name the base pointer type because the conditional needs one common type; the
    // object behind it still decides whether the resolver is found.
    std::unique_ptr<RuntimeConfigSource> source =
        c.resolves ? std::unique_ptr<RuntimeConfigSource>(new ResolvingSource())
                   : std::unique_ptr<RuntimeConfigSource>(new PlainSource());
    httpserver::Request req = MakeRequest(c.query);
    DocumentConfig config = DocumentMCPConfigFromHTTPRequest(req, *source);
    EXPECT_EQ(config.run_id, c.run);
    EXPECT_EQ(config.agent_tag, c.tag);
    EXPECT_EQ(config.role_persona, kDefaultRolePersona);
    EXPECT_EQ(config.bridge_url, "http://127.0.0.1:7");
    EXPECT_EQ(config.bridge_token, "server-token");
    // The scope is left for the caller to set, so it must still be empty here.
    EXPECT_FALSE(config.document_scope);
    auto* bus = dynamic_cast<RecordingBus*>(config.events.get());
    // Stops the test before the lines below dereference a null bus.
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->context.session_id, config.session_id);
    EXPECT_EQ(bus->context.project_id, c.bus_project);
    EXPECT_EQ(bus->context.run_id, c.run);
    EXPECT_EQ(bus->context.agent_tag, c.tag);

    // The plain copy keeps only the base part, so this checks that the corrected run, persona and
    // tag were written to the base's own fields.
    mcp::DocumentConfig plain = config.ProtocolConfig();
    EXPECT_EQ(plain.run_id, c.run);
    EXPECT_EQ(plain.role_persona, kDefaultRolePersona);
    EXPECT_EQ(plain.agent_tag, c.tag);
  }
}

}  // namespace
}  // namespace pluvo::mcpservers::protocol
