/*
 * Checks NewCapabilityCatalog: the text of its refusals, the trimming of fields, the rules for
 * labels and the refusal of a repeated id. One valid base capability serves the whole test; each
 * refused row changes a copy of it, so the rows do not affect each other.
 */
#include "packages/agent/capability.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

TEST(AgentCapabilities, NormalizesAndRefuses) {
  // The blanks around the text fields are there to be trimmed; the kind has none, as it is
  // compared exactly.
  Capability base{.id = CapabilityID(" docs "),
                  .kind = "mcp",
                  .name = " Documents ",
                  .description = " d ",
                  .source = " builtin "};
  struct Case {
    std::string name;
    std::function<void(Capability&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kind in capitals", [](Capability& c) { c.kind = "MCP"; },
       "validating capability 0: invalid agent argument: capability docs has kind \"MCP\""},
      {"blank name", [](Capability& c) { c.name = " "; },
       "validating capability 0: invalid agent argument: capability docs name is empty"},
      {"key of 101 bytes", [](Capability& c) { c.labels[std::string(101, 'k')] = "v"; },
       "validating capability 0: invalid agent argument: capability docs has invalid label"},
      {"value of 501 bytes counted before trimming",
       [](Capability& c) { c.labels["k"] = std::string(499, 'v') + "  "; },
       "validating capability 0: invalid agent argument: capability docs has invalid label"},
      {"blank key", [](Capability& c) { c.labels["  "] = "v"; },
       "validating capability 0: invalid agent argument: capability docs has invalid label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capability given = base;
    c.change(given);
    Result<std::vector<Capability>> got = NewCapabilityCatalog({given});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }

  Capability labelled = base;
  // The first label sits on both limits, 100 and 500 bytes, and must pass. The last two share a
  // name once trimmed, and the one given with blanks has to win whatever the map order.
  labelled.labels = {{std::string(100, 'k'), std::string(500, 'v')},
                     {"plain", " kept as given "},
                     {" scope ", " trimmed "},
                     {"scope", "replaced"}};
  Result<std::vector<Capability>> got = NewCapabilityCatalog({labelled});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Capability& c = got->at(0);
  EXPECT_EQ(c.id.String(), "docs");
  EXPECT_EQ(c.name, "Documents");
  EXPECT_EQ(c.source, "builtin");
  EXPECT_EQ(c.labels,
            (std::map<std::string, std::string>{{std::string(100, 'k'), std::string(500, 'v')},
                                                {"plain", " kept as given "},
                                                {"scope", "trimmed"}}));
  // Four labels went in and three came out, so this shows that the merge did not reach the
  // caller's map.
  EXPECT_EQ(labelled.labels.size(), 4u);

  Result<std::vector<Capability>> twice = NewCapabilityCatalog({base, base});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "duplicate agent capability: docs");
  EXPECT_TRUE(Is(twice.error(), ErrDuplicateCapability()));
  // An empty list is valid and gives an empty catalog, not an error.
  EXPECT_THAT(NewCapabilityCatalog({}), testsupport::IsOkAndHolds(std::vector<Capability>{}));
}

}  // namespace
}  // namespace pluvo::agent
