// FlagSet: the command-line flags of one command. A flag is written with one or two
// hyphens, its value after "=" or as the next argument; a boolean flag takes no value
// (or "=true"/"=false"). Parsing stops at the first argument that is not a flag, or after
// a lone "--". On an unknown flag, a missing or bad value, or -h/-help the set writes its
// complaint and its flag list to its output and Parse fails.
//
//   cmd::FlagSet flags("pluvo-server serve");
//   std::string* config = flags.String("config", "", "Path to YAML server config");
//   PLUVO_TRY(flags.Parse(args, std::cerr));
//   if (!flags.Args().empty()) { ... leftovers ... }
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/error.h"

namespace pluvo::cmd {

// The failure of Parse when -h or -help was asked for and the set defines neither.
extern const Error kErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the returned value lives as long as the set.
  std::string* String(const std::string& name, std::string default_value, std::string usage);
  bool* Bool(const std::string& name, bool default_value, std::string usage);

  // Parses arguments (without the command words). Complaints and usage go to output.
  Error Parse(const std::vector<std::string>& args, std::ostream& output);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& name() const { return name_; }

  // "Usage of <name>:" and the flag list, as written on a failure.
  void PrintUsage(std::ostream& output) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string text_value;
    bool bool_value = false;
  };

  // One flag from the front of remaining; false when flags end here.
  bool ParseOne(std::vector<std::string>& remaining, size_t& index, Error* err,
                std::ostream& output);
  Error Fail(std::string message, std::ostream& output) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted by name for the usage list
  std::vector<std::string> args_;
};

}  // namespace pluvo::cmd
