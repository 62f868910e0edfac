/*
 * Exercises the two stages of reading a manifest through JSON text built in memory. The helpers
 * build a valid entry and a valid manifest around it, and each refused case departs from that in
 * one respect, so a failure points at one rule. The first test covers what makes DecodeManifest
 * refuse a body; the second decodes successfully and then expects CheckDeclaration to accept or
 * refuse the entry.
 */
#include "packages/providers/quorvel/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pluvo::providers::quorvel {
namespace {

const std::string kRevision(64, 'a');

// The number goes into the ids and the label, so entries with different numbers can be told apart,
// while the family stays shared. TextEntry(7) gets the route id quorvel.text-7.
nlohmann::ordered_json TextEntry(int i) {
  return {{"id", "model-" + std::to_string(i)},
          {"routeId", "quorvel.text-" + std::to_string(i)},
          {"versionId", "v" + std::to_string(i)},
          {"familyId", "family"},
          {"familyLabel", "Family"},
          {"productVersionId", "p" + std::to_string(i)},
          {"label", "Model " + std::to_string(i)},
          {"kind", "text"},
          {"protocol", "text"},
          {"docUrl", "https://docs.example.test/model"},
          {"preferred", false},
          {"available", true},
          {"text", {{"contextWindow", 128000}, {"supportsTemperature", true}, {"maxTokens", 8192}}},
          {"references", {{"types", nlohmann::ordered_json::array()}, {"maxTotal", 0}}}};
}

// The vector becomes a JSON array even when empty, so ManifestWith({}) sends "models": [] and not
// null.
nlohmann::ordered_json ManifestWith(std::vector<nlohmann::ordered_json> models) {
  return {{"schemaVersion", 4}, {"revision", kRevision}, {"models", models}};
}

TEST(QuorvelManifest, RefusesUnsupportedFormatsWhole) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // Parentheses matter: they make 256 copies, while braces would make a two-element list of the
  // number 256 and the entry. 256 and 257 sit on either side of kMaxManifestModels.
  std::vector<nlohmann::ordered_json> full(256, TextEntry(1));
  std::vector<nlohmann::ordered_json> over(257, TextEntry(1));
  nlohmann::ordered_json v3 = ManifestWith({TextEntry(1)});
  v3["schemaVersion"] = 3;
  nlohmann::ordered_json upper = ManifestWith({});
  upper["revision"] = std::string(64, 'A');
  nlohmann::ordered_json short_revision = ManifestWith({});
  short_revision["revision"] = std::string(63, 'a');
  nlohmann::ordered_json undeclared_reference = ManifestWith({TextEntry(1)});
  // Puts the unknown key two levels below the top, where only a strict check of nested records
  // finds it.
  undeclared_reference["models"][0]["references"]["maxWidth"] = 5;
  nlohmann::ordered_json undeclared_top = ManifestWith({});
  undeclared_top["extra"] = true;
  const std::vector<Case> cases = {
      {"one text model", ManifestWith({TextEntry(1)}).dump(), true},
      {"no models", ManifestWith({}).dump(), true},
      {"256 models", ManifestWith(full).dump(), true},
      {"257 models", ManifestWith(over).dump(), false},
      {"schema version 3", v3.dump(), false},
      {"upper-case revision", upper.dump(), false},
      {"short revision", short_revision.dump(), false},
      {"undeclared key in references", undeclared_reference.dump(), false},
      {"undeclared top-level key", undeclared_top.dump(), false},
      {"a second value", ManifestWith({}).dump() + " {}", false},
      {"not JSON", "<html>", false},
  };
  for (const Case& c : cases) {
    Result<Manifest> got = DecodeManifest(c.body);
    // ASSERT leaves the test at the first mismatch, so error() below is not called on a result
    // that succeeded.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "Quorvel 模型目录版本或格式不受支持") << c.name;
    }
  }
  // The accepted cases above check only ok(); this one shows that values land in the right members
  // and that a block not sent stays unset.
  Result<Manifest> got = DecodeManifest(ManifestWith({TextEntry(7)}).dump());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->models.size(), 1u);
  EXPECT_EQ(got->models[0].route_id, "quorvel.text-7");
  ASSERT_TRUE(got->models[0].text.has_value());
  EXPECT_EQ(got->models[0].text->max_tokens, 8192);
  EXPECT_FALSE(got->models[0].image.has_value());
}

TEST(QuorvelManifest, ChecksEachEntrysDeclaration) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    bool ok;
  };
  // The pairs 160 and 161, and 80 and 81, pin both limits as inclusive. "quorvelx.t" has an x
  // where the eighth character must be the dot.
  const std::vector<Case> cases = {
      {"as given", "label", "Model 1", true},
      {"route id without the provider", "routeId", "text-1", false},
      {"route id with the provider only as a prefix of a word", "routeId", "quorvelx.t", false},
      {"id of 160 characters", "id", std::string(160, 'm'), true},
      {"id of 161 characters", "id", std::string(161, 'm'), false},
      {"id starting with a dot", "versionId", ".v1", false},
      {"id with a slash", "familyId", "a/b", false},
      {"label of spaces", "label", "   ", false},
      {"family label of 80 bytes", "familyLabel", std::string(80, 'f'), true},
      {"family label of 81 bytes", "familyLabel", std::string(81, 'f'), false},
      {"no documentation link", "docUrl", "", true},
      {"plain HTTP documentation link", "docUrl", "http://docs.example.test", false},
      {"documentation link with user information", "docUrl", "https://u@docs.example.test", false},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json entry = TextEntry(1);
    entry[c.key] = c.value;
    Result<Manifest> manifest = DecodeManifest(ManifestWith({entry}).dump());
    // Decoding must succeed even for the bad values, which shows that the refusal comes from
    // CheckDeclaration.
    ASSERT_TRUE(manifest.ok()) << c.name;
    Error err = CheckDeclaration(manifest->models[0]);
    // An Error is true when it holds a failure, so !err is the accepted case.
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), "Quorvel 模型声明无效或超出当前客户端协议能力") << c.name;
    }
  }
}

}  // namespace
}  // namespace pluvo::providers::quorvel
