/*
 * Pins down the setup normaliser, the descriptor rules and the agent model checks by comparing
 * exact error messages, with an empty message standing for success. Each test starts from a valid
 * baseline and runs a table of cases that depart from it, so a failing row points at one rule. The
 * descriptor and agent tests share an image provider fixture, and the descriptor cases rely on its
 * first field, credential and route. Some rows also fix which of two broken rules is reported
 * first.
 */
#include "packages/generationengine/pluginrpc/owned_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;
using testing::LocalImageProvider;

const std::string kBadURL =
    "请填写不含凭据、查询参数或片段的 HTTP(S) 地址 / Use an HTTP(S) URL without credentials, "
    "query or fragment";

TEST(NormalizeSetupTest, Values) {
  // Only the model field has a default: a missing model becomes flux, while a missing baseURL is
  // judged by its rule and a missing apiKey still passes.
  const std::vector<SetupField> fields = {
      {.name = "baseURL", .kind = "url"},
      {.name = "apiKey", .kind = "secret", .credential_id = "k"},
      {.name = "model", .kind = "text", .default_value = "flux"},
  };
  std::map<std::string, SetupRule> rules = {{"baseURL", {.kind = "http-base-url"}},
                                            {"apiKey", {.kind = "bearer-key"}},
                                            {"model", {.kind = "text"}}};
  struct Case {
    const char* name;
    SetupValues values;
    std::map<std::string, SetupRule> rules;
    std::string base_url;  // or the error
    std::string error;
  };
  auto preserving = rules;
  preserving["baseURL"].preserve_host_case = true;
  auto allowing_empty = rules;
  allowing_empty["baseURL"].allow_empty = true;
  // In the first row the outer spaces go, scheme and host are lower-cased, and a path of /v1//
  // ends as /v1. With preserve_host_case the scheme is still lowered but the host is not. A lone
  // question mark is refused like a full query. The newline after sk-1 is reported as an error,
  // not trimmed away like the spaces around the URL.
  const std::vector<Case> cases = {
      {"upper-case scheme and host, two trailing slashes",
       {{"baseURL", " HTTPS://API.Example.COM/v1// "}},
       rules,
       "https://api.example.com/v1",
       ""},
      {"host case preserved",
       {{"baseURL", "HTTP://API.Example.COM/v1/"}},
       preserving,
       "http://API.Example.COM/v1",
       ""},
      {"port kept", {{"baseURL", "http://localhost:8188"}}, rules, "http://localhost:8188", ""},
      {"query", {{"baseURL", "https://api.example.com/v1?x=1"}}, rules, "", kBadURL},
      {"bare question mark", {{"baseURL", "https://api.example.com/v1?"}}, rules, "", kBadURL},
      {"fragment", {{"baseURL", "https://api.example.com/v1#top"}}, rules, "", kBadURL},
      {"user information", {{"baseURL", "https://me:pw@api.example.com"}}, rules, "", kBadURL},
      {"other scheme", {{"baseURL", "ftp://api.example.com"}}, rules, "", kBadURL},
      {"empty without default", {}, rules, "", kBadURL},
      {"empty allowed", {}, allowing_empty, "", ""},
      {"key with a trailing newline",
       {{"apiKey", "sk-1\n"}, {"baseURL", "http://h"}},
       rules,
       "",
       "API Key 不能包含换行 / API key cannot contain line breaks"},
      {"unknown key",
       {{"baseURL", "http://h"}, {"region", "eu"}},
       rules,
       "",
       "未知配置项 / Unknown configuration field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SetupValues> out = NormalizeSetup(fields, c.rules, c.values);
    // Compared before the early exit below, so a row that should succeed but does not fails here
    // and shows the actual message.
    EXPECT_EQ(out.error().Message(), c.error);
    if (!out.ok()) continue;
    EXPECT_EQ(out->at("baseURL"), c.base_url);
    EXPECT_EQ(out->at("model"), "flux");  // the default fills the empty value
    // No successful row supplies apiKey, yet it has an entry: the size follows the fields, not the
    // supplied keys.
    EXPECT_EQ(out->size(), 3u);
  }
  // Values of keys with a rule but no field are dropped.
  rules["legacy"] = {.kind = "text"};
  // legacy has a rule, so it is not refused as region was above, but without a field it has no
  // place in the output.
  Result<SetupValues> dropped =
      NormalizeSetup(fields, rules, {{"legacy", "x"}, {"baseURL", "http://h"}});
  PLUVO_ASSERT_OK(dropped);
  EXPECT_FALSE(dropped->contains("legacy"));
}

// The first row changes nothing and so proves that the fixture passes; otherwise a fault in the
// fixture could hide behind the expected errors.
TEST(OwnedContractTest, Descriptor) {
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", [](Descriptor&) {}, ""},
      {"two fields and one rule",
       [](Descriptor& d) { d.fields.push_back({.name = "region", .kind = "text"}); },
       "unsupported plugin-owned execution contract"},
      {"rule keyed by no field",
       [](Descriptor& d) {
         // A field and a rule are added together to keep their numbers equal. The row above fails
         // for its extra field without a rule; this one gets past that and fails because zone
         // names no field.
         d.fields.push_back({.name = "region", .kind = "text"});
         d.setup_rules["zone"] = {.kind = "text"};
       },
       "unsupported setup rule"},
      {"key rule on a secret with a default",
       [](Descriptor& d) { d.fields[0].default_value = "sk-default"; },
       "key setup rule requires an owned credential"},
      {"key rule on an undeclared credential",
       [](Descriptor& d) { d.fields[0].credential_id = "acme.images.other"; },
       "key setup rule requires an owned credential"},
      {"URL option on a key rule",
       [](Descriptor& d) { d.setup_rules["apiKey"].allow_empty = true; },
       "URL options require a URL setup rule"},
      {"URL rule on a text field",
       [](Descriptor& d) {
         // Field and rule share a name here, so the clash between the text kind and the
         // http-base-url rule is what is left to report.
         d.fields.push_back({.name = "endpoint", .kind = "text"});
         d.setup_rules["endpoint"] = {.kind = "http-base-url"};
       },
       "URL setup rule requires a URL field"},
      {"bad URL default",
       [](Descriptor& d) {
         // A default has to satisfy the rule of its own field: this one carries a query, which the
         // URL rule refuses in typed values as well.
         d.fields.push_back({.name = "endpoint", .kind = "url", .default_value = "http://h/?q"});
         d.setup_rules["endpoint"] = {.kind = "http-base-url"};
       },
       "invalid setup defaults"},
      {"inspection without fields",
       [](Descriptor& d) {
         d.fields.clear();
         d.setup_rules.clear();
         d.setup_inspection = "rpc";
       },
       "unsupported setup inspection contract"},
      {"repeated credential", [](Descriptor& d) { d.credentials.push_back(d.credentials[0]); },
       "invalid credential declaration"},
      {"default priority -1", [](Descriptor& d) { d.catalog.routes[0].default_priority = -1; },
       "invalid model default priority"},
      {"route credential of no declaration",
       [](Descriptor& d) { d.catalog.routes[0].auth_keys = {"other.key"}; },
       "route credential must belong to the plugin"},
      {"frame input on an image route",
       [](Descriptor& d) { d.catalog.routes[0].reference_input = ReferenceInput{}; },
       "frame input requires a video route with image references"},
      {"catalog connection without a connection service",
       [](Descriptor& d) { d.connection_catalog = ConnectionCatalogDeclaration{}; },
       "connection catalog and queue require a connection service"},
      {"artifacts without storage",
       [](Descriptor& d) { d.host_services = HostServicesDeclaration{.artifacts = true}; },
       "artifact access requires an owned storage declaration"},
      {"storage outside the descriptor",
       [](Descriptor& d) {
         // The next row uses the same service with acme.images/out/ and gets as far as the check
         // of kinds, so here it is the foreign prefix that is refused.
         d.host_services = HostServicesDeclaration{
             .artifacts = true,
             .artifact_storage = ArtifactStorage{.service = "generation-artifacts@1",
                                                 .namespace_path = "other/out/",
                                                 .kinds = {"image"}}};
       },
       "invalid plugin artifact namespace"},
      {"storage of an undeclared kind",
       [](Descriptor& d) {
         d.host_services = HostServicesDeclaration{
             .artifacts = true,
             .artifact_storage = ArtifactStorage{.service = "generation-artifacts@1",
                                                 .namespace_path = "acme.images/out/",
                                                 .kinds = {"video"}}};
       },
       "invalid plugin artifact kind"},
      {"local application metadata",
       [](Descriptor& d) { d.host_services = HostServicesDeclaration{.app_metadata = true}; },
       "unsupported host service declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is built anew for each row because change edits it in place; a shared one would
    // carry earlier faults into later rows.
    Manifest manifest = LocalImageProvider();
    c.change(*manifest.generation);
    EXPECT_EQ(internal::ValidateOwnedContract(manifest, false).Message(), c.error);
  }
}

TEST(OwnedContractTest, AgentModels) {
  // Copies the descriptor out of the temporary manifest so that it can be extended. The two added
  // fields get no setup rules: the valid row shows that the agent check does not ask for the
  // pairing that ValidateOwnedContract enforces.
  Descriptor d = *LocalImageProvider().generation;
  d.fields.push_back({.name = "baseURL", .kind = "url"});
  d.fields.push_back({.name = "model", .kind = "text"});
  api::AgentSettings settings{.provider_id = "acme.images",
                              .api = "openai-responses",
                              .base_url_field = "baseURL",
                              .credential_field = "apiKey"};
  api::AgentModel model{
      .id = "m", .name = "M", .input = {"text"}, .context_window = 8192, .max_tokens = 1024};
  // Gives a copy of the baseline model one option per top-level member of the JSON text, so a row
  // can hold shapes such as null or an array.
  auto with_options = [&](const char* json) {
    api::AgentModel m = model;
    nlohmann::ordered_json tree = nlohmann::ordered_json::parse(json);
    for (auto& [key, value] : tree.items()) m.options[key] = json::Value(value);
    return m;
  };
  struct Case {
    const char* name;
    api::AgentSettings settings;
    std::vector<api::AgentModel> models;
    std::string error;
  };
  api::AgentSettings other_api = settings;
  other_api.api = "custom";
  api::AgentSettings foreign_field = settings;
  // baseURL does exist in the descriptor but is a URL field, so this tests the kind of the named
  // field and not merely its presence.
  foreign_field.credential_field = "baseURL";
  api::AgentSettings model_field = settings;
  model_field.model_field = "model";
  api::AgentSettings bad_suffix = settings;
  bad_suffix.endpoint_path = "/v1/../x";
  api::AgentModel small_window = model;
  // Together with the 8192 of the baseline, this places the smallest accepted window above 1023
  // and at or below 8192.
  small_window.context_window = 1023;
  api::AgentModel image_only = model;
  image_only.input = {"image"};
  // The pair of equal models appears twice: with model_field set, the demand for a single template
  // is reported first; without it, the repetition is. In thinkingLevelMap a null is accepted for a
  // known level, while a string of 34 characters is too long. The temperature row holds a
  // well-formed object and still fails, on its name alone.
  const std::vector<Case> cases = {
      {"valid", settings, {model}, ""},
      {"other protocol", other_api, {model}, "unsupported host Agent protocol"},
      {"credential field of a URL",
       foreign_field,
       {model},
       "Agent fields must belong to the plugin setup"},
      {"model field with two models",
       model_field,
       {model, model},
       "configured Agent model requires one template and an owned text field"},
      {"suffix climbing out", bad_suffix, {model}, "invalid Agent endpoint suffix"},
      {"no models", settings, {}, "invalid Agent model count"},
      {"context window 1023", settings, {small_window}, "invalid Agent model declaration"},
      {"repeated model", settings, {model, model}, "invalid Agent model declaration"},
      {"image only", settings, {image_only}, "Agent models require text input"},
      {"thinking level mapped to null",
       settings,
       {with_options(R"({"thinkingLevelMap":{"high":null,"low":"low"}})")},
       ""},
      {"unknown thinking level",
       settings,
       {with_options(R"({"thinkingLevelMap":{"extreme":"x"}})")},
       "unsupported Agent thinking level"},
      {"long thinking value",
       settings,
       {with_options(R"({"thinkingLevelMap":{"max":"0123456789012345678901234567890123"}})")},
       "invalid Agent thinking value"},
      {"compat flag as text",
       settings,
       {with_options(R"({"compat":{"supportsStore":"yes"}})")},
       "invalid Agent compatibility flag"},
      {"unknown token field",
       settings,
       {with_options(R"({"compat":{"maxTokensField":"tokens"}})")},
       "unsupported Agent token field"},
      {"unknown option",
       settings,
       {with_options(R"({"temperature":{}})")},
       "unsupported Agent option"},
      {"option not an object",
       settings,
       {with_options(R"({"compat":[]})")},
       "invalid Agent options object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateAgentModelContract(d, c.settings, c.models).Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
