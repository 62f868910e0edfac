// The download-source settings over the compiled root catalog and plug-in catalog
// directories: the document an empty store shows, saving a section, the value rules of each
// field type, the active profile and fallback, reset, and stored values that no longer fit.
#include "services/server/internal/service/runtimemanager/sources/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/sources/sources_test_support.h"

namespace pluvo::service::runtimemanager::sources {
namespace {

using nlohmann::ordered_json;
using testing::CloneSection;
using testing::MemorySettingsStore;
using testing::WriteSourceFixture;

const Context kSourceCtx = Context::Background();

// Gives "(ok)" for a success, so a call that should have failed shows up as a text mismatch
// instead of reading an error that is not there.
template <typename T>
std::string SourceErrText(const Result<T>& got) {
  return got.ok() ? "(ok)" : got.error().Message();
}

// Goes through the service's own JSON encoder, so the tests see the real key names and which keys
// are omitted. The result is dereferenced unchecked, so pass just records that can be encoded.
ordered_json ToJSON(const auto& record) {
  return ordered_json::parse(*json::MarshalChecked(record));
}

FieldValues RuntimeValues(const std::string& base) {
  FieldValues out;
  for (const char* id : {"gitInstallerDownloadUrls", "gitPackageDownloadUrls", "miseDownloadUrls",
                         "processComposeDownloadUrls"}) {
    out[id] = json::Value(ordered_json::array({base + "/" + id}));
  }
  // This entry ends in "/$1" instead of the field id, unlike the four lists above.
  out["miseGithubProxyUrls"] = json::Value(ordered_json::array({base + "/$1"}));
  return out;
}

// Gives each test a new empty store and a manager over it. The order of the members matters: the
// manager is built from store_, and service_ refers to an object inside the manager.
class RuntimeSourceSettingsTest : public ::testing::Test {
 protected:
  // Kept as the concrete type so that tests can read and change the stored text directly and make
  // reads fail.
  std::shared_ptr<MemorySettingsStore> store_ = std::make_shared<MemorySettingsStore>();
  Manager manager_{store_, nullptr};
  Service& service_ = manager_.SourceSettings();
};

// Pins the JSON a client receives before anything was saved, including which keys must not appear
// in it.
TEST_F(RuntimeSourceSettingsTest, EmptyStoreShowsTheCatalogDefaults) {
  Result<RuntimeSourceSettingsDocument> got = service_.GetRuntimeSourceSettings(kSourceCtx);
  PLUVO_ASSERT_OK(got);
  const ordered_json doc = ToJSON(*got);
  EXPECT_EQ(doc["schemaVersion"], 3);
  EXPECT_EQ(doc["activeProfile"], "cn");
  EXPECT_EQ(doc["officialFallback"], true);
  ASSERT_EQ(doc["profiles"].size(), 2u);
  // cn is the default profile, so it is listed first whatever its place in the catalog.
  EXPECT_EQ(doc["profiles"][0]["id"], "cn");
  EXPECT_EQ(doc["profiles"][1]["id"], "official");
  // Values belong to the sections; a profile entry just describes the profile.
  EXPECT_FALSE(doc["profiles"][0].contains("values"));
  ASSERT_EQ(doc["sections"].size(), 1u);
  const ordered_json& section = doc["sections"][0];
  EXPECT_EQ(section["id"], "runtime");
  ASSERT_EQ(section["groups"][0]["fields"].size(), 5u);
  const ordered_json& field = section["groups"][0]["fields"][0];
  EXPECT_EQ(field["id"], "gitInstallerDownloadUrls");
  EXPECT_EQ(field["required"], true);
  // sourcePath and runtimeBinding are keys of the catalog definition and must not reach the
  // client.
  EXPECT_FALSE(field.contains("sourcePath"));
  EXPECT_FALSE(field.contains("runtimeBinding"));
  EXPECT_EQ(section["profileValues"]["official"]["miseDownloadUrls"],
            ordered_json::array({"https://github.com/jdx/mise/releases/download"}));
  EXPECT_EQ(
      section["profileValues"]["cn"]["miseDownloadUrls"],
      ordered_json::array({"https://ghfast.top/https://github.com/jdx/mise/releases/download"}));
  EXPECT_TRUE(store_->values.empty()) << "reading stores nothing";
}

// Goes from refused saves, which must leave the store empty, to one accepted save whose stored
// text is then compared with the answer.
TEST_F(RuntimeSourceSettingsTest, SavingASectionNeedsEveryFieldAndStoresEveryProfile) {
  // Four of the five fields: a save replaces the whole profile, so a missing field is an error and
  // does not mean "leave unchanged".
  FieldValues four = RuntimeValues("https://mirror.example");
  four.erase("miseGithubProxyUrls");
  Result<RuntimeSourceSettingsSection> partial =
      service_.SetRuntimeSourceSettings(kSourceCtx, "runtime", {"official", four});
  EXPECT_TRUE(Is(partial.error(), access::kErrInvalid)) << SourceErrText(partial);
  EXPECT_EQ(SourceErrText(partial),
            R"(runtime settings are invalid: field "miseGithubProxyUrls" is required)");
  // The four good values were not saved either.
  EXPECT_TRUE(store_->values.empty());

  // Each row breaks one thing and keeps the rest valid, so the expected message can come from that
  // one cause.
  const struct {
    std::string section;
    RuntimeSourceSettingsMutation mutation;
    // Holds the text after the common prefix "runtime settings are invalid: ", which the loop puts
    // in front.
    std::string want;
  } refused[] = {
      {"nope", {"official", RuntimeValues("https://m")}, R"(unknown section "nope")"},
      {"runtime", {"mars", RuntimeValues("https://m")}, R"(unknown profile "mars")"},
      {"runtime", {"official", std::nullopt}, "values are required"},
      {"runtime",
       {"official",
        [] {
          FieldValues v = RuntimeValues("https://m");
          // The value is a harmless empty list, so it is the unknown key that gets refused.
          v["extra"] = json::Value(ordered_json::array());
          return v;
        }()},
       R"(unknown field "extra")"},
      {"runtime",
       {"official",
        [] {
          FieldValues v = RuntimeValues("https://m");
          // A good URL, but as a bare string: a single entry must still come in a list.
          v["miseDownloadUrls"] = json::Value(ordered_json("https://m"));
          return v;
        }()},
       R"(field "miseDownloadUrls": must be a URL list)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.want);
    Result<RuntimeSourceSettingsSection> got =
        service_.SetRuntimeSourceSettings(kSourceCtx, c.section, c.mutation);
    EXPECT_EQ(SourceErrText(got), "runtime settings are invalid: " + c.want);
  }

  FieldValues five = RuntimeValues("  https://mirror.example");
  // Section and profile ids are padded as well; both must still be found, and the stored document
  // uses the plain names.
  Result<RuntimeSourceSettingsSection> saved =
      service_.SetRuntimeSourceSettings(kSourceCtx, " runtime ", {" official ", five});
  PLUVO_ASSERT_OK(saved);
  // The key ends in the section id and "v3", so this line also pins the name under which later
  // runs look for the values.
  const ordered_json stored =
      ordered_json::parse(store_->values.at("runtime.source-settings.runtime.v3"));
  EXPECT_EQ(stored["schemaVersion"], 3);
  EXPECT_EQ(stored["profileValues"]["official"]["miseDownloadUrls"],
            ordered_json::array({"https://mirror.example/miseDownloadUrls"}))
      << "entries are stored trimmed";
  EXPECT_EQ(
      stored["profileValues"]["cn"]["miseDownloadUrls"],
      ordered_json::array({"https://ghfast.top/https://github.com/jdx/mise/releases/download"}))
      << "the other profile is stored explicitly";
  // The save answers from memory, so this checks that the answer does not differ from the stored
  // text.
  EXPECT_EQ(ToJSON(saved->profile_values), stored["profileValues"]);
}

// Calls the normaliser directly, without service, store or catalog, so each rule is tested on a
// hand-made field definition.
TEST(RuntimeSourceSettingValueTest, NormalizesEachFieldType) {
  // The binding kind takes part in the check: the same loopback HTTP address is refused for
  // "engine-base-urls" and accepted for "repository-urls".
  const auto url_field = [](std::string kind, bool required) {
    SourceFieldDefinition f{.id = "f", .type = "url-list", .required = required};
    f.runtime_binding.kind = std::move(kind);
    return f;
  };
  const SourceFieldDefinition engine = url_field("engine-base-urls", true);
  const SourceFieldDefinition repo = url_field("repository-urls", false);
  const SourceFieldDefinition text{.id = "t", .type = "text", .required = true};
  // Each option is a pair such as {"a", "A"}; the cases below submit the first part.
  const SourceFieldDefinition select{
      .id = "s", .type = "select", .options = {{"a", "A"}, {"b", "B"}}};
  const SourceFieldDefinition toggle{.id = "w", .type = "switch"};
  ordered_json nine = ordered_json::array();
  // Nine equal URLs would shrink to one if duplicates went first, so the expected error proves
  // that the limit of 8 applies to the raw list.
  for (int i = 0; i < 9; ++i) nine.push_back("https://dup.example/x");

  const struct {
    const char* name;
    // A reference to one of the definitions above, which live until the end of the test.
    const SourceFieldDefinition& field;
    // A braced list becomes a JSON array, so {1} is a list holding a number while a plain 3 is a
    // bare number. The long URL has 18 + 2040 = 2058 characters, and the long text 4097.
    ordered_json value;
    std::string want;  // the normalised JSON, or the error text
  } cases[] = {
      {"nine entries, duplicates too", engine, nine, "at most 8 URLs are allowed"},
      {"trimmed, duplicates dropped",
       engine,
       {" https://a.example/x ", "https://a.example/x", "https://b.example"},
       R"(["https://a.example/x","https://b.example"])"},
      {"required list empty", engine, ordered_json::array(), "at least one URL is required"},
      {"optional list empty", repo, ordered_json::array(), "[]"},
      {"not a list", engine, "https://a.example", "must be a URL list"},
      {"not text entries", engine, {1}, "must be a URL list"},
      {"blank entry", engine, {"  "}, "URL length is invalid"},
      {"overlong entry",
       engine,
       {"https://a.example/" + std::string(2040, 'x')},
       "URL length is invalid"},
      {"plain HTTP for an engine",
       engine,
       {"http://127.0.0.1:8080/x"},
       R"("http://127.0.0.1:8080/x" is not an allowed URL without embedded credentials)"},
      {"plain HTTP on loopback for a repository",
       repo,
       {"http://127.0.0.1:8080/r.git", "http://localhost/r.git", "http://[::1]:9/r.git"},
       R"(["http://127.0.0.1:8080/r.git","http://localhost/r.git","http://[::1]:9/r.git"])"},
      {"plain HTTP elsewhere for a repository",
       repo,
       {"http://example.com/r.git"},
       R"("http://example.com/r.git" is not an allowed URL without embedded credentials)"},
      {"credentials",
       repo,
       {"https://user:pw@example.com/r.git"},
       R"("https://user:pw@example.com/r.git" is not an allowed URL without embedded credentials)"},
      {"no host",
       repo,
       {"https:///r.git"},
       R"("https:///r.git" is not an allowed URL without embedded credentials)"},
      {"other scheme",
       repo,
       {"ftp://example.com/r"},
       R"("ftp://example.com/r" is not an allowed URL without embedded credentials)"},
      {"text trimmed", text, "  hello ", R"("hello")"},
      {"required text blank", text, "   ", "cannot be empty"},
      {"text too long", text, std::string(4097, 'x'), "is too long"},
      {"text not a string", text, 3, "must be text"},
      {"select option", select, "b", R"("b")"},
      {"select other", select, "c", "is not a supported option"},
      {"select not a string", select, true, "must be a select value"},
      {"switch", toggle, false, "false"},
      {"switch not a boolean", toggle, "true", "must be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> got = NormalizeRuntimeSourceSettingValue(json::Value(c.value), c.field);
    // Compares the dumped JSON on success and the message on failure, so one column serves both;
    // an outcome of the wrong kind fails as a mismatch.
    EXPECT_EQ(got.ok() ? got->get().dump() : got.error().Message(), c.want);
  }
}

// Covers the two settings that are not tied to a section, then how reading treats stored text that
// no longer fits the catalog or the schema.
TEST_F(RuntimeSourceSettingsTest, ActiveProfileAndFallback) {
  Result<RuntimeSourceSettingsDocument> set =
      service_.SetRuntimeSourceActiveProfile(kSourceCtx, {" official "});
  PLUVO_ASSERT_OK(set);
  EXPECT_EQ(set->active_profile, "official");
  EXPECT_EQ(ordered_json::parse(store_->values.at("runtime.source-settings.active-profile.v3")),
            ordered_json::parse(R"({"schemaVersion":3,"activeProfile":"official"})"));
  // An unknown profile is an error when it is set, but is passed over quietly when it is found in
  // the store, as shown further down.
  EXPECT_EQ(SourceErrText(service_.SetRuntimeSourceActiveProfile(kSourceCtx, {"mars"})),
            R"(runtime settings are invalid: unknown profile "mars")");

  Result<RuntimeSourceSettingsDocument> off =
      service_.SetRuntimeSourceOfficialFallback(kSourceCtx, {false});
  PLUVO_ASSERT_OK(off);
  EXPECT_FALSE(off->official_fallback);
  // Compared as raw text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(store_->values.at("runtime.source-settings.official-fallback.v3"),
            R"({"schemaVersion":3,"enabled":false})");

  // Stored values that cannot be used fall back silently and stay as they are.
  const struct {
    // The rows hold an active profile that the catalog lacks, then a fallback and a section
    // document with schema version 2 instead of 3.
    const char* key;
    const char* value;
  } unusable[] = {
      {"runtime.source-settings.active-profile.v3",
       R"({"schemaVersion":3,"activeProfile":"gone"})"},
      {"runtime.source-settings.official-fallback.v3", R"({"schemaVersion":2,"enabled":false})"},
      {"runtime.source-settings.runtime.v3",
       R"({"schemaVersion":2,"profileValues":{"cn":{"miseDownloadUrls":["https://old.example"]}}})"},
  };
  // Written straight into the store, since the setters would refuse the unknown profile and always
  // write the current version. This also replaces the "official" and false saved above.
  for (const auto& u : unusable) store_->values[u.key] = u.value;
  Result<RuntimeSourceSettingsDocument> doc = service_.GetRuntimeSourceSettings(kSourceCtx);
  PLUVO_ASSERT_OK(doc);
  // Stored are "gone" and false, so cn and true can come just from the defaults.
  EXPECT_EQ(doc->active_profile, "cn");
  EXPECT_TRUE(doc->official_fallback);
  EXPECT_EQ(
      ToJSON(doc->sections[0].profile_values["cn"]["miseDownloadUrls"]),
      ordered_json::array({"https://ghfast.top/https://github.com/jdx/mise/releases/download"}));
  // Reading repairs nothing: the unusable text is still there, byte for byte.
  for (const auto& u : unusable) EXPECT_EQ(store_->values.at(u.key), u.value);

  // A usable document keeps its good values and drops only what no longer fits.
  store_->values["runtime.source-settings.runtime.v3"] =
      R"({"schemaVersion":3,"profileValues":{"cn":{"miseDownloadUrls":["https://new.example"],)"
      R"("processComposeDownloadUrls":["http://plain.example"],"gone":["https://x"]},"mars":{}}})";
  doc = service_.GetRuntimeSourceSettings(kSourceCtx);
  PLUVO_ASSERT_OK(doc);
  // The good list survives although its neighbours in the same document do not fit.
  EXPECT_EQ(ToJSON(doc->sections[0].profile_values["cn"]["miseDownloadUrls"]),
            ordered_json::array({"https://new.example"}));
  // Plain HTTP is not allowed for this field, so it alone goes back to its default while
  // miseDownloadUrls keeps the stored list.
  EXPECT_EQ(
      ToJSON(doc->sections[0].profile_values["cn"]["processComposeDownloadUrls"]),
      ordered_json::array(
          {"https://ghfast.top/https://github.com/F1bonacc1/process-compose/releases/download"}));
  // The catalog has no profile "mars", so its entry is not passed on to the client.
  EXPECT_FALSE(doc->sections[0].profile_values.contains("mars"));
}

// Starts from an empty store, so the three documents found afterwards were all written by the
// reset: defaults are stored explicitly, not by removing keys.
TEST_F(RuntimeSourceSettingsTest, ResetWritesEveryDefault) {
  Result<RuntimeSourceSettingsDocument> reset = service_.ResetRuntimeSourceSettings(kSourceCtx);
  PLUVO_ASSERT_OK(reset);
  EXPECT_EQ(reset->active_profile, "cn");
  EXPECT_TRUE(reset->official_fallback);
  EXPECT_EQ(store_->values.at("runtime.source-settings.active-profile.v3"),
            R"({"schemaVersion":3,"activeProfile":"cn"})");
  EXPECT_EQ(store_->values.at("runtime.source-settings.official-fallback.v3"),
            R"({"schemaVersion":3,"enabled":true})");
  const ordered_json section =
      ordered_json::parse(store_->values.at("runtime.source-settings.runtime.v3"));
  // The answer is read back after the writes and must agree with what the section document holds.
  EXPECT_EQ(section["profileValues"], ToJSON(reset->sections[0].profile_values));
  // Both profiles are written, not just the default one.
  EXPECT_EQ(section["profileValues"].size(), 2u);
}

// Goes through three conditions: no store at all, a store whose reads fail, and a closed manager.
// A missing store still allows reading, while a failing one does not.
TEST_F(RuntimeSourceSettingsTest, WithoutStoreReadsDefaultsAndRefusesWrites) {
  Manager bare(nullptr, nullptr);
  PLUVO_ASSERT_OK(bare.SourceSettings().GetRuntimeSourceSettings(kSourceCtx));
  // Reset stands for the writers here; the error must match kErrStoreUnavailable itself, not just
  // its text.
  Result<RuntimeSourceSettingsDocument> reset =
      bare.SourceSettings().ResetRuntimeSourceSettings(kSourceCtx);
  EXPECT_TRUE(Is(reset.error(), access::kErrStoreUnavailable)) << SourceErrText(reset);

  store_->fail_reads = Error("disk gone");
  // The message names the active profile because that is the first setting read for the document.
  EXPECT_EQ(SourceErrText(service_.GetRuntimeSourceSettings(kSourceCtx)),
            "load active Runtime source profile: disk gone");

  // Every operation is a runtime use: none once the manager has closed.
  store_->fail_reads = Error();
  // The read error was cleared before this, so the refusal below can come just from closing the
  // manager.
  PLUVO_ASSERT_OK(manager_.Close(kSourceCtx));
  Result<RuntimeSourceSettingsDocument> closed = service_.GetRuntimeSourceSettings(kSourceCtx);
  EXPECT_TRUE(Is(closed.error(), access::kErrUnavailable)) << SourceErrText(closed);
}

// Runs the inherited fixture over a catalog that merges plug-in directories with the root catalog.
// Its own service_ hides the inherited one, while store_ and manager_ are shared with the base.
class RuntimeSourcePluginSectionTest : public RuntimeSourceSettingsTest {
 protected:
  // Declared before service_, whose callback reads it, so it is built first and destroyed last.
  testsupport::TempDir dir_;
  // The callback merges the directory anew for each operation, so a test can rewrite a file and
  // see the effect in the next call. The manager serves here as the admitting lifecycle.
  Service service_{store_, &manager_, [this]() -> Result<std::shared_ptr<const catalog::Tree>> {
                     return testing::MergedWithRoot(dir_.path());
                   }};
};

// Plug-in sections appear after the root section; after that, one bad definition file must block
// all use of the settings.
TEST_F(RuntimeSourcePluginSectionTest, PluginSectionsJoinAndAreChecked) {
  // zeta is written before alpha on purpose: the expected order alpha, zeta then does not follow
  // from the order of creation.
  WriteSourceFixture(dir_.path() + "/zeta/source-settings.json", CloneSection("zeta", true));
  WriteSourceFixture(dir_.path() + "/alpha/source-settings.json", CloneSection("alpha", true));
  // A directory without source-settings.json adds no section, hence three sections and not four.
  WriteSourceFixture(dir_.path() + "/plain/project.json", "{}");
  Result<RuntimeSourceSettingsDocument> doc = service_.GetRuntimeSourceSettings(kSourceCtx);
  PLUVO_ASSERT_OK(doc);
  ASSERT_EQ(doc->sections.size(), 3u);
  EXPECT_EQ(doc->sections[0].id, "runtime");
  EXPECT_EQ(doc->sections[1].id, "alpha");
  EXPECT_EQ(doc->sections[2].id, "zeta");
  EXPECT_EQ(
      ToJSON(doc->sections[1].profile_values["cn"]["cloneUrls"]),
      ordered_json::array({"https://ghfast.top/https://github.com/comfyanonymous/ComfyUI.git"}));

  // A section named after another directory spoils every operation.
  WriteSourceFixture(dir_.path() + "/zeta/source-settings.json", CloneSection("other", true));
  const std::string want =
      R"(validate Runtime source setting definition "zeta/source-settings.json": service id )"
      R"("other" does not match its catalog directory)";
  EXPECT_EQ(SourceErrText(service_.GetRuntimeSourceSettings(kSourceCtx)), want);
  // A writer fails with the same text because the catalog is loaded before anything is saved,
  // which the empty store below confirms.
  EXPECT_EQ(SourceErrText(service_.SetRuntimeSourceOfficialFallback(kSourceCtx, {false})), want);
  EXPECT_EQ(SourceErrText(service_.ResetRuntimeSourceSettings(kSourceCtx)), want);
  EXPECT_TRUE(store_->values.empty());

  const struct {
    // Each row replaces the zeta file with one broken definition, while alpha stays valid
    // throughout.
    const char* name;
    std::string text;
    // Just a part of the message, searched for inside the full text. In the last row the path
    // toolchains.rust.urls fails at "rust", so "toolchains" itself was found.
    std::string want;
  } broken[] = {
      {"unknown key", R"({"id":"zeta","label":"Z","groups":[],"colour":1})", "decode"},
      {"no groups", R"({"id":"zeta","label":"Z","groups":[]})",
       "service label and at least one group are required"},
      {"bad binding",
       R"({"id":"zeta","label":"Z","groups":[{"id":"g","label":"G","fields":[{"id":"f",)"
       R"("type":"text","label":"F","sourcePath":"a","runtimeBinding":{"kind":"repository-urls"}}]}]})",
       R"(field "f" repository binding requires url-list)"},
      {"missing default",
       R"({"id":"zeta","label":"Z","groups":[{"id":"g","label":"G","fields":[{"id":"f",)"
       R"("type":"url-list","label":"F","sourcePath":"toolchains.rust.urls",)"
       R"("runtimeBinding":{"kind":"repository-urls"}}]}]})",
       R"(resolve default for zeta.f: segment "rust" is missing)"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    WriteSourceFixture(dir_.path() + "/zeta/source-settings.json", b.text);
    // On a success the text would be "(ok)", which contains none of the wanted parts, so a
    // definition that is wrongly accepted fails here too.
    EXPECT_NE(SourceErrText(service_.GetRuntimeSourceSettings(kSourceCtx)).find(b.want),
              std::string::npos)
        << SourceErrText(service_.GetRuntimeSourceSettings(kSourceCtx));
  }
}

// A catalog tree of its own, whose "runtime" section has a readonly text field.
class RuntimeSourceReadonlyTest : public RuntimeSourceSettingsTest {
 protected:
  // Writes both catalog files, with cn_fixed as the default of "fixed" in profile cn; official has
  // "A". The sourcePath "v.fixed" leads through "v" to "fixed" in a profile's values. cn_fixed is
  // put into the JSON as it is, so it must not need escaping.
  void WriteCatalog(const std::string& cn_fixed) {
    WriteSourceFixture(
        dir_.path() + "/download-sources.json",
        R"({"schemaVersion":3,"defaultProfile":"cn","profiles":[)"
        R"({"id":"official","label":"O","values":{"v":{"fixed":"A","urls":["https://o.example"]}}},)"
        R"({"id":"cn","label":"C","values":{"v":{"fixed":")" +
            cn_fixed + R"(","urls":["https://c.example"]}}}]})");
    WriteSourceFixture(dir_.path() + "/runtime-source-settings.json",
                       R"({"id":"runtime","label":"R","groups":[{"id":"g","label":"G","fields":[)"
                       R"({"id":"fixed","type":"readonly","label":"F","sourcePath":"v.fixed",)"
                       R"("runtimeBinding":{"kind":"environment-first","names":["FIXED"]}},)"
                       R"({"id":"urls","type":"url-list","label":"U","sourcePath":"v.urls",)"
                       R"("runtimeBinding":{"kind":"repository-urls"}}]}]})");
  }
  // Reads through the service and returns the value as JSON, so the text B comes back with its
  // quotes. A failed read returns the error text, which then shows in the failed comparison.
  std::string Fixed(const std::string& profile) {
    Result<RuntimeSourceSettingsDocument> doc = service_.GetRuntimeSourceSettings(kSourceCtx);
    if (!doc.ok()) return SourceErrText(doc);
    return doc->sections[0].profile_values[profile]["fixed"].get().dump();
  }
  testsupport::TempDir dir_;
  // Uses the directory alone, not merged with the root catalog, so its "runtime" section is the
  // one defined here.
  Service service_{store_, &manager_, [this]() -> Result<std::shared_ptr<const catalog::Tree>> {
                     return catalog::DirectoryTree(dir_.path());
                   }};
};

// Follows one readonly value through a save, a change of the catalog and a reset.
TEST_F(RuntimeSourceReadonlyTest, ReadonlyFieldsSaveTheirDefaultAndKeepIt) {
  WriteCatalog("B");
  FieldValues values;
  // Sent on purpose: a value for a readonly field is not an error, but it is replaced by the
  // default "B".
  values["fixed"] = json::Value(ordered_json("typed by the user"));
  values["urls"] = json::Value(ordered_json::array({"https://mine.example"}));
  PLUVO_ASSERT_OK(service_.SetRuntimeSourceSettings(kSourceCtx, "runtime", {"cn", values}));
  EXPECT_EQ(Fixed("cn"), R"("B")");

  // A saved profile keeps the stored value over a changed default until a reset.
  WriteCatalog("B2");
  // The service has already loaded the new catalog, yet the stored "B" wins over the default "B2".
  EXPECT_EQ(Fixed("cn"), R"("B")");
  PLUVO_ASSERT_OK(service_.ResetRuntimeSourceSettings(kSourceCtx));
  // Reset takes its values from the catalog alone, so the new default replaces the stored one.
  EXPECT_EQ(Fixed("cn"), R"("B2")");
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::sources
