/*
 * Turns a command's argument list into typed flag values plus the arguments left over. The caller
 * first defines flags through String and Bool and keeps the returned pointers, then calls Parse,
 * and reads the pointers once it succeeds. Parse calls ParseOne until it returns false, which
 * means either that the flags ended or that an error was set. The flag map owns the storage behind
 * the pointers, and PrintUsage walks the same map, so the usage list follows the definitions.
 */
#include "services/server/cmd/pluvo-server/flag_set.h"

#include <ostream>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::cmd {

const Error kErrHelp = Sentinel("flag: help requested");

namespace {

// The strict boolean words a flag value may use.
bool ParseBoolWord(std::string_view text, bool* out) {
  // Matching is exact: "yes", "tRuE" and the empty string are refused, and *out then keeps its
  // earlier value.
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The pointer leads into a Flag on the heap, so defining more flags does not move it. Define a
// name once per set: a second definition replaces the Flag and leaves the first pointer dangling.
std::string* FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  // Copied before the move below empties default_value; the usage list shows this text even after
  // parsing changes the value.
  flag->default_text = default_value;
  flag->text_value = std::move(default_value);
  std::string* value = &flag->text_value;
  flags_[name] = std::move(flag);
  return value;
}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  flag->is_bool = true;
  flag->bool_value = default_value;
  flag->default_text = default_value ? "true" : "false";
  bool* value = &flag->bool_value;
  flags_[name] = std::move(flag);
  return value;
}

void FlagSet::PrintUsage(std::ostream& output) const {
  if (name_.empty()) {
    output << "Usage:\n";
  } else {
    output << "Usage of " << name_ << ":\n";
  }
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // Added before the length test, so a one-letter text flag, at 11 characters, still puts its
    // usage on the next line.
    if (!flag->is_bool) line += " string";
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += strings::ReplaceAll(flag->usage, "\n", "\n    \t");
    // A default of false or "" is left out of the list; "anon" is shown as (default "anon").
    bool zero_default = flag->is_bool ? flag->default_text == "false" : flag->default_text.empty();
    if (!zero_default) {
      line += flag->is_bool ? Sprintf(" (default %s)", flag->default_text)
                            : Sprintf(" (default %q)", flag->default_text);
    }
    output << line << "\n";
  }
}

Error FlagSet::Fail(std::string message, std::ostream& output) const {
  output << message << "\n";
  PrintUsage(output);
  return Error(std::move(message), ErrorKind::kInvalidInput);
}

bool FlagSet::ParseOne(std::vector<std::string>& remaining, size_t& index, Error* err,
                       std::ostream& output) {
  if (index >= remaining.size()) return false;
  const std::string& arg = remaining[index];
  // "-" and "" are ordinary arguments: index stays put, so they head the leftovers.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is dropped
      ++index;
      return false;
    }
  }
  std::string name = arg.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail(Sprintf("bad flag syntax: %s", arg), output);
    return false;
  }
  // Moved on before the value is looked at, so remaining[index] is now the candidate for a
  // separate value.
  ++index;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "config=a=b" gives config and "a=b". has_value tells "--config=",
  // an empty value, from "-config", which takes the next argument.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only after the lookup failed, so a set that defines its own h or help gets that flag
    // instead.
    if (name == "help" || name == "h") {
      PrintUsage(output);
      *err = kErrHelp;
      return false;
    }
    *err = Fail(Sprintf("flag provided but not defined: -%s", name), output);
    return false;
  }
  Flag& flag = *it->second;
  if (flag.is_bool) {
    if (!has_value) {
      flag.bool_value = true;
    } else if (!ParseBoolWord(value, &flag.bool_value)) {
      *err = Fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name), output);
      return false;
    }
    return true;
  }
  if (!has_value) {
    if (index >= remaining.size()) {
      *err = Fail(Sprintf("flag needs an argument: -%s", name), output);
      return false;
    }
    value = remaining[index++];
  }
  flag.text_value = std::move(value);
  return true;
}

// Values set before a failure stay set, while args_ changes only on success. A repeated flag
// overwrites the earlier value.
Error FlagSet::Parse(const std::vector<std::string>& args, std::ostream& output) {
  std::vector<std::string> remaining = args;
  size_t index = 0;
  Error err;
  while (ParseOne(remaining, index, &err, output)) {
  }
  if (err) return err;
  args_.assign(remaining.begin() + static_cast<std::ptrdiff_t>(index), remaining.end());
  return {};
}

}  // namespace pluvo::cmd
