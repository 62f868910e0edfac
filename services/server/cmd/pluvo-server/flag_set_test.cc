/*
 * Checks the flag parser through its public calls: accepted spellings and stopping points, the
 * exact text of failures, and the layout of the usage list. The first two tests go through
 * ParseArgs, which builds a fresh two-flag set for each case, so no value carries over between
 * cases. The third prints a set of its own without parsing.
 */
#include "services/server/cmd/pluvo-server/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::cmd {
namespace {

// Holds copies of everything a parse produced, because the flag pointers die with the FlagSet
// inside ParseArgs.
struct Parsed {
  Error err;
  std::string config;
  bool verbose = false;
  std::vector<std::string> args;
  std::string output;
};

// The values are read even when Parse failed; they then hold the defaults or whatever was set
// before the failure.
Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet flags("tool run");
  std::string* config = flags.String("config", "", "Path to YAML server config");
  bool* verbose = flags.Bool("verbose", false, "Say more");
  std::ostringstream output;
  Parsed parsed;
  parsed.err = flags.Parse(args, output);
  parsed.config = *config;
  parsed.verbose = *verbose;
  parsed.args = flags.Args();
  parsed.output = output.str();
  return parsed;
}

// Each case must succeed and write nothing to the output.
TEST(FlagSetTest, FlagFormsAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool verbose;
    std::vector<std::string> rest;
  };
  // In "--verbose=true", "-verbose=0" the later one wins. After "extra" even "-config" is a
  // leftover, and only the first "--" is dropped, so "--", "--", "a" leaves "--" and "a".
  const Case cases[] = {
      {{"-config", "a.yaml"}, "a.yaml", false, {}},
      {{"--config", "a.yaml"}, "a.yaml", false, {}},
      {{"-config=a.yaml"}, "a.yaml", false, {}},
      {{"--config=a=b"}, "a=b", false, {}},
      {{"--config="}, "", false, {}},
      {{"-config", "-verbose"}, "-verbose", false, {}},  // a text flag takes the next argument
      {{"-verbose"}, "", true, {}},
      {{"--verbose=true", "-verbose=0"}, "", false, {}},
      {{"-verbose=T"}, "", true, {}},
      {{"-verbose", "extra", "-config", "x"}, "", true, {"extra", "-config", "x"}},
      {{"--", "-verbose"}, "", false, {"-verbose"}},
      {{"-verbose", "--", "--", "a"}, "", true, {"--", "a"}},
      {{"-", "-verbose"}, "", false, {"-", "-verbose"}},
      {{"", "-verbose"}, "", false, {"", "-verbose"}},
      {{}, "", false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    PLUVO_ASSERT_OK(p.err);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.args, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

// The output must be the complaint, a newline and the whole usage list, while the error message
// carries the complaint alone. Complaints name a flag with one hyphen even when it was typed with
// two: "--no-such=1" is reported as -no-such.
TEST(FlagSetTest, FailuresPrintTheComplaintAndTheFlagList) {
  const std::string kUsage =
      "Usage of tool run:\n"
      "  -config string\n"
      "    \tPath to YAML server config\n"
      "  -verbose\n"
      "    \tSay more\n";
  // "-verbose=" fails because an empty word is no boolean, whereas "--config=" is a valid empty
  // text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Parsed p = ParseArgs(args);
    ASSERT_FALSE(p.err.ok()) << want;
    EXPECT_EQ(p.err.Message(), want);
    EXPECT_EQ(p.output, want + "\n" + kUsage);
  }
  // Help prints the list with no complaint before it, and is recognised by comparing with kErrHelp
  // rather than by its text.
  for (const char* help : {"-h", "--help", "-help"}) {
    Parsed p = ParseArgs({help});
    EXPECT_TRUE(Is(p.err, kErrHelp)) << help;
    EXPECT_EQ(p.err.Message(), "flag: help requested");
    EXPECT_EQ(p.output, kUsage);
  }
}

// The flags are defined as z, name, on and must be listed as name, on, z. The empty set name gives
// a bare "Usage:" heading, and the second line of a usage text is indented like the first.
TEST(FlagSetTest, UsageListsFlagsSortedWithTypesAndDefaults) {
  FlagSet flags("");
  (void)flags.Bool("z", false, "one letter");
  (void)flags.String("name", "anon", "who\nand why");
  (void)flags.Bool("on", true, "default on");
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -name string\n"
            "    \twho\n"
            "    \tand why (default \"anon\")\n"
            "  -on\n"
            "    \tdefault on (default true)\n"
            "  -z\tone letter\n");
}

}  // namespace
}  // namespace pluvo::cmd
