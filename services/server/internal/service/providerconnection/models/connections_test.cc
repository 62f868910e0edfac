/*
 * Drives Connections through its public calls over in-memory setting and key stores, then compares
 * both the returned SettingsResponse and what is left in the stores. Fixture wires the two stores
 * to a Connections object and keeps shared handles to them, so a test can seed or inspect them
 * directly. Saves form a chain of revisions: an empty store reads as 1, a successful save returns
 * the next number, and the following save has to send that number back. The concurrency test
 * builds its own object instead, over a store whose write can be held while other threads read and
 * save.
 */
#include "services/server/internal/service/providerconnection/models/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/providerconnection/models/models_test_support.h"
#include "services/server/internal/service/settings/settings_test_support.h"

// Fails the test when the result failed, else moves its value into lhs.
#define MODELS_ASSIGN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                              \
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message(); \
  lhs = *std::move(tmp)
// The line number in the temporary's name lets several uses share one scope. It expands to several
// statements, so it cannot be the body of an unbraced if or loop, and its ASSERT returns from the
// enclosing function, which therefore has to return void. lhs may be a declaration or an existing
// variable.
#define MODELS_ASSIGN(lhs, expr) MODELS_ASSIGN_IMPL_(PLUVO_CONCAT_(models_r_, __LINE__), lhs, expr)

namespace pluvo::service::providerconnection::models {
namespace {

namespace pluginapi = modelplugins::pluginapi;

// The enabled plug-ins: the built-in custom-API declaration, any number of times.
class Plugins final : public ProfileDeclarations {
 public:
  explicit Plugins(int custom_api) : custom_api_(custom_api) {}
  std::vector<AgentDeclaration> AgentDeclarations() override {
    std::vector<AgentDeclaration> out;
    for (int i = 0; i < custom_api_; ++i) {
      // Ids differ by index while the hosted part is the same, so a count of 2 yields custom-api-0
      // and custom-api-1, two agents offering the same declaration.
      out.push_back({"custom-api-" + std::to_string(i), pluginapi::Hosted("custom-api")});
    }
    return out;
  }
  // A constant answer leaves the number of declarations as the one thing that varies between
  // tests.
  bool ConnectionAvailable(std::string_view) override { return true; }

 private:
  int custom_api_;
};

// A key that is absent reads as an empty string, so comparing with "" does not tell an absent
// setting from one stored empty.
std::string StoredSetting(const settings::testing::MemoryAppSettingStore& store,
                          std::string_view key) {
  return store.Peek(std::string(key)).value_or("");
}

struct Fixture {
  // The default member initialisers below run before this body, so both stores exist by the time
  // they are handed to Create.
  explicit Fixture(int custom_api = 1) {
    auto made = Connections::Create({.app_settings = settings,
                                     .keys = keys,
                                     .declarations = std::make_shared<Plugins>(custom_api)});
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function in a way a
    // constructor does not allow.
    EXPECT_TRUE(made.ok());
    connections = *std::move(made);
  }
  std::shared_ptr<settings::testing::MemoryAppSettingStore> settings =
      std::make_shared<settings::testing::MemoryAppSettingStore>();
  std::shared_ptr<models::testing::MemoryKeyStore> keys =
      std::make_shared<models::testing::MemoryKeyStore>();
  std::unique_ptr<Connections> connections;
};

// The default URL ends in a slash so that a save can be seen to trim it. The id, the models list
// and the token limits are left out, which makes the save derive them.
ProfileMutation Team(std::string base_url = "https://gpu.example.com/v1/") {
  return ProfileMutation{
      .name = "Team GPU", .base_url = base_url, .model = "qwen", .enabled = true};
}

TEST(ModelConnectionsTest, ProfileIDsAreDerivedFromNames) {
  // Letters are lowered and a run of other characters becomes one dash, so the two spaces and "&"
  // in "A  & B" give a-b. Dashes and underscores already in the name are kept as they are inside
  // it, hence x--y and a__b, but are trimmed from both ends. A name with nothing usable gives an
  // empty id, which a save refuses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Team GPU", "team-gpu"},
      {"My Model.v2!", "my-model-v2"},
      {"  __a__b__ ", "a__b"},
      {"-x--y-", "x--y"},
      {"模型", ""},
      {"A  & B", "a-b"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(ProfileIDFromName(name), id) << name;
}

TEST(ModelConnectionsTest, SavingNormalisesProfilesUnderTheBuiltInRules) {
  Fixture f;
  MODELS_ASSIGN(SettingsResponse first, f.connections->GetSettings(Context()));
  // Nothing is stored yet, and the revision is still 1, not 0, so a first save sends 1.
  EXPECT_EQ(first.revision, 1u);
  EXPECT_TRUE(first.profiles.empty());

  MODELS_ASSIGN(SettingsResponse saved, f.connections->SaveSettings(Context(), {1, {Team()}}));
  EXPECT_EQ(saved.revision, 2u);
  ASSERT_EQ(saved.profiles.size(), 1u);
  const ProfileMutation& p = saved.profiles[0].profile;
  EXPECT_EQ(p.id, "team-gpu");
  EXPECT_EQ(p.base_url, "https://gpu.example.com/v1");
  // Team gives just a model name; the save turns it into a one-entry models list with text input
  // and the default limits, and repeats those limits on the profile itself.
  ASSERT_EQ(p.models.size(), 1u);
  EXPECT_EQ(p.models[0].name, "qwen");
  EXPECT_EQ(p.models[0].input, std::vector<std::string>{"text"});
  EXPECT_EQ(p.models[0].context_window, 32768);
  EXPECT_EQ(p.models[0].max_tokens, 4096);
  EXPECT_EQ(p.context_window, 32768);
  EXPECT_EQ(p.max_tokens, 4096);
  EXPECT_FALSE(saved.profiles[0].api_key.configured);
  EXPECT_EQ(saved.profiles[0].api_key.source, "none");
  EXPECT_EQ(saved.profiles[0].api_key.masked, "");
  ASSERT_EQ(saved.connections.size(), 1u);
  // The connection id is the profile id behind a "custom-" prefix.
  EXPECT_EQ(saved.connections[0].id, "custom-team-gpu");

  // The stored document reloads as saved.
  MODELS_ASSIGN(SettingsResponse again, f.connections->GetSettings(Context()));
  EXPECT_EQ(again.revision, 2u);
  ASSERT_EQ(again.profiles.size(), 1u);
  EXPECT_EQ(again.profiles[0].profile.models[0].context_window, 32768);
}

TEST(ModelConnectionsTest, InvalidProfilesAreRefused) {
  struct Case {
    std::string name;
    std::vector<ProfileMutation> profiles;
    std::string message;
  };
  // "Team GPU" and "team.gpu" are different names that both derive team-gpu, so the clash can be
  // found only by comparing ids after derivation.
  ProfileMutation other = Team();
  other.name = "team.gpu";
  const std::vector<Case> cases = {
      {"same derived id",
       {Team(), other},
       "model connection settings are invalid: duplicate profile id"},
      {"user info", {Team("https://u:p@gpu.example.com")}, "baseURL must be an http(s) URL"},
      {"query", {Team("https://gpu.example.com/v1?x=1")}, "baseURL must be an http(s) URL"},
      {"fragment", {Team("https://gpu.example.com/v1#x")}, "baseURL must be an http(s) URL"},
      {"scheme", {Team("ftp://gpu.example.com")}, "baseURL must be an http(s) URL"},
      {"no id",
       {ProfileMutation{.name = "!!", .base_url = "http://h", .model = "m"}},
       "profile id is required"},
      {"protocol",
       {ProfileMutation{.name = "a", .base_url = "http://h", .model = "m", .protocol = "grpc"}},
       "unsupported protocol"},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps revision 1 current, so a refusal comes from the profile and not
    // from a revision conflict.
    Fixture f;
    Result<SettingsResponse> got = f.connections->SaveSettings(Context(), {1, c.profiles});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidSettings)) << c.name;
    // The text is matched as a part of the message, which leaves room for added context; the
    // error's identity is checked separately above.
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
}

TEST(ModelConnectionsTest, AStaleSaveConflictsAndWritesNothing) {
  Fixture f;
  int changes = 0;
  f.connections->SetProfilesChanged([&] { ++changes; });
  PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {1, {Team()}}));
  EXPECT_EQ(changes, 1);
  const std::string before = StoredSetting(*f.settings, kSettingsKey);
  const int writes = f.settings->writes();
  // Revision 1 is sent again although the first save moved the store to 2.
  Result<SettingsResponse> stale =
      f.connections->SaveSettings(Context(), {1, {Team("https://other.example.com")}});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrRevisionConflict));
  EXPECT_EQ(stale.error().Message(), "模型连接配置已更新，请重新加载后编辑");
  EXPECT_EQ(StoredSetting(*f.settings, kSettingsKey), before);
  // The write count catches a rewrite of identical bytes, which the text comparison above would
  // miss.
  EXPECT_EQ(f.settings->writes(), writes);
  // Only a save that stored new profiles tells the catalog.
  EXPECT_EQ(changes, 1);
}

TEST(ModelConnectionsTest, KeysAreMaskedAndStayWithTheHostTheyWereSavedFor) {
  Fixture f;
  PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {1, {Team()}}));
  const std::string short_key = "sk-abcdefghij";         // 13 bytes
  const std::string long_key = "sk-0123456789abcdWXYZ";  // 21 bytes
  ASSERT_EQ(short_key.size(), 13u);

  // The padded id still finds team-gpu, so the profile id is trimmed before the lookup.
  MODELS_ASSIGN(SettingsResponse masked,
                f.connections->SetProfileAPIKey(Context(), "  team-gpu ", short_key));
  const APIKeyState& s = masked.profiles[0].api_key;
  EXPECT_TRUE(s.configured);
  EXPECT_FALSE(s.masked.empty());
  // For a key this short not one of its characters may show, as even a few would give away much of
  // it.
  for (char c : short_key) EXPECT_EQ(s.masked.find(c), std::string::npos) << c;
  EXPECT_TRUE(masked.connections[0].configured);

  // Twenty bytes are enough for a partial mask: the last four, dWXY, are shown while the opening
  // sk-0 stays hidden.
  std::string twenty(long_key.substr(0, 20));
  MODELS_ASSIGN(SettingsResponse longer,
                f.connections->SetProfileAPIKey(Context(), "team-gpu", twenty));
  const std::string& shown = longer.profiles[0].api_key.masked;
  EXPECT_EQ(shown.substr(shown.size() - 4), twenty.substr(16));
  EXPECT_EQ(shown.find(twenty.substr(0, 4)), std::string::npos);

  // A base URL on the same scheme, host and port keeps the key; any other clears it, and
  // the answer of that save says so.
  struct Case {
    std::string base;
    bool kept;
  };
  // The comparison ignores the path and the letter case of the host, and fills in the default
  // port, so GPU.example.com:443 over https is the same origin. The other three differ in scheme,
  // port and host in turn.
  const std::vector<Case> cases = {
      {"https://gpu.example.com/v1/", true},       {"https://GPU.example.com:443/v2", true},
      {"http://gpu.example.com/v1", false},        {"https://gpu.example.com:8443/v1", false},
      {"https://elsewhere.example.com/v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    MODELS_ASSIGN(SettingsResponse before, f.connections->GetSettings(Context()));
    // The previous case may have left another host behind, so the base URL is put back first. The
    // key is set after that, since this save can itself clear one.
    PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {before.revision, {Team()}}));
    PLUVO_ASSERT_OK(f.connections->SetProfileAPIKey(Context(), "team-gpu", long_key));
    // One save has happened since the read, hence the + 1. Setting a key does not move the
    // revision: had it done so, this save would conflict.
    MODELS_ASSIGN(SettingsResponse saved,
                  f.connections->SaveSettings(Context(), {before.revision + 1, {Team(c.base)}}));
    const APIKeyState& key = saved.profiles[0].api_key;
    EXPECT_EQ(key.configured, c.kept);
    EXPECT_EQ(key.cleared, !c.kept);
    EXPECT_EQ(key.notice, c.kept ? ""
                                 : "API 密钥已清除：连接地址换到了另一台主机，请重新填写 / The API "
                                   "key was cleared because the base URL now points to another "
                                   "host; set the key again");
    EXPECT_EQ(f.keys->Value(ProfileKeyName("team-gpu")), c.kept ? long_key : "");
    // Only the save that cleared it says so.
    MODELS_ASSIGN(SettingsResponse read, f.connections->GetSettings(Context()));
    EXPECT_FALSE(read.profiles[0].api_key.cleared);
  }
  MODELS_ASSIGN(SettingsResponse last, f.connections->GetSettings(Context()));
  const uint64_t revision = last.revision;

  // Deleting the profile clears its key too.
  PLUVO_ASSERT_OK(f.connections->SetProfileAPIKey(Context(), "team-gpu", long_key));
  PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {revision, {}}));
  EXPECT_EQ(f.keys->Value(ProfileKeyName("team-gpu")), "");

  // With its profile gone, a key is refused instead of being stored without an owner.
  Result<SettingsResponse> missing = f.connections->SetProfileAPIKey(Context(), "team-gpu", "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrProfileNotFound));
}

TEST(ModelConnectionsTest, WithoutExactlyOneCustomAPIPluginOnlyReadingWorks) {
  // Two declarations count as missing just as none does, because nothing says which of them to
  // follow.
  for (int plugins : {0, 2}) {
    Fixture f(plugins);
    PLUVO_EXPECT_OK(f.connections->GetSettings(Context()));
    Result<SettingsResponse> save = f.connections->SaveSettings(Context(), {1, {Team()}});
    ASSERT_FALSE(save.ok());
    EXPECT_TRUE(Is(save.error(), ErrPluginMissing)) << plugins;
    // No profile was saved here, yet the error is the missing plug-in, so that check comes before
    // the profile lookup.
    Result<SettingsResponse> key = f.connections->SetProfileAPIKey(Context(), "team-gpu", "k");
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Is(key.error(), ErrPluginMissing)) << plugins;
  }
}

TEST(ModelConnectionsTest, TheRelaySettingsMigrateOnceWithTheirKeys) {
  Fixture f;
  const std::string legacy =
      R"({"profiles":[{"name":"Relay","baseURL":"https://relay.example.com","model":"m"},)"
      R"({"name":"Kept","baseURL":"https://kept.example.com","model":"m"}],"extra":1})";
  // The old document is seeded after Connections was created, so the migration has to happen on
  // the read below and not in Create.
  PLUVO_ASSERT_OK(f.settings->SetAppSetting(kLegacyRelayKey, legacy));
  PLUVO_ASSERT_OK(f.keys->Set("codex-relay:relay:api-key", "old-relay-key-1234"));
  PLUVO_ASSERT_OK(f.keys->Set("codex-relay:kept:api-key", "old-kept-key"));
  // "kept" has a key under both names, which sets up the choice checked below: the newer one wins
  // and the old one does not overwrite it.
  PLUVO_ASSERT_OK(f.keys->Set(ProfileKeyName("kept"), "new-kept-key"));

  MODELS_ASSIGN(SettingsResponse got, f.connections->GetSettings(Context()));
  EXPECT_EQ(got.revision, 1u);
  ASSERT_EQ(got.profiles.size(), 2u);
  EXPECT_EQ(got.profiles[0].profile.id, "relay");
  EXPECT_EQ(f.keys->Value(ProfileKeyName("relay")), "old-relay-key-1234");
  EXPECT_EQ(f.keys->Value(ProfileKeyName("kept")), "new-kept-key");
  // Keys are copied, not moved, so the old entry is still there after the migration.
  EXPECT_EQ(f.keys->Value("codex-relay:relay:api-key"), "old-relay-key-1234");
  // The backup is the original text byte for byte, including the "extra" member that profiles have
  // no use for.
  EXPECT_EQ(StoredSetting(*f.settings, std::string(kLegacyRelayKey) + ".backup-before-v2"), legacy);
  EXPECT_EQ(StoredSetting(*f.settings, kLegacyRelayKey), legacy);
  EXPECT_NE(StoredSetting(*f.settings, kSettingsKey), "");
}

TEST(ModelConnectionsTest, OlderDocumentsAreBackedUpOnceAndUnreadableOnesAreNeverOverwritten) {
  Fixture f;
  // The "defaults" member marks the older form; its revision 3 is still honoured by the save that
  // follows.
  const std::string with_defaults = R"({"revision":3,"profiles":[],"defaults":{"x":1}})";
  PLUVO_ASSERT_OK(f.settings->SetAppSetting(kSettingsKey, with_defaults));
  PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {3, {Team()}}));
  const std::string backup = "agent.model-connections.v2.backup-before-removing-defaults";
  EXPECT_EQ(StoredSetting(*f.settings, backup), with_defaults);
  // This save starts from the converted document at revision 4. Backing up again would replace the
  // original text with it.
  PLUVO_ASSERT_OK(f.connections->SaveSettings(Context(), {4, {}}));
  EXPECT_EQ(StoredSetting(*f.settings, backup), with_defaults);

  // The text is swapped in the store itself, so the failure below shows that a save reads the
  // stored document before writing over it.
  PLUVO_ASSERT_OK(f.settings->SetAppSetting(kSettingsKey, "{not json"));
  Result<SettingsResponse> broken = f.connections->SaveSettings(Context(), {5, {}});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find("saved model connections are unreadable"),
            std::string::npos);
  EXPECT_EQ(StoredSetting(*f.settings, kSettingsKey), "{not json");
}

TEST(ModelConnectionsTest, ReadsAnswerWhileASaveWaitsOnTheStore) {
  auto memory = std::make_shared<settings::testing::MemoryAppSettingStore>();
  auto store = std::make_shared<settings::testing::HeldWriteStore>(memory, kSettingsKey);
  auto made = Connections::Create({.app_settings = store,
                                   .keys = std::make_shared<models::testing::MemoryKeyStore>(),
                                   .declarations = std::make_shared<Plugins>(1)});
  PLUVO_ASSERT_OK(made);
  std::shared_ptr<Connections> connections = *std::move(made);
  // Saved before the store is armed, so it goes straight through and leaves revision 2 for the
  // readers to see.
  PLUVO_ASSERT_OK(connections->SaveSettings(Context(), {1, {Team()}}));

  store->Arm();
  auto writer = std::async(std::launch::async, [&] {
    return connections->SaveSettings(Context(), {2, {Team("https://new.example.com")}});
  });
  ASSERT_TRUE(store->WaitHeld());

  // Every reader answers with the last saved document while the save is held.
  auto readers = std::async(std::launch::async, [&]() -> std::vector<uint64_t> {
    std::vector<uint64_t> seen;
    for (int i = 0; i < 20; ++i) {
      Result<SettingsResponse> got = connections->GetSettings(Context());
      // A failed read is recorded as 0, so it stands out from the expected 2. The profiles check
      // below uses the same coding, giving 20 + 1 = 21 entries.
      seen.push_back(got.ok() ? got->revision : 0);
    }
    Result<std::vector<ProfileMutation>> profiles = connections->StoredProfiles(Context());
    seen.push_back(profiles.ok() && profiles->size() == 1 ? 2 : 0);
    return seen;
  });
  // The result is kept and asserted after Release. Futures from std::async wait in their
  // destructors, so a fatal assertion here would return into a wait for the save that is still
  // held.
  const bool answered = readers.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A second writer of the same revision waits for the first and then conflicts.
  auto second = std::async(std::launch::async, [&] {
    return connections->SaveSettings(Context(), {2, {Team("https://other.example.com")}});
  });
  const bool second_waited =
      second.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  store->Release();
  ASSERT_TRUE(answered) << "reads waited for the held save";
  EXPECT_EQ(readers.get(), std::vector<uint64_t>(21, 2));
  EXPECT_TRUE(second_waited);

  Result<SettingsResponse> saved = writer.get();
  PLUVO_ASSERT_OK(saved);
  // The held writer takes 2 to 3, so the second writer's 2 is out of date once its turn comes, and
  // the first writer's URL is the one that stays.
  EXPECT_EQ(saved->revision, 3u);
  Result<SettingsResponse> late = second.get();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrRevisionConflict));
  MODELS_ASSIGN(SettingsResponse after, connections->GetSettings(Context()));
  EXPECT_EQ(after.revision, 3u);
  EXPECT_EQ(after.profiles[0].profile.base_url, "https://new.example.com");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
