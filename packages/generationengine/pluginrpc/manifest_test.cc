/*
 * Pins down which manifests are accepted, with which message the others are refused, what survives
 * encoding and decoding, and what the derived views report. The tests start from the valid
 * LocalImageProvider and change a small part of it. The Validate table compares exact messages,
 * and since validation stops at its first failure, a message also fixes which check runs first.
 * The round-trip test goes through JSON text, using Redecoded where the JSON itself has to be
 * altered. The tests share no state, because the fixture builds a new manifest on each call.
 */
#include "packages/generationengine/pluginrpc/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::ImageRoute;
using testing::LocalImageProvider;
using testing::Text;

// The manifest encoded, changed as JSON and decoded again, or the decoding error.
Error Redecoded(const std::function<void(nlohmann::ordered_json&)>& change, Manifest* out) {
  // Writes to out only when decoding succeeds; on a refusal the caller's manifest keeps its
  // earlier value and the error is returned.
  Result<std::string> text = json::MarshalChecked(LocalImageProvider());
  if (!text.ok()) return text.error();
  nlohmann::ordered_json tree = nlohmann::ordered_json::parse(*text);
  // The change works on the JSON tree, so a test reaches keys by their encoded names, such as
  // routeContracts, and can add entries that match nothing in the struct.
  change(tree);
  Result<Manifest> parsed = ParseManifest(tree.dump());
  if (!parsed.ok()) return parsed.error();
  *out = std::move(parsed).value();
  // A default Error stands for success and has an empty message, which is also how the Validate
  // table spells "accepted".
  return Error();
}

// Each row makes its change on a valid manifest and names the exact message, or "" for acceptance.
// A row must keep the earlier checks satisfied if it wants to reach a later one, which is why some
// rows change several fields together.
TEST(ManifestTest, Validate) {
  struct Case {
    const char* name;
    // The official flag is passed by reference so that a row can switch the mode as well as the
    // manifest.
    std::function<void(Manifest&, bool& official)> change;
    std::string error;
  };
  // Adapts a change that needs just the manifest to the two-argument form, leaving official false.
  // The inner lambda holds its own copy of change, because the argument is gone by the time the
  // table is run.
  auto set = [](auto change) { return [change](Manifest& m, bool&) { change(m); }; };
  const std::vector<Case> cases = {
      {"valid", set([](Manifest&) {}), ""},
      {"schema 3", set([](Manifest& m) { m.schema_version = 3; }), "invalid plugin manifest"},
      {"id of 100 bytes", set([](Manifest& m) {
         // Everything the package owns moves along with its identifier.
         std::string id = "acme." + std::string(95, 'i');
         // "acme." is 5 bytes and 95 more make 100, the longest identifier accepted. The next row
         // has 5 + 96 = 101 bytes and can leave the other ids alone, since the length check fails
         // before they are compared.
         m.id = id;
         m.generation->id = id;
         m.generation->credentials[0].id = id + ".key";
         m.generation->fields[0].credential_id = id + ".key";
         m.generation->catalog.routes[0].auth_keys = {id + ".key"};
         m.generation->catalog.routes[0].id = id + ".flux-1";
         m.generation->catalog.routes[0].provider = id;
         m.generation->catalog.providers[0].id = id;
         m.generation->catalog.families[0].id = id + ".flux";
         m.generation->catalog.versions[0].id = id + ".flux-1";
         m.contributions->image->provider_id = id;
         m.ui->provider_id = id;
         m.ui->credential_ids = {id + ".key"};
       }),
       ""},
      {"id of 101 bytes", set([](Manifest& m) { m.id = "acme." + std::string(96, 'i'); }),
       "invalid plugin manifest"},
      {"id without a dot", set([](Manifest& m) { m.id = "acme"; }), "invalid plugin manifest"},
      {"pre-release version", set([](Manifest& m) { m.version = "1.2.3-beta.1"; }), ""},
      {"two-part version", set([](Manifest& m) { m.version = "1.2"; }), "invalid plugin manifest"},
      {"name without Chinese", set([](Manifest& m) { m.name.erase("zh-CN"); }),
       "invalid plugin manifest"},
      {"entrypoint ./run", set([](Manifest& m) { m.entrypoint = "./run"; }),
       "invalid plugin entrypoint"},
      {"entrypoint bin/../run", set([](Manifest& m) { m.entrypoint = "bin/../run"; }),
       "invalid plugin entrypoint"},
      {"absolute entrypoint", set([](Manifest& m) { m.entrypoint = "/usr/bin/run"; }),
       "invalid plugin entrypoint"},
      {"entrypoint bin/run", set([](Manifest& m) { m.entrypoint = "bin/run"; }), ""},
      {"local package in the reserved namespace", set([](Manifest& m) { m.id = "quorvel.acme"; }),
       "local plugins cannot claim official identities or host integrations"},
      {"local host integration", set([](Manifest& m) { m.host_integration = "acme"; }),
       "local plugins cannot claim official identities or host integrations"},
      {"official owner starting with a digit",
       [](Manifest& m, bool& official) {
         // The identifier fits the general pattern, where later segments may start with a digit,
         // so the refusal comes from OfficialOwner returning an empty owner.
         official = true;
         m.id = "quorvel.9acme";
       },
       "invalid official plugin namespace"},
      {"unknown capability", set([](Manifest& m) {
         // "image" is known and passes; the loop goes on to "speech" and refuses the whole
         // manifest for it.
         m.capabilities = {"image", "speech"};
       }),
       "unknown plugin capability"},
      {"capability listed twice", set([](Manifest& m) {
         // CheckIdentity looks at one capability at a time, so the repeat gets through there and a
         // later check has to refuse it.
         m.capabilities = {"image", "image"};
       }),
       "capability declarations do not match"},
      {"no presentation", set([](Manifest& m) { m.ui.reset(); }), "plugin presentation missing"},
      {"missing host service requirement",
       set([](Manifest& m) { m.requires_->services.pop_back(); }),
       "plugin requires unsupported host capabilities: missing host service requirement: "
       "plugin-rpc@1"},
      {"bundled executable of a local package",
       set([](Manifest& m) { m.executables = {"bin/run"}; }), "invalid bundled executable"},
      {"observation without an async factory",
       set([](Manifest& m) { m.generation->observation = true; }),
       "async operations require an async factory"},
      // The contribution rules run first and find the route without an executor.
      {"no factory", set([](Manifest& m) { m.generation->synchronous = false; }),
       "route has no matching execution capability"},
      {"local oauth credential",
       set([](Manifest& m) { m.generation->credentials[0].credential_kind = "oauth"; }),
       "credential outside plugin namespace"},
      {"route outside the namespace",
       set([](Manifest& m) { m.generation->catalog.routes[0].id = "other.flux"; }),
       "route outside plugin namespace"},
      {"family outside the namespace",
       set([](Manifest& m) { m.generation->catalog.families[0].id = "flux"; }),
       "family outside plugin namespace"},
      {"priced route without estimates", set([](Manifest& m) {
         // The pricing has a service and a unit labelled in both languages, so the refusal is
         // about the missing estimation and not about the pricing itself.
         m.generation->catalog.routes[0].pricing = modelplugins::pluginapi::Pricing{
             .service = "pricing@1",
             .unit = {.id = "credits", .label = {{"en", "Credits"}, {"zh-CN", "积分"}}}};
       }),
       "pricing requires an estimate executor"},
      {"no routes", set([](Manifest& m) { m.generation->catalog.routes.clear(); }),
       "generation capability does not match its executor catalog"},
      {"local generation identity", set([](Manifest& m) {
         // Contribution, presentation and route move to the new identity together, so they still
         // agree with one another. Even so, the expected message is not the identity mismatch from
         // CheckExecutorRoutes: an earlier check refuses the manifest first.
         m.generation->id = "acme.other";
         m.contributions->image->provider_id = "acme.other";
         m.ui->provider_id = "acme.other";
         m.generation->catalog.routes[0].provider = "acme.other";
       }),
       "unsupported RPC capability services"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure report, since all rows share the one expectation below.
    SCOPED_TRACE(c.name);
    // A new manifest per row keeps one row's change from leaking into the next.
    Manifest manifest = LocalImageProvider();
    bool official = false;
    c.change(manifest, official);
    EXPECT_EQ(manifest.Validate(official).Message(), c.error);
  }
}

TEST(ManifestTest, DescriptorCarriesRouteContracts) {
  Manifest original = LocalImageProvider();
  ModelRoute& route = original.generation->catalog.routes[0];
  // Sets two more route fields that have to travel in routeContracts; the fixture already supplies
  // the third, auth_keys.
  route.canonical_params = {{.id = "size", .default_value = json::Value("1024x1024")}};
  route.translation.moves = {{.from = "size", .to = "resolution"}};
  Result<std::string> text = json::MarshalChecked(original);
  PLUVO_ASSERT_OK(text);
  nlohmann::ordered_json tree = nlohmann::ordered_json::parse(*text);
  // The contract is stored beside the catalog, keyed by the route's id.
  ASSERT_TRUE(tree["generation"]["routeContracts"].contains("acme.images.flux-1"));
  // The catalog's own encoding leaves the three fields out.
  EXPECT_FALSE(tree["generation"]["catalog"]["routes"][0].contains("authKeys"));

  Result<Manifest> back = ParseManifest(*text);
  PLUVO_ASSERT_OK(back);
  const ModelRoute& restored = back->generation->catalog.routes[0];
  EXPECT_EQ(restored.auth_keys, route.auth_keys);
  EXPECT_EQ(restored.canonical_params, route.canonical_params);
  EXPECT_EQ(restored.translation, route.translation);
  // Equal fields are not enough: the decoded manifest must also still pass the local rules.
  PLUVO_EXPECT_OK(back->Validate(false));

  Manifest unused;
  Error unknown = Redecoded(
      [](nlohmann::ordered_json& t) {
        // No route in the catalog has this id, so decoding must refuse the entry instead of
        // dropping it silently.
        t["generation"]["routeContracts"]["acme.images.gone"] = {{"translation", nullptr}};
      },
      &unused);
  EXPECT_EQ(unknown.Message(), "plugin contract references an unknown route");

  // Two routes of one id: the first takes the contract, the second gets none.
  Manifest twice = LocalImageProvider();
  twice.generation->catalog.routes.push_back(ImageRoute("acme.images.flux-1"));
  // Both routes hold the key before encoding, so the empty list read back at the end shows that
  // the second lost it on the way.
  twice.generation->catalog.routes[1].auth_keys = {"acme.images.key"};
  Result<Manifest> twice_back = ParseManifest(*json::MarshalChecked(twice));
  PLUVO_ASSERT_OK(twice_back);
  EXPECT_EQ(twice_back->generation->catalog.routes[0].auth_keys,
            std::vector<std::string>{"acme.images.key"});
  EXPECT_TRUE(twice_back->generation->catalog.routes[1].auth_keys.empty());
}

TEST(ManifestTest, Views) {
  Manifest m = LocalImageProvider();
  EXPECT_EQ(m.OfficialOwner(), "");
  m.id = "quorvel.acme";
  EXPECT_EQ(m.OfficialOwner(), "acme");
  // A further segment makes the owner empty, so official validation would refuse this identifier.
  m.id = "quorvel.acme.more";
  EXPECT_EQ(m.OfficialOwner(), "");
  EXPECT_TRUE(LocalImageProvider().IsAPIIntegration());
  EXPECT_FALSE(LocalImageProvider().IsCLIIntegration());

  Manifest concurrent = LocalImageProvider();
  concurrent.contributions->image->concurrency = true;
  EXPECT_EQ(concurrent.ConcurrencyKinds(), std::vector<std::string>{"image"});
  // The contributions are still set at this point; changing the schema version alone is enough to
  // empty both views.
  concurrent.schema_version = 3;
  EXPECT_TRUE(concurrent.ConcurrencyKinds().empty());
  EXPECT_TRUE(concurrent.ContributionView().Kinds().empty());

  Descriptor d = *LocalImageProvider().generation;
  // The second route shares the image kind with the first, so both are folded into one image
  // contribution.
  d.catalog.routes.push_back(ImageRoute("acme.images.async"));
  d.catalog.routes.back().async = true;
  // The derived concurrency flag comes from this list on the descriptor.
  d.concurrency_kinds = {"image"};
  modelplugins::pluginapi::Contributions derived = RPCGenerationContributions(d);
  ASSERT_TRUE(derived.image.has_value());
  EXPECT_TRUE(derived.image->asynchronous && derived.image->concurrency);
  EXPECT_EQ(derived.image->service, "plugin-rpc@1");
  // No route has the text kind, so no text contribution appears.
  EXPECT_FALSE(derived.text.has_value());
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
