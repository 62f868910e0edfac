/*
 * Runs ToolConfigurations against a settings database, once per database engine, and checks both
 * its answers and the rows it leaves behind. A fake plug-in set supplies the record whose form the
 * saves are checked against, while raw reads of the setting and key rows go around the class under
 * test. Error texts are compared literally, so rewording a message means changing these cases too.
 * SetUp registers one plug-in; a test that needs another state of it puts a changed copy of the
 * record.
 */
#include "services/server/internal/service/pluginstore/tool_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/credentials/credentials_test_support.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;
using repository::settings::AppSettingRepository;

constexpr char kConfigPlugin[] = "acme.tools";
// Both keys are spelled out rather than built from kToolConfigPrefix and kToolConfigBackupSuffix,
// so a change to either constant, which would orphan rows already stored, fails here.
constexpr char kConfigKey[] = "agent-tools.config.acme.tools";
constexpr char kBackupKey[] = "agent-tools.config.acme.tools.backup";

// "note" declares no maximum and falls under kDefaultToolFieldBytes, while "code" takes at most 4
// bytes.
std::vector<rpc::UIField> SettingsForm() {
  return {
      {.name = "endpoint", .kind = "url"},
      {.name = "token", .kind = "secret"},
      {.name = "verbose", .kind = "boolean"},
      {.name = "quality", .kind = "select", .options = {{.value = "low"}, {.value = "high"}}},
      {.name = "note", .kind = "text"},
      {.name = "code", .kind = "text", .max_length = 4},
  };
}

template <typename T>
std::string ConfigErrorText(const Result<T>& result) {
  // Success becomes a text as well, so one comparison covers both outcomes and a failure prints
  // the unexpected message.
  return result.ok() ? "(ok)" : result.error().Message();
}

// Tool configuration over the real app settings and the real sealed credential store of a
// settings database.
class ToolConfigurationTest : public credentials::testing::CredentialsDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CredentialsDatabaseTest::SetUp());
    // A skip in the base SetUp returns only from that function, so it is tested again before the
    // base's members are used.
    if (IsSkipped()) return;
    plugins_->Put(
        testing::ToolPluginRecord(kConfigPlugin, {testing::FixtureTool("search")}, SettingsForm()));
    // The base fixture keeps owning the credential service, so its shared_ptr gets a deleter that
    // does nothing; the default one would free the service a second time.
    configs_.BindToolStorage(
        std::make_shared<ToolSettingsOver<AppSettingRepository>>(identities_),
        std::make_shared<ToolSecretsOver<credentials::Service>>(
            std::shared_ptr<credentials::Service>(service_.get(), [](auto*) {})));
  }

  std::optional<std::string> RawSetting(const std::string& key) {
    auto raw = identities_->GetAppSetting(key);
    // A failed read is recorded as a test failure before it turns into nullopt, so a check that
    // expects no row cannot pass on an error.
    PLUVO_EXPECT_OK(raw);
    return raw.ok() ? *raw : std::nullopt;
  }

  std::shared_ptr<testing::FakeToolPlugins> plugins_ = std::make_shared<testing::FakeToolPlugins>();
  // Must stay below plugins_: members are initialised in declaration order, and this one copies
  // that pointer.
  ToolConfigurations configs_{plugins_};
};

TEST_P(ToolConfigurationTest, FieldChecks) {
  struct Case {
    const char* name;
    ToolValueMap values;
    // Empty when the save must succeed.
    std::string error;
  };
  // The two long notes sit on either side of the 8192-byte default. The NUL text passes its length
  // of 3, since the literal alone would end at the NUL and give a valid "a". An empty address or
  // boolean is accepted, but an empty option is not, because "" is neither "low" nor "high".
  const std::vector<Case> cases = {
      {"ftp address", {{"endpoint", "ftp://files.example.com/x"}}, "invalid tool URL"},
      {"user information", {{"endpoint", "http://me:pw@example.com"}}, "invalid tool URL"},
      {"no host", {{"endpoint", "http:///path"}}, "invalid tool URL"},
      {"relative address", {{"endpoint", "/api"}}, "invalid tool URL"},
      {"empty address", {{"endpoint", ""}}, ""},
      {"https address", {{"endpoint", "https://example.com:8443/v1"}}, ""},
      {"8192 bytes", {{"note", std::string(8192, 'n')}}, ""},
      {"8193 bytes", {{"note", std::string(8193, 'n')}}, "invalid tool field"},
      {"NUL character", {{"note", std::string("a\0b", 3)}}, "invalid tool field"},
      {"over its own maximum", {{"code", "12345"}}, "invalid tool field"},
      {"boolean", {{"verbose", "yes"}}, "invalid tool boolean"},
      {"empty boolean", {{"verbose", ""}}, ""},
      {"option not listed", {{"quality", "medium"}}, "invalid tool option"},
      {"empty option not listed", {{"quality", ""}}, "invalid tool option"},
      {"undeclared key", {{"colour", "red"}}, "unknown tool field"},
      // Declared fields are checked before undeclared keys are looked at.
      {"undeclared key and a bad field",
       {{"colour", "red"}, {"verbose", "1"}},
       "invalid tool boolean"},
  };
  for (const Case& c : cases) {
    Result<ToolConfiguration> saved = configs_.SaveToolConfiguration(kConfigPlugin, c.values);
    EXPECT_EQ(ConfigErrorText(saved), c.error.empty() ? "(ok)" : c.error) << c.name;
  }
}

TEST_P(ToolConfigurationTest, SavesKeepPlainValuesBackupsAndSealedSecrets) {
  const std::string secret = "tok-0123456789-very-secret";
  Result<ToolConfiguration> first = configs_.SaveToolConfiguration(
      kConfigPlugin, {{"endpoint", "http://127.0.0.1:8188"}, {"token", secret}});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->values.at("endpoint"), "http://127.0.0.1:8188");
  EXPECT_FALSE(first->values.contains("token"));
  EXPECT_EQ(first->configured_secrets, (std::map<std::string, bool>{{"token", true}}));
  // The first save finds no previous text, so there is nothing to back up.
  EXPECT_EQ(RawSetting(kBackupKey), std::nullopt);
  const std::optional<std::string> first_text = RawSetting(kConfigKey);
  ASSERT_TRUE(first_text.has_value());
  // Only the field that was given is stored; the form's other plain fields are not written out as
  // empty strings.
  EXPECT_EQ(*first_text, R"({"endpoint":"http://127.0.0.1:8188"})");

  // An empty secret keeps the stored one; fields left out keep their values.
  Result<ToolConfiguration> second =
      configs_.SaveToolConfiguration(kConfigPlugin, {{"token", ""}, {"note", "n"}});
  PLUVO_ASSERT_OK(second);
  EXPECT_TRUE(second->configured_secrets.at("token"));
  EXPECT_EQ(second->values.at("endpoint"), "http://127.0.0.1:8188");
  // The backup is the text from before the second save, so it has the endpoint but not the note.
  EXPECT_EQ(RawSetting(kBackupKey), first_text);

  for (const char* key : {kConfigKey, kBackupKey}) {
    EXPECT_THAT(RawSetting(key).value_or(""), ::testing::Not(::testing::HasSubstr(secret))) << key;
  }
  // The prefix check also fails on an empty column, which the substring check alone would accept.
  const std::string sealed = RawKeyColumn("acme.tools.token");
  EXPECT_THAT(sealed, ::testing::StartsWith("qvsb1:"));
  EXPECT_THAT(sealed, ::testing::Not(::testing::HasSubstr(secret)));

  Result<ToolConfiguration> read = configs_.ToolConfiguration(kConfigPlugin);
  PLUVO_ASSERT_OK(read);
  EXPECT_FALSE(read->values.contains("token"));
  Result<ToolValueMap> values = configs_.ToolValues(Context::Background(), kConfigPlugin);
  PLUVO_ASSERT_OK(values);
  EXPECT_EQ(values->at("token"), secret);
  EXPECT_EQ(values->at("note"), "n");
  // A declared field that was never set arrives as an empty string, not as a missing key.
  EXPECT_EQ(values->at("verbose"), "");
}

TEST_P(ToolConfigurationTest, DamagedSettingIsNeverOverwritten) {
  // Three of these are well-formed JSON of the wrong shape and the last is cut short. Reading
  // "null" as an empty form would let the next save replace it.
  for (const std::string damaged : {R"({"endpoint": 7})", "null", R"(["a"])", "{"}) {
    PLUVO_ASSERT_OK(identities_->SetAppSetting(kConfigKey, damaged));
    EXPECT_EQ(ConfigErrorText(configs_.ToolConfiguration(kConfigPlugin)),
              "invalid tool configuration; original retained")
        << damaged;
    EXPECT_EQ(ConfigErrorText(configs_.SaveToolConfiguration(kConfigPlugin, {{"note", "x"}})),
              "invalid tool configuration; original retained")
        << damaged;
    EXPECT_EQ(RawSetting(kConfigKey), damaged);
    // The refused save must stop before the backup is written too, or the damaged text would turn
    // up there.
    EXPECT_EQ(RawSetting(kBackupKey), std::nullopt);
  }
}

TEST_P(ToolConfigurationTest, LifecycleAndMissingDeclarations) {
  Installation record = *plugins_->Lookup(kConfigPlugin);
  record.mode = std::string(kModeDisabled);
  record.state = std::string(kModeDisabled);
  plugins_->Put(record);
  PLUVO_EXPECT_OK(configs_.SaveToolConfiguration(kConfigPlugin, {{"note", "disabled is fine"}}));
  // The state stays disabled throughout, which the save above accepted, so the refusal here comes
  // from the mode. It applies even though these saves change nothing.
  for (std::string_view mode : {kModeRemoving, kModeUpdating, kModeUninstalled}) {
    record.mode = std::string(mode);
    plugins_->Put(record);
    Result<ToolConfiguration> saved = configs_.SaveToolConfiguration(kConfigPlugin, {});
    EXPECT_TRUE(!saved.ok() && Is(saved.error(), ErrLifecycleChanged())) << mode;
  }
  EXPECT_EQ(ConfigErrorText(configs_.ToolConfiguration("acme.none")),
            "Agent tool plugin not found");

  // A plug-in without a settings form answers empty objects.
  Installation formless = testing::ToolPluginRecord("acme.formless", {testing::FixtureTool("a")});
  // Keeps the ui section but drops its field list, which differs from a list with no entries.
  formless.manifest.ui->fields.reset();
  plugins_->Put(formless);
  Result<ToolConfiguration> empty = configs_.ToolConfiguration("acme.formless");
  PLUVO_ASSERT_OK(empty);
  EXPECT_TRUE(empty->values.empty() && empty->configured_secrets.empty());

  // The loop left the record uninstalled; without this the lifecycle error could hide the missing
  // store.
  record.mode = std::string(kModeEnabled);
  plugins_->Put(record);
  ToolConfigurations unbound(plugins_);
  EXPECT_EQ(ConfigErrorText(unbound.SaveToolConfiguration(kConfigPlugin, {})),
            "tool configuration store unavailable");
}

TEST_P(ToolConfigurationTest, GenerationPluginsGetTheirProviderValues) {
  Installation record = *plugins_->Lookup(kConfigPlugin);
  // A descriptor without fields needs no setup values, so the answer is an empty map even with no
  // provider function bound.
  record.manifest.generation = rpc::Descriptor{};
  record.manifest.generation->id = "acme.provider";
  plugins_->Put(record);
  Result<ToolValueMap> none = configs_.ToolValues(Context::Background(), kConfigPlugin);
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  record.manifest.generation->fields = {{.name = "apiKey", .kind = "secret"}};
  plugins_->Put(record);
  EXPECT_EQ(ConfigErrorText(configs_.ToolValues(Context::Background(), kConfigPlugin)),
            "tool provider configuration unavailable");
  // Echoes the id it receives. "acme.provider" differs from the plug-in id "acme.tools", so the
  // result shows which of the two is passed on.
  configs_.BindToolProviderValues(
      [](const Context&, std::string_view provider) -> Result<ToolValueMap> {
        return ToolValueMap{{"provider", std::string(provider)}};
      });
  Result<ToolValueMap> values = configs_.ToolValues(Context::Background(), kConfigPlugin);
  PLUVO_ASSERT_OK(values);
  EXPECT_EQ(*values, (ToolValueMap{{"provider", "acme.provider"}}));
}

// The TEST_P bodies above run only through this instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, ToolConfigurationTest, repository::settings::testing::kEngines,
                         repository::settings::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::pluginstore
