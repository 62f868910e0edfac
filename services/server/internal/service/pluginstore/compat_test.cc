/*
 * Runs a table of manifest changes through the two update checks and compares each answer with the
 * expected one. Every case builds an installed record, copies its manifest, gives the copy a new
 * version and applies one change to it. The record's source decides which of the two checks is
 * called. Because a case starts from an otherwise acceptable candidate, a false answer can be
 * traced to its change or to its starting manifest.
 */
#include "services/server/internal/service/pluginstore/compat.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;
namespace api = modelplugins::pluginapi;

rpc::Manifest OfficialEcho() {
  return rpc::ParseManifest(testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) +
                                              "/official-echo/manifest.json"))
      .value();
}

api::GenerationContribution Contribution(const std::string& provider) {
  return {.service = "plugin-rpc@1", .provider_id = provider, .catalog_source = "generation@1"};
}

// The installed official echo package, contributing video as well as image.
rpc::Manifest OfficialWithVideo() {
  rpc::Manifest m = OfficialEcho();
  m.contributions->video = Contribution("echo");
  return m;
}

// An official agent-tool package: no host integration, two tools.
rpc::Manifest OfficialAgentTools() {
  rpc::Manifest m = OfficialEcho();
  // Without a host integration CompatibleOfficialUpdate can accept this package only through its
  // agent-tools branch.
  m.host_integration.clear();
  api::AgentToolsContribution tools{.service = "agent-tools@1"};
  // The two tools differ in id and scope. Erasing the first leaves "sort" matched, so "scan" is
  // the one that CompatibleTools finds missing.
  tools.tools.push_back({.id = "scan", .description = {{"en", "Scan"}}, .scope = "project"});
  tools.tools.push_back({.id = "sort", .scope = "global"});
  m.contributions->agent = api::AgentContribution{.tools = tools};
  return m;
}

// Returns a reference into m, so changes reach the candidate itself. It needs a manifest with
// agent tools, as OfficialAgentTools builds.
api::AgentTool& FirstTool(rpc::Manifest& m) { return m.contributions->agent->tools->tools[0]; }

// Needs a manifest with generation and at least one route.
generationengine::ModelRoute& FirstRoute(rpc::Manifest& m) {
  return m.generation->catalog.routes[0];
}

TEST(CompatibleUpdateTest, CandidatesAgainstTheInstalledPackage) {
  using Change = std::function<void(rpc::Manifest&)>;
  struct Case {
    std::string name;
    std::string source;
    // A function rather than a value, so each case gets a freshly built manifest.
    std::function<rpc::Manifest()> installed;
    Change change;
    bool want;
  };
  const auto local = [] { return testing::LocalEchoManifest(); };
  const std::vector<Case> cases = {
      {"local: new version only", "local", local, [](rpc::Manifest&) {}, true},
      {"local: same version", "local", local, [](rpc::Manifest& m) { m.version = "1.0.0"; }, false},
      {"local: a route renamed", "local", local,
       [](rpc::Manifest& m) { FirstRoute(m).id = "local.echo.echo-2"; }, false},
      {"local: a route's model changed", "local", local,
       [](rpc::Manifest& m) { FirstRoute(m).model = "echo-2"; }, false},
      {"local: a route turned asynchronous", "local", local,
       [](rpc::Manifest& m) { FirstRoute(m).async = true; }, false},
      {"local: a route added", "local", local,
       [](rpc::Manifest& m) {
         // The original route stays in the catalog and the copy gets its own id, so RoutesKept
         // still finds every installed route.
         generationengine::ModelRoute added = FirstRoute(m);
         added.id = "local.echo.echo-2";
         added.model = "echo-2";
         m.generation->catalog.routes.push_back(added);
       },
       true},
      {"local: a route's parameters and label changed", "local", local,
       [](rpc::Manifest& m) {
         // Neither label nor parameters are among the fields RoutesKept compares.
         FirstRoute(m).label = "Echo, louder";
         FirstRoute(m).canonical_params.push_back({.id = "size", .help = "Image size"});
       },
       true},
      {"local: a setup field added", "local", local,
       [](rpc::Manifest& m) {
         // SetupFieldsKept walks the installed fields only, so an extra one in the candidate goes
         // unnoticed.
         m.generation->fields.push_back({.name = "baseUrl", .label = "URL", .kind = "url"});
       },
       true},
      {"local: a setup field's kind changed", "local", local,
       [](rpc::Manifest& m) { m.generation->fields[0].kind = "text"; }, false},
      {"local: a setup field removed", "local", local,
       [](rpc::Manifest& m) { m.generation->fields.clear(); }, false},
      {"local: a credential added", "local", local,
       [](rpc::Manifest& m) {
         // Unlike setup fields, credentials are compared as whole lists, so an addition is
         // refused.
         m.generation->credentials.push_back({.id = "local.echo.other", .label = "Other"});
       },
       false},
      {"local: queue scope plugin to connection", "local", local,
       [](rpc::Manifest& m) {
         // The installed side counts as scope "plugin", which differs from "connection".
         m.generation->queue_policy = rpc::QueuePolicy{.scope = "connection"};
       },
       false},
      {"local: a route queue policy on an existing route", "local", local,
       [](rpc::Manifest& m) {
         // The route exists on both sides but only the candidate has a policy for it, so the two
         // presence tests disagree.
         m.generation->route_queue_policies["local.echo.echo-1"] = {.limit_mode = "unlimited"};
       },
       false},
      {"local: a host integration appears", "local", local,
       [](rpc::Manifest& m) { m.host_integration = "echo"; }, false},
      {"local over an official record", "official", local, [](rpc::Manifest&) {}, false},
      {"official: video dropped", "official", OfficialWithVideo,
       [](rpc::Manifest& m) { m.contributions->video.reset(); }, false},
      {"official: audio added", "official", OfficialWithVideo,
       [](rpc::Manifest& m) { m.contributions->audio = Contribution("echo"); }, true},
      {"official: same version", "official", OfficialEcho,
       [](rpc::Manifest& m) { m.version = "1.0.0"; }, false},
      {"official: image provider changed", "official", OfficialEcho,
       [](rpc::Manifest& m) { m.contributions->image->provider_id = "echo2"; }, false},
      {"official tools: a tool's description changed", "official", OfficialAgentTools,
       [](rpc::Manifest& m) {
         // Tools are matched by id and scope, which leaves descriptions free to change.
         FirstTool(m).description = {{"en", "Scan deeper"}};
       },
       true},
      {"official tools: a tool removed", "official", OfficialAgentTools,
       [](rpc::Manifest& m) {
         m.contributions->agent->tools->tools.erase(m.contributions->agent->tools->tools.begin());
       },
       false},
      {"official tools: a tool's scope changed", "official", OfficialAgentTools,
       [](rpc::Manifest& m) { FirstTool(m).scope = "both"; }, false},
      {"official: neither host integration nor agent tools", "official",
       [] {
         // The integration is cleared on the installed side too. Otherwise the two would differ
         // and the earlier equality check would refuse, without reaching the rule this case is
         // about.
         rpc::Manifest m = OfficialEcho();
         m.host_integration.clear();
         return m;
       },
       [](rpc::Manifest& m) { m.host_integration.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation current = testing::StateRecord(c.installed(), c.source, kModeEnabled);
    rpc::Manifest candidate = current.manifest;
    // Set before the change runs, so that the same-version cases can put "1.0.0" back.
    candidate.version = "2.0.0";
    c.change(candidate);
    // The case named "local over an official record" has source "official" and so goes through
    // CompatibleOfficialUpdate.
    const bool got = c.source == "official" ? CompatibleOfficialUpdate(current, candidate)
                                            : CompatibleLocalUpdate(current, candidate);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::pluginstore
