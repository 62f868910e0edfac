/*
 * Checks what NewRegistry accepts and refuses, and what the built registry then hands out. The
 * tests start from valid plug-ins made by TestPlugin, change a detail and compare the full error
 * text, so rewording a message in the registry breaks them. Table tests build a fresh plug-in set
 * for each case, which keeps one change from leaking into the next. An empty expected error means
 * that the build must succeed.
 */
#include "packages/generationengine/runtime/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

using testing::TestPlugin;
using testing::TestRoute;

// Turns a build into one comparable string: the error's message, or "" when the registry was
// built. The registry itself is destroyed on return, so tests that read from it call NewRegistry
// directly.
std::string BuildError(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  return registry.ok() ? "" : registry.error().Message();
}

TEST(RegistryTest, EmptyListGivesAnOpenEmptyRegistry) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry({});
  PLUVO_ASSERT_OK(registry);
  EXPECT_TRUE((*registry)->Snapshot().routes.empty());
  EXPECT_TRUE((*registry)->CredentialGroups().empty());
  EXPECT_TRUE((*registry)->Setups().empty());
  // Registering afterwards must work, which shows that the registry is open and not merely empty.
  PLUVO_EXPECT_OK((*registry)->Register(TestPlugin("p", std::vector<std::string>{"r"})));
}

TEST(RegistryTest, RouteIdsAreUniqueAcrossPlugins) {
  // The first pair shares a route id under different plug-in ids; the second shares the plug-in id
  // with different routes. Each set breaks one rule, so the message shows which check fired.
  EXPECT_EQ(BuildError({TestPlugin("a", std::vector<std::string>{"r"}),
                        TestPlugin("b", std::vector<std::string>{"r"})}),
            "duplicate generation route \"r\"");
  EXPECT_EQ(BuildError({TestPlugin("a", std::vector<std::string>{"r"}),
                        TestPlugin("a", std::vector<std::string>{"s"})}),
            "duplicate generation plugin \"a\"");
}

TEST(RegistryTest, PluginIdIsKeptUntrimmedAndMustNotBeBlank) {
  // Blanks are looked at only to refuse an id made of nothing else: " x " is stored with its
  // spaces, so a lookup of "x" misses, while "  " is refused.
  Result<std::unique_ptr<Registry>> registry =
      NewRegistry({TestPlugin(" x ", std::vector<std::string>{"r"})});
  PLUVO_ASSERT_OK(registry);
  EXPECT_TRUE((*registry)->HasPlugin(" x "));
  EXPECT_FALSE((*registry)->HasPlugin("x"));
  EXPECT_EQ(BuildError({TestPlugin("  ", std::vector<std::string>{"r"})}),
            "generation plugin requires an ID and factory");
  // A missing factory gives the same message as a blank id, so here the id is valid and the
  // factory is the one thing absent.
  Plugin no_factory = TestPlugin("p", std::vector<std::string>{"r"});
  no_factory.create = nullptr;
  EXPECT_EQ(BuildError({no_factory}), "generation plugin requires an ID and factory");
}

TEST(RegistryTest, SharedFamiliesMergeOnlyWhenEqual) {
  Plugin a = TestPlugin("a", std::vector<std::string>{"ra"});
  Plugin b = TestPlugin("b", std::vector<std::string>{"rb"});
  // Family, version and route have to be renamed together; a reference left on the old id would
  // fail as an inconsistent catalog reference before the merge is tested.
  a.catalog.families[0].id = b.catalog.families[0].id = "f";
  a.catalog.versions[0].family_id = b.catalog.versions[0].family_id = "f";
  a.catalog.routes[0].family_id = b.catalog.routes[0].family_id = "f";

  // An empty description does not conflict with a filled one: "" and "d" merge to "d", whichever
  // plug-in comes first being irrelevant to this case's rule that the text is kept.
  a.catalog.families[0].description = "";
  b.catalog.families[0].description = "d";
  Result<std::unique_ptr<Registry>> merged = NewRegistry({a, b});
  PLUVO_ASSERT_OK(merged);
  ModelCatalog catalog = (*merged)->Snapshot();
  ASSERT_EQ(catalog.families.size(), 1u);
  EXPECT_EQ(catalog.families[0].description, "d");
  // The routes have different ids and both stay, while the versions fold into one entry just as
  // the family does.
  EXPECT_EQ(catalog.routes.size(), 2u);
  EXPECT_EQ(catalog.versions.size(), 1u);

  // Two filled but different descriptions cannot be merged, and the error names the family's id.
  a.catalog.families[0].description = "d";
  b.catalog.families[0].description = "e";
  EXPECT_EQ(BuildError({a, b}), "conflicting generation catalog entry \"f\"");
  // The family is made equal again, so the provider's label is the one difference left and the
  // error has to name "prov".
  b.catalog.families[0].description = "d";
  b.catalog.providers[0].label = "Other";
  EXPECT_EQ(BuildError({a, b}), "conflicting generation catalog entry \"prov\"");
}

TEST(RegistryTest, QueuePolicyChecks) {
  // The range is written with an en dash, so a plain hyphen in the registry's message would not
  // match.
  const std::string plugin_policy_error =
      "queue policy requires plugin/connection scope and 0\u2013128 concurrent slots (0 means "
      "unlimited)";
  const std::string route_policy_error =
      "route \"r\" queue policy requires an explicit mode and valid limit";
  const std::string rate_error = "route \"r\" has an invalid rate limit";
  // One build per case. An unset policy leaves the plug-in without that kind of policy, so a case
  // exercises either the plug-in's rule or the route's.
  struct Case {
    const char* name;
    std::optional<QueuePolicy> plugin_policy;
    std::optional<RouteQueuePolicy> route_policy;
    std::string error;
  };
  // The pairs sit on the edges: 0 and 128 slots pass where -1 and 129 fail, and a rate of
  // 1,000,000 passes where 1,000,001 fails. A limited route needs a count above 0, unlike a
  // plug-in policy, where 0 means unlimited. The rate cases use a valid mode, so the rate is what
  // gets refused, including the unit "rps", which must be in capitals.
  const std::vector<Case> cases = {
      {"plugin scope 0", QueuePolicy{.scope = "plugin", .max_concurrent = 0}, {}, ""},
      {"plugin scope 128", QueuePolicy{.scope = "plugin", .max_concurrent = 128}, {}, ""},
      {"plugin scope 129",
       QueuePolicy{.scope = "plugin", .max_concurrent = 129},
       {},
       plugin_policy_error},
      {"plugin scope -1",
       QueuePolicy{.scope = "plugin", .max_concurrent = -1},
       {},
       plugin_policy_error},
      {"route scope", QueuePolicy{.scope = "route", .max_concurrent = 1}, {}, plugin_policy_error},
      {"target limit outside connection scope",
       QueuePolicy{.scope = "plugin",
                   .max_concurrent = 1,
                   .target_limit = [](std::string_view) { return std::make_pair(1, true); }},
       {},
       "target limits require connection queue scope"},
      {"limited 0",
       {},
       RouteQueuePolicy{.limit_mode = "limited", .max_concurrent = 0},
       route_policy_error},
      {"unlimited 5",
       {},
       RouteQueuePolicy{.limit_mode = "unlimited", .max_concurrent = 5},
       route_policy_error},
      {"no mode", {}, RouteQueuePolicy{.limit_mode = "", .max_concurrent = 1}, route_policy_error},
      {"1,000,000 RPS",
       {},
       RouteQueuePolicy{.limit_mode = "limited",
                        .max_concurrent = 1,
                        .rate_limit = QueueRateLimit{.value = 1'000'000, .unit = "RPS"}},
       ""},
      {"1,000,001 RPS",
       {},
       RouteQueuePolicy{.limit_mode = "limited",
                        .max_concurrent = 1,
                        .rate_limit = QueueRateLimit{.value = 1'000'001, .unit = "RPS"}},
       rate_error},
      {"lower-case rps",
       {},
       RouteQueuePolicy{.limit_mode = "unlimited",
                        .rate_limit = QueueRateLimit{.value = 5, .unit = "rps"}},
       rate_error},
      {"value 0",
       {},
       RouteQueuePolicy{.limit_mode = "unlimited",
                        .rate_limit = QueueRateLimit{.value = 0, .unit = "IPM"}},
       rate_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin = TestPlugin("p", std::vector<std::string>{"r"});
    plugin.queue_policy = c.plugin_policy;
    if (c.route_policy) plugin.route_queue_policies["r"] = *c.route_policy;
    EXPECT_EQ(BuildError({plugin}), c.error);
  }

  // A route policy is checked against the plug-in's own routes, so a key that names no declared
  // route is an error and is not ignored.
  Plugin foreign = TestPlugin("p", std::vector<std::string>{"r"});
  foreign.route_queue_policies["elsewhere"] = {.limit_mode = "unlimited"};
  EXPECT_EQ(BuildError({foreign}),
            "queue policy route \"elsewhere\" must be declared by plugin \"p\"");
}

TEST(RegistryTest, CatalogSourceDefaultsAndStatus) {
  // The plug-in declares no routes, and the build still succeeds because it has a catalog source.
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{});
  // Interval and timeout are left unset, so the values read back below, 30 and 5 seconds, are the
  // defaults the registry filled in.
  plugin.catalog_source =
      CatalogSource{.label = "vendor",
                    .load = [](const Context&) -> Result<ModelCatalog> { return ModelCatalog{}; }};
  Result<std::unique_ptr<Registry>> registry = NewRegistry({plugin});
  PLUVO_ASSERT_OK(registry);
  std::shared_ptr<const Plugin> stored = (*registry)->GetPlugin("p");
  // Stops the test before the lines below dereference a missing plug-in or source.
  ASSERT_TRUE(stored && stored->catalog_source);
  EXPECT_EQ(stored->catalog_source->refresh_interval, std::chrono::seconds(30));
  EXPECT_EQ(stored->catalog_source->refresh_timeout, std::chrono::seconds(5));
  // No refresh has been asked for yet, so the source is listed as pending and without a snapshot,
  // though its loader would succeed.
  ModelCatalog snapshot = (*registry)->Snapshot();
  ASSERT_EQ(snapshot.sources.size(), 1u);
  EXPECT_EQ(snapshot.sources[0].state, "pending");
  EXPECT_EQ(snapshot.sources[0].label, "vendor");
  EXPECT_FALSE(snapshot.sources[0].has_snapshot);

  // An unset duration gets a default, but a negative one is refused and not replaced.
  Plugin negative = plugin;
  negative.catalog_source->refresh_timeout = std::chrono::seconds(-1);
  EXPECT_EQ(BuildError({negative}), "catalog source requires a loader and non-negative durations");
  Plugin both = plugin;
  // The copy still has its catalog source, so adding partitions gives it both. Returning an empty
  // list does not help: having the function is enough.
  both.catalog_partitions = [] { return std::vector<CatalogPartition>{}; };
  EXPECT_EQ(BuildError({both}), "plugin must choose a catalog source or catalog partitions");
  // Source statuses are filled in by the registry, so a plug-in that brings its own is refused
  // even if the entry names that plug-in.
  Plugin with_status = TestPlugin("p", std::vector<std::string>{"r"});
  with_status.catalog.sources.push_back({.plugin_id = "p"});
  EXPECT_EQ(BuildError({with_status}), "catalog source status belongs to the registry");
}

TEST(RegistryTest, RouteChecks) {
  struct Case {
    const char* name;
    // Edits a valid set in which plug-in "a" owns route "r" and plug-in "b" owns "s"; ps[0] is "a"
    // and ps[1] is "b".
    std::function<void(std::vector<Plugin>&)> change;
    std::string error;
  };
  // Sets the route list and the factory together, because a list without a factory fails with
  // another message, as the last case shows. The factory returns an error, yet a valid declaration
  // still builds, so building does not depend on its result.
  auto text_stream = [](Plugin& p, const std::string& route_id) {
    p.catalog.text_stream_routes.push_back(route_id);
    p.create_text_stream = [](const Context&,
                              const ModelRoute&) -> Result<std::shared_ptr<TextStreamProvider>> {
      return Error("unused");
    };
  };
  const std::vector<Case> cases = {
      {"version of another family",
       [](std::vector<Plugin>& ps) {
         // The text entries are added first so that "ver-text" exists. Route "r" then points to a
         // real version of the wrong family, not to a missing one.
         ps[0].catalog.routes.push_back(TestRoute("t", "text"));
         testing::AddCatalogEntries(ps[0].catalog, "text");
         ps[0].catalog.routes[0].version_id = "ver-text";
       },
       "generation route \"r\" has inconsistent catalog references"},
      {"kind differs from the family's",
       [](std::vector<Plugin>& ps) { ps[0].catalog.routes[0].kind = "video"; },
       "generation route \"r\" has inconsistent catalog references"},
      {"missing provider",
       [](std::vector<Plugin>& ps) { ps[0].catalog.routes[0].provider = "none"; },
       "generation route \"r\" has inconsistent catalog references"},
      {"no adapter", [](std::vector<Plugin>& ps) { ps[0].catalog.routes[0].adapter = ""; },
       "generation route requires an ID and adapter"},
      {"async without capability",
       [](std::vector<Plugin>& ps) { ps[0].catalog.routes[0].async = true; },
       "route \"r\" has no matching execution capability"},
      {"undeclared credential",
       [](std::vector<Plugin>& ps) { ps[0].catalog.routes[0].auth_keys = {"key"}; },
       "route \"r\" references undeclared credential \"key\""},
      {"credential declared by the other plug-in",
       [](std::vector<Plugin>& ps) {
         // Credentials are looked up across the whole set, so "a" may use a key that "b" declares.
         ps[0].catalog.routes[0].auth_keys = {"key"};
         ps[1].credentials.push_back({.id = "key", .label = "Key"});
       },
       ""},
      {"equal credential in both plug-ins",
       [](std::vector<Plugin>& ps) {
         // Equal declarations of one credential merge without an error, as equal families do.
         ps[0].credentials.push_back({.id = "key", .label = "Key"});
         ps[1].credentials.push_back({.id = "key", .label = "Key"});
       },
       ""},
      {"fresh login without OAuth",
       [](std::vector<Plugin>& ps) {
         ps[0].credentials.push_back({.id = "key", .prefer_fresh_login = true});
       },
       "fresh login preference requires an OAuth credential"},
      {"select without options",
       [](std::vector<Plugin>& ps) {
         ps[0].catalog.routes[0].params.push_back({.name = "size", .type = "select"});
       },
       "route \"r\" parameter \"size\" has no options"},
      {"min above max",
       [](std::vector<Plugin>& ps) {
         ps[0].catalog.routes[0].params.push_back(
             {.name = "n", .type = "number", .min = 5, .max = 1});
       },
       "route \"r\" parameter \"n\" has invalid bounds"},
      {"min equal to max",
       [](std::vector<Plugin>& ps) {
         // Bounds may meet: 2 to 2 leaves one valid value and passes, while 5 to 1 above is
         // refused.
         ps[0].catalog.routes[0].params.push_back(
             {.name = "n", .type = "number", .min = 2, .max = 2});
       },
       ""},
      {"duplicate parameter",
       [](std::vector<Plugin>& ps) {
         ps[0].catalog.routes[0].params = {{.name = "n", .type = "text"},
                                           {.name = "n", .type = "text"}};
       },
       "route \"r\" has an empty or duplicate parameter \"n\""},
      {"unsupported parameter type",
       [](std::vector<Plugin>& ps) {
         ps[0].catalog.routes[0].params.push_back({.name = "n", .type = "date"});
       },
       "route \"r\" parameter \"n\" has unsupported type \"date\""},
      {"text stream route of kind image", [&](std::vector<Plugin>& ps) { text_stream(ps[0], "r"); },
       "text stream route \"r\" must be an owned, non-async text route"},
      {"text stream route owned by the other plug-in",
       [&](std::vector<Plugin>& ps) {
         // Route "t" is a proper text route here, so the refusal comes from its owner being "b"
         // while "a" declares it for streaming.
         ps[1].catalog.routes.push_back(TestRoute("t", "text"));
         testing::AddCatalogEntries(ps[1].catalog, "text");
         text_stream(ps[0], "t");
       },
       "text stream route \"t\" must be an owned, non-async text route"},
      {"own text stream route",
       [&](std::vector<Plugin>& ps) {
         ps[0].catalog.routes.push_back(TestRoute("t", "text"));
         testing::AddCatalogEntries(ps[0].catalog, "text");
         text_stream(ps[0], "t");
       },
       ""},
      {"text stream routes without their factory",
       [](std::vector<Plugin>& ps) { ps[0].catalog.text_stream_routes = {"r"}; },
       "plugin \"a\" has an invalid text stream declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the change edits the plug-ins in place.
    std::vector<Plugin> plugins = {TestPlugin("a", std::vector<std::string>{"r"}),
                                   TestPlugin("b", std::vector<std::string>{"s"})};
    c.change(plugins);
    EXPECT_EQ(BuildError(plugins), c.error);
  }
}

TEST(RegistryTest, ReadsHandOutCopiesAndGroupCredentialsPerPlugin) {
  Plugin a = TestPlugin("a", std::vector<std::string>{"ra"});
  // Both "a" and "c" declare "shared" with equal contents. The merged list therefore holds it
  // once, but each plug-in's group still includes it.
  a.credentials = {{.id = "k1", .label = "One"}, {.id = "shared", .label = "S"}};
  a.setup = SetupCapability{
      .label = "Setup",
      .fields = {{.name = "key", .label = "Key", .kind = "secret", .credential_id = "k1"}},
      .normalize = [](const SetupValues& values) -> Result<SetupValues> { return values; },
      .inspect = [](const Context&, const SetupValues&) -> Result<SetupStatus> {
        return SetupStatus{.state = "ready"};
      }};
  // Has no credentials and no setup, so it must not appear as an empty group in either list.
  Plugin b = TestPlugin("b", std::vector<std::string>{"rb"});
  Plugin c = TestPlugin("c", std::vector<std::string>{"rc"});
  c.credentials = {{.id = "shared", .label = "S"}};
  Result<std::unique_ptr<Registry>> registry = NewRegistry({a, b, c});
  PLUVO_ASSERT_OK(registry);
  Registry& r = **registry;

  std::vector<CredentialSpec> merged = r.Credentials();
  // Three declarations give two entries, in the order they were first declared: "k1", then
  // "shared".
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, "k1");
  EXPECT_EQ(merged[1].id, "shared");
  std::vector<ProviderCredentials> groups = r.CredentialGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].provider_id, "a");
  EXPECT_EQ(groups[0].credentials.size(), 2u);
  EXPECT_EQ(groups[1].provider_id, "c");
  std::vector<ProviderSetup> setups = r.Setups();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].provider_id, "a");

  // Changes the returned copies and reads again; the old labels show that the registry's own state
  // was not reached through them.
  ModelCatalog snapshot = r.Snapshot();
  snapshot.routes[0].label = "changed";
  merged[0].label = "changed";
  EXPECT_EQ(r.Snapshot().routes[0].label, "ra");
  EXPECT_EQ(r.Credentials()[0].label, "One");

  // A setup secret must name a credential that the plug-in declares. Plug-in "a" has "k1" and
  // "shared", so "other" is refused.
  Plugin undeclared = a;
  undeclared.setup->fields[0].credential_id = "other";
  EXPECT_EQ(BuildError({undeclared}), "setup secret references an undeclared plugin credential");
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
