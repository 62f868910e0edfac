/*
 * Drives the generation provider setups of Settings over an in-memory app setting store and a map
 * of credentials. A typical test registers a plug-in's form, then lists it, saves values at a
 * revision or resolves them with secrets, and compares results, error identities and stored JSON.
 * Store, credentials and service are rebuilt for each test; calling Configure again drops earlier
 * registrations along with the old service. The fake store counts writes, which shows whether a
 * refused or unchanged save left storage alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::settings {
namespace {

using ::testing::ElementsAre;
using testing::ExampleCapability;
using testing::ExamplePlugin;
using testing::kCredentialID;
using testing::kProviderID;
using testing::kSetupKey;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Sets values even for an empty map, which the service can accept. Absent values are a separate,
// refused case and have to be built by hand with nullopt.
GenerationProviderSettingsUpdate UpdateOf(uint64_t revision,
                                          std::map<std::string, std::string> values) {
  return GenerationProviderSettingsUpdate{.revision = revision, .values = std::move(values)};
}

class GenerationSetupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<testing::MemoryAppSettingStore>();
    creds_ = std::make_shared<testing::MapCredentialReader>();
    Configure({});
  }

  // Replaces the service with one configured as given, over the same store and credentials.
  void Configure(SettingsOptions options) {
    settings_ = std::make_unique<Settings>(creds_, store_, std::move(options));
    // The repeated id and the second provider's group exercise the filtering: the list shows
    // example.key once, then example.oauth, and leaves out other.key.
    settings_->SetGenerationCredentialSource([] {
      return std::vector<ProviderCredentials>{
          {.provider_id = kProviderID,
           .credentials = {{.id = kCredentialID}, {.id = "example.oauth"}, {.id = kCredentialID}}},
          {.provider_id = "other", .credentials = {{.id = "other.key"}}}};
    });
  }

  // A failed list is recorded as a test failure and replaced by an empty one, because gtest's
  // fatal assertions need a function that returns void.
  GenerationProviderSettingsList MustList() {
    auto list = settings_->ListGenerationProviderSettings(ctx_);
    PLUVO_EXPECT_OK(list);
    return list.ok() ? *list : GenerationProviderSettingsList{};
  }

  // With no provider it returns a blank entry instead of indexing an empty vector, so the test
  // goes on and reports its other mismatches.
  GenerationProviderSettings MustOnly() {
    GenerationProviderSettingsList list = MustList();
    EXPECT_EQ(list.providers.size(), 1u);
    return list.providers.empty() ? GenerationProviderSettings{} : list.providers[0];
  }

  Result<GenerationProviderSettings> Update(uint64_t revision,
                                            std::map<std::string, std::string> values) {
    return settings_->UpdateGenerationProviderSettings(ctx_, kProviderID,
                                                       UpdateOf(revision, std::move(values)));
  }

  Context ctx_;
  std::shared_ptr<testing::MemoryAppSettingStore> store_;
  std::shared_ptr<testing::MapCredentialReader> creds_;
  std::unique_ptr<Settings> settings_;
};

TEST_F(GenerationSetupsTest, ListBeforeAnySaveShowsNormalizedDefaultsOnTheWire) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(), {"region"}));
  creds_->secrets[kCredentialID] = "sk-secret-value-0123456789";
  auto list = settings_->ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  // The secret's value stays out of the JSON: credentials reports example.key only as true.
  // Revision 0 goes with values that were not saved yet, here the normalised defaults, where an
  // empty model still keeps its key.
  EXPECT_EQ(
      json::Marshal(*list),
      R"({"providers":[{"id":"example","label":"Example","description":"An example provider",)"
      R"("fields":[{"name":"baseUrl","label":"Base URL","kind":"url","placeholder":"https://...",)"
      R"("help":"Where requests go"},{"name":"model","label":"Model","kind":"text"},)"
      R"({"name":"region","label":"Region","kind":"text","readOnly":true},)"
      R"({"name":"apiKey","label":"API key","kind":"secret","credentialId":"example.key",)"
      R"("readOnly":true}],"credentialIds":["example.key","example.oauth"],)"
      R"("values":{"baseUrl":"https://api.example.com","model":"","region":"cn"},)"
      R"("credentials":{"example.key":true},"revision":0}]})");
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(GenerationSetupsTest, SecondRegistrationKeepsPlaceAndTakesNewForm) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  Plugin other = ExamplePlugin();
  other.id = "other";
  other.credentials = {{.id = kCredentialID}};
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(other));
  // Registering the id example a second time swaps the form at index 0 instead of appending a
  // third entry; other stays at index 1.
  auto relabelled = ExampleCapability();
  relabelled->label = "Example v2";
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(relabelled)));

  GenerationProviderSettingsList list = MustList();
  ASSERT_EQ(list.providers.size(), 2u);
  EXPECT_EQ(list.providers[0].id, "example");
  EXPECT_EQ(list.providers[0].label, "Example v2");
  EXPECT_EQ(list.providers[1].id, "other");
}

TEST_F(GenerationSetupsTest, RegistrationRefusals) {
  struct Case {
    const char* name;
    Plugin plugin;
    std::vector<std::string> read_only;
  };
  auto with_default_secret = ExampleCapability();
  // Index 3 is apiKey, as the fields run baseUrl, model, region, apiKey. A secret field may not
  // carry a built-in default.
  with_default_secret->fields[3].default_value = "sk-built-in";
  Plugin blank_id = ExamplePlugin();
  blank_id.id = "  ";
  Plugin undeclared_credential = ExamplePlugin();
  undeclared_credential.credentials.clear();
  // Each row spoils one thing in a plug-in that otherwise registers, so a refusal can be put down
  // to that thing.
  const Case cases[] = {
      {"oauth credential behind a secret field", ExamplePlugin(ExampleCapability(), "oauth"), {}},
      {"secret field bound to an undeclared credential", undeclared_credential, {}},
      {"read-only name that is not a field", ExamplePlugin(), {"nope"}},
      {"blank plug-in id", blank_id, {}},
      {"form the contract refuses", ExamplePlugin(with_default_secret), {}},
  };
  for (const Case& c : cases) {
    Error err = settings_->RegisterGenerationProviderSetup(c.plugin, c.read_only);
    EXPECT_TRUE(Is(err, ErrGenerationSetupInvalid)) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message(), "供应商配置无效，请检查填写内容") << c.name;
  }
  EXPECT_TRUE(MustList().providers.empty());

  // A plug-in without a setup form is no error: registration succeeds and adds nothing to the
  // list.
  Plugin no_setup = ExamplePlugin(nullptr);
  PLUVO_EXPECT_OK(settings_->RegisterGenerationProviderSetup(no_setup));
  EXPECT_TRUE(MustList().providers.empty());
}

TEST_F(GenerationSetupsTest, SavesAdvanceTheRevisionAndStaleSavesConflict) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));

  // Only model is sent; baseUrl and region are filled in from the defaults, and the spaces around
  // gpt-x are trimmed before storing.
  auto first = Update(0, {{"model", "  gpt-x  "}});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_THAT(first->values, UnorderedElementsAre(Pair("baseUrl", "https://api.example.com"),
                                                  Pair("model", "gpt-x"), Pair("region", "cn")));
  // The whole normalised set is stored, not just the changed field, together with a format version
  // and the new revision.
  EXPECT_EQ(store_->Peek(kSetupKey),
            R"({"version":1,"revision":1,"values":{"baseUrl":"https://api.example.com",)"
            R"("model":"gpt-x","region":"cn"}})");

  // Storage is at revision 1 now, so a save based on revision 0 is refused rather than overwriting
  // the newer values.
  auto stale = Update(0, {{"model", "other"}});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrGenerationSetupConflict));
  EXPECT_EQ(stale.error().Message(), "供应商配置已更新，请重新打开后编辑");

  const int writes = store_->writes();
  // The trailing space goes in normalisation, so the result equals what is stored: the save
  // succeeds without a write and revision 1 stands.
  auto same = Update(1, {{"model", "gpt-x "}});
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_EQ(store_->writes(), writes);

  // Normalisation drops the trailing slashes. The value still differs from the stored one, so the
  // revision goes from 1 to 2.
  auto second = Update(1, {{"baseUrl", "https://proxy.example.com///"}});
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(MustOnly().values.at("baseUrl"), "https://proxy.example.com");
  EXPECT_EQ(MustOnly().revision, 2u);
}

TEST_F(GenerationSetupsTest, InvalidSavesWriteNothing) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(), {"region"}));
  std::map<std::string, std::string> too_many = {
      {"baseUrl", "https://a"}, {"model", "m"}, {"region", "r"}, {"apiKey", "k"}, {"x", "y"}};
  struct Case {
    const char* name;
    GenerationProviderSettingsUpdate update;
  };
  // All rows use revision 0, the right one for an unsaved provider, so a refusal is about the
  // values and not a conflict.
  const Case cases[] = {
      {"secret field", UpdateOf(0, {{"apiKey", "sk-typed-in"}})},
      {"read-only field", UpdateOf(0, {{"region", "us"}})},
      {"undeclared field", UpdateOf(0, {{"temperature", "1"}})},
      {"value of 8193 bytes", UpdateOf(0, {{"model", std::string(8193, 'm')}})},
      {"more entries than fields", UpdateOf(0, too_many)},
      {"values absent", GenerationProviderSettingsUpdate{.revision = 0, .values = std::nullopt}},
      {"normaliser refuses", UpdateOf(0, {{"baseUrl", "ftp://files"}})},
  };
  for (const Case& c : cases) {
    auto got = settings_->UpdateGenerationProviderSettings(ctx_, kProviderID, c.update);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrGenerationSetupInvalid))
        << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(store_->writes(), 0);
  // The limit is inclusive: 8192 bytes pass where 8193 failed. This save does write, so the write
  // count has to be checked before it.
  auto at_limit = Update(0, {{"model", std::string(8192, 'm')}});
  PLUVO_EXPECT_OK(at_limit);
}

TEST_F(GenerationSetupsTest, UnreadableStoredDocumentIsReportedAndKept) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // Rows break the stored format in shape, version, revision range or contents. A saved document
  // starts at revision 1, so 0 is refused, and 9007199254740992 is one above the highest revision
  // accepted. Missing or null values, unknown keys, text after the closing brace and a secret
  // field's value in the data are refused too.
  const std::string cases[] = {
      R"({"version":1,"revision":0,"values":{}})",
      R"({"version":2,"revision":1,"values":{}})",
      R"({"version":1,"revision":1,"values":{}} trailing)",
      R"({"version":1,"revision":1,"values":{}}{})",
      R"({"version":1,"revision":1})",
      R"({"version":1,"revision":1,"values":null})",
      R"({"version":1,"revision":1,"values":{},"extra":true})",
      R"({"version":1,"revision":9007199254740992,"values":{}})",
      R"({"version":1,"revision":-1,"values":{}})",
      R"({"version":1,"revision":1,"values":{"temperature":"1"}})",
      R"({"version":1,"revision":1,"values":{"apiKey":"sk-in-the-clear"}})",
      R"({"version":1,"revision":1,"values":{"model":")" + std::string(8193, 'm') + R"("}})",
      R"({"version":1,"revision":1,"values":{"baseUrl":"ftp://x"}})",
      R"({"version":1,"revision":1,"values":{"model":")" + std::string(65536, 'm') + R"("}})",
      "not json",
  };
  for (const std::string& stored : cases) {
    store_->Put(kSetupKey, stored);
    GenerationProviderSettings shown = MustOnly();
    // The list call itself succeeds; the fault is reported on the provider's entry, with no values
    // and revision 0 in place of whatever the document held.
    EXPECT_EQ(shown.problem, "供应商配置暂不可用，已保留原数据") << stored.substr(0, 80);
    EXPECT_EQ(shown.revision, 0u);
    EXPECT_TRUE(shown.values.empty());

    // Many rows claim revision 1, yet the answer is unavailable, not success or conflict: a save
    // does not replace a document it cannot read.
    auto saved = Update(1, {{"model", "m"}});
    ASSERT_FALSE(saved.ok()) << stored.substr(0, 80);
    EXPECT_TRUE(Is(saved.error(), ErrGenerationSetupUnavailable)) << saved.error().Message();
    EXPECT_EQ(store_->Peek(kSetupKey), stored);

    auto resolved = settings_->GenerationProviderSetupResolver(kProviderID)(ctx_);
    EXPECT_TRUE(Is(resolved.error(), ErrGenerationSetupUnavailable));
  }
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(GenerationSetupsTest, StoreAndCredentialFailuresKeepTheirCause) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // A sentinel has an identity that Is can look for, so the checks below can tell that the cause
  // is still in the chain behind the general error.
  const Error disk = Sentinel("disk I/O error");
  store_->fail_reads = disk;
  EXPECT_EQ(MustOnly().problem, ErrGenerationSetupUnavailable.Message());
  auto read_failed = Update(0, {{"model", "m"}});
  EXPECT_TRUE(Is(read_failed.error(), ErrGenerationSetupUnavailable));
  EXPECT_TRUE(Is(read_failed.error(), disk));
  EXPECT_EQ(read_failed.error().Message(), ErrGenerationSetupUnavailable.Message());

  // Reads work again, so this save gets as far as the write and fails there.
  store_->fail_reads = Error();
  store_->fail_writes = disk;
  auto write_failed = Update(0, {{"model", "m"}});
  EXPECT_TRUE(Is(write_failed.error(), ErrGenerationSetupUnavailable));
  EXPECT_TRUE(Is(write_failed.error(), disk));
  store_->fail_writes = Error();

  creds_->fail = Error("credential store is unavailable");
  EXPECT_EQ(MustOnly().problem, ErrGenerationSetupUnavailable.Message());
  EXPECT_TRUE(Is(Update(0, {{"model", "m"}}).error(), ErrGenerationSetupUnavailable));

  Settings keyless(nullptr, store_);
  PLUVO_ASSERT_OK(keyless.RegisterGenerationProviderSetup(ExamplePlugin()));
  auto list = keyless.ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  EXPECT_EQ(list->providers.at(0).problem, ErrGenerationSetupUnavailable.Message());
}

TEST_F(GenerationSetupsTest, ChangedFormIsAProblemUntilRegisteredAgain) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  PLUVO_ASSERT_OK(Update(0, {{"model", "m"}}));

  auto changed = ExampleCapability();
  changed->fields[1].label = "Model name";
  settings_->SetGenerationSetupSource([changed] {
    return std::vector<ProviderSetup>{{kProviderID, *changed}};
  });

  EXPECT_EQ(MustOnly().problem, ErrGenerationSetupUnavailable.Message());
  EXPECT_EQ(MustOnly().label, "Example");
  EXPECT_TRUE(Is(Update(1, {{"model", "n"}}).error(), ErrGenerationSetupUnavailable));

  // Registering the new form clears the problem. The save made under the old form is still there,
  // at revision 1 with model m.
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(changed)));
  GenerationProviderSettings shown = MustOnly();
  EXPECT_EQ(shown.problem, "");
  EXPECT_EQ(shown.revision, 1u);
  EXPECT_EQ(shown.values.at("model"), "m");
}

TEST_F(GenerationSetupsTest, SetupsComeFromTheSourceWhenSet) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // A provider the source lists but nobody registered is shown read-only with a problem.
  auto cap = ExampleCapability();
  // Once set, the source decides which providers exist: example is registered but not in this
  // source, so it drops out of the list.
  settings_->SetGenerationSetupSource([cap] {
    return std::vector<ProviderSetup>{{"unregistered", *cap}};
  });
  GenerationProviderSettings shown = MustOnly();
  EXPECT_EQ(shown.id, "unregistered");
  EXPECT_EQ(shown.problem, ErrGenerationSetupUnavailable.Message());
  for (const auto& f : shown.fields) EXPECT_TRUE(f.read_only) << f.name;

  // The two ids fail in different ways. A listed provider that nobody registered is unavailable; a
  // registered one that the source does not list is not found.
  auto saved = settings_->UpdateGenerationProviderSettings(ctx_, "unregistered", UpdateOf(0, {}));
  EXPECT_TRUE(Is(saved.error(), ErrGenerationSetupUnavailable));
  auto unknown = settings_->UpdateGenerationProviderSettings(ctx_, kProviderID, UpdateOf(0, {}));
  EXPECT_TRUE(Is(unknown.error(), ErrGenerationSetupNotFound));
  EXPECT_EQ(unknown.error().Message(), "供应商配置不存在或此版本未启用");
}

TEST_F(GenerationSetupsTest, DisabledPlatformIsNeitherListedNorSaved) {
  // Configure builds a new service, so registration and catalog have to be set again each time.
  // The catalog marks example as an aggregator, the one type the platform list can switch off.
  auto configured = [&](std::vector<std::string> platforms) {
    Configure({.model_platforms = std::move(platforms)});
    PLUVO_EXPECT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
    settings_->SetGenerationCatalogSource([] {
      ModelCatalog c;
      c.providers = {{.id = kProviderID, .label = "Example", .provider_type = "aggregator"}};
      return c;
    });
  };
  // An empty list counts as configured and enables no aggregator, unlike leaving model_platforms
  // unset.
  configured({});
  EXPECT_TRUE(MustList().providers.empty());
  EXPECT_TRUE(Is(Update(0, {{"model", "m"}}).error(), ErrGenerationSetupNotFound));
  // The resolver serves plug-in calls regardless of the platform list.
  PLUVO_EXPECT_OK(settings_->GenerationProviderSetupResolver(kProviderID)(ctx_));

  configured({kProviderID});
  EXPECT_EQ(MustList().providers.size(), 1u);
}

TEST_F(GenerationSetupsTest, ResolverGivesCurrentValuesWithSecrets) {
  EXPECT_TRUE(Is(settings_->GenerationProviderSetupResolver("never")(ctx_).error(),
                 ErrGenerationSetupUnavailable));
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // Taken before the secret and the save below, the resolver still sees both, so it reads values
  // when called rather than capturing them.
  GenerationSetupResolver resolve = settings_->GenerationProviderSetupResolver(kProviderID);

  creds_->secrets[kCredentialID] = " sk-live-0123456789 ";
  auto before = resolve(ctx_);
  PLUVO_ASSERT_OK(before);
  EXPECT_THAT(*before, UnorderedElementsAre(Pair("apiKey", "sk-live-0123456789"),
                                            Pair("baseUrl", "https://api.example.com"),
                                            Pair("model", ""), Pair("region", "cn")));

  PLUVO_ASSERT_OK(Update(0, {{"model", "m1"}}));
  auto after = resolve(ctx_);
  PLUVO_ASSERT_OK(after);
  EXPECT_EQ(after->at("model"), "m1");
  // The secret is never part of what is stored.
  EXPECT_FALSE(strings::Contains(*store_->Peek(kSetupKey), "sk-live"));
}

TEST_F(GenerationSetupsTest, MutationWrapperGuardsEverySave) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  std::vector<std::string> seen;
  bool busy = true;
  // The write happens inside apply, so a wrapper that returns without calling it blocks the save.
  // busy is captured by reference, which lets the same wrapper refuse first and pass later.
  settings_->SetGenerationSetupMutation(
      [&](const Context&, std::string_view id, const std::function<Error()>& apply) -> Error {
        seen.emplace_back(id);
        if (busy) return ErrGenerationSetupBusy;
        return apply();
      });
  auto refused = Update(0, {{"model", "m"}});
  EXPECT_TRUE(Is(refused.error(), ErrGenerationSetupBusy));
  EXPECT_EQ(store_->writes(), 0);

  busy = false;
  auto saved = Update(0, {{"model", "m"}});
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_THAT(seen, ElementsAre("example", "example"));

  // This wrapper reports success without running apply. The save must not pass for done, so it
  // comes back as unavailable.
  settings_->SetGenerationSetupMutation(
      [](const Context&, std::string_view, const std::function<Error()>&) { return Error(); });
  EXPECT_TRUE(Is(Update(1, {{"model", "n"}}).error(), ErrGenerationSetupUnavailable));
}

TEST_F(GenerationSetupsTest, CancelledContextEndsEveryOperation) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // Cancelled before the first call, so each operation has to notice it and return the cancel
  // error instead of a result.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(settings_->ListGenerationProviderSettings(ctx).error(), ErrCanceled()));
  EXPECT_TRUE(Is(
      settings_->UpdateGenerationProviderSettings(ctx, kProviderID, UpdateOf(0, {{"model", "m"}}))
          .error(),
      ErrCanceled()));
  EXPECT_TRUE(
      Is(settings_->GenerationProviderSetupResolver(kProviderID)(ctx).error(), ErrCanceled()));
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(GenerationSetupsTest, WithoutAStoreEverythingIsReadOnly) {
  // Defaults can be computed without a store, so the entry is listed with values such as region
  // cn, but its fields turn read-only and saving is unavailable.
  Settings storeless(creds_, nullptr);
  PLUVO_ASSERT_OK(storeless.RegisterGenerationProviderSetup(ExamplePlugin()));
  auto list = storeless.ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  for (const auto& f : list->providers.at(0).fields) EXPECT_TRUE(f.read_only) << f.name;
  EXPECT_EQ(list->providers.at(0).values.at("region"), "cn");
  auto saved =
      storeless.UpdateGenerationProviderSettings(ctx_, kProviderID, UpdateOf(0, {{"model", "m"}}));
  EXPECT_TRUE(Is(saved.error(), ErrGenerationSetupUnavailable));
}

TEST_F(GenerationSetupsTest, ThrowingNormalizerIsContained) {
  auto cap = ExampleCapability();
  // Registration succeeds with this normaliser; listing and resolving turn the exception into the
  // unavailable error, so it does not reach the caller.
  cap->normalize = [](const SetupValues&) -> Result<SetupValues> {
    throw std::runtime_error("plug-in bug");
  };
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(cap)));
  EXPECT_EQ(MustOnly().problem, ErrGenerationSetupUnavailable.Message());
  EXPECT_TRUE(Is(settings_->GenerationProviderSetupResolver(kProviderID)(ctx_).error(),
                 ErrGenerationSetupUnavailable));
}

TEST_F(GenerationSetupsTest, RevisionAtTheLimitIsNotAdvanced) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  // The highest revision the service reads. A save here would need 9007199254740992, which is
  // refused as a stored revision, so the service declines and the document stays byte for byte the
  // same.
  const std::string stored = R"({"version":1,"revision":9007199254740991,"values":{"model":"m"}})";
  store_->Put(kSetupKey, stored);
  EXPECT_EQ(MustOnly().revision, 9007199254740991u);
  auto saved = Update(9007199254740991u, {{"model", "n"}});
  EXPECT_TRUE(Is(saved.error(), ErrGenerationSetupUnavailable));
  EXPECT_EQ(store_->Peek(kSetupKey), stored);
}

TEST_F(GenerationSetupsTest, ConcurrentSavesAtOneRevisionLetExactlyOneWin) {
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin()));
  constexpr int kWriters = 8;
  std::atomic<int> won{0};
  std::atomic<int> conflicted{0};
  {
    // A jthread joins in its destructor, so the end of this block waits for all writers and the
    // counts are final when checked. Without the inner scope the checks would race with the
    // threads.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto got = Update(0, {{"model", "writer-" + std::to_string(i)}});
        if (got.ok()) {
          ++won;
        } else if (Is(got.error(), ErrGenerationSetupConflict)) {
          ++conflicted;
        }
      });
    }
  }
  // One save moves the revision from 0 to 1, and the other seven then find revision 0 stale. An
  // error of another kind is counted nowhere and would leave the conflicts short of seven.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicted.load(), kWriters - 1);
  EXPECT_EQ(MustOnly().revision, 1u);
}

TEST_F(GenerationSetupsTest, FormWithoutWritableFieldsNeverWrites) {
  auto cap = ExampleCapability();
  cap->fields = {cap->fields[3]};  // only the secret
  cap->normalize = [](const SetupValues& v) -> Result<SetupValues> { return v; };
  PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(ExamplePlugin(cap)));
  // An empty but present map is a valid save. With nothing writable there is nothing to change, so
  // the revision stays 0 and no document is created.
  auto saved = Update(0, {});
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->revision, 0u);
  EXPECT_EQ(store_->writes(), 0);
}

}  // namespace
}  // namespace pluvo::service::settings
