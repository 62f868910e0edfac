/*
 * Compiles a JSON Schema document once and then checks JSON values against it. Compile parses the
 * document into an Impl, has Compiler walk it to refuse malformed keywords, store its regular
 * expressions and note its references, and then looks for reference loops. Accepts parses a value
 * and has Validator walk schema and value together, reading the same Impl without changing it.
 * Validator does not check the types of keywords again, so it relies on Compiler having run first.
 * Both find reference targets through Resolve.
 */
#include "packages/agent/json_schema.h"

#include <re2/re2.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/utf8.h"

namespace pluvo::agent::internal {

using Json = nlohmann::json;

// What a compiled schema keeps. Resolve hands out pointers into root, so root must not be changed
// while such a pointer is in use.
struct JSONSchema::Impl {
  Json root;
  // Compiled patterns by their text; filled at compile time, read-only afterwards.
  std::map<std::string, std::unique_ptr<RE2>> patterns;
};

namespace {

// References may recurse through the instance; a schema cannot need more than this.
constexpr int kMaxDepth = 256;

const std::set<std::string>& TypeNames() {
  static const std::set<std::string> kNames = {"null",   "boolean", "object", "array",
                                               "number", "integer", "string"};
  return kNames;
}

// Decodes one JSON Pointer token: ~1 is "/", ~0 is "~", and percent escapes as in a URI
// fragment.
Result<std::string> DecodePointerToken(std::string_view token) {
  // Two passes, in this order: percent escapes first, since they belong to the URI around the
  // pointer, then the tilde escapes. So "%7E1" becomes "~1" and then "/".
  std::string unescaped;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both digits must be present: for "%4" at i = 0 the size is 2, so 0 + 2 >= 2 refuses it
      // before hex reads past the end.
      if (i + 2 >= token.size() || hex(token[i + 1]) < 0 || hex(token[i + 2]) < 0) {
        return Error(Sprintf("invalid escape in reference %q", std::string(token)));
      }
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      unescaped += static_cast<char>(hex(token[i + 1]) * 16 + hex(token[i + 2]));
      i += 2;
    } else {
      unescaped += token[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    // One scan from left to right, and its output is not looked at again: "~01" gives "~1".
    // Replacing ~0 throughout and then ~1 would wrongly give "/".
    if (unescaped[i] == '~' && i + 1 < unescaped.size() &&
        (unescaped[i + 1] == '0' || unescaped[i + 1] == '1')) {
      out += unescaped[i + 1] == '0' ? '~' : '/';
      ++i;
    } else if (unescaped[i] == '~') {
      return Error(Sprintf("invalid escape in reference %q", std::string(token)));
    } else {
      out += unescaped[i];
    }
  }
  return out;
}

// The schema a reference inside the document points at.
Result<const Json*> Resolve(const Json& root, std::string_view ref) {
  if (ref.empty() || ref[0] != '#') {
    return Error(Sprintf("reference %q is not inside the schema", std::string(ref)));
  }
  // A bare "#" leaves nothing here and means the whole document, so the walk is skipped.
  std::string_view pointer = ref.substr(1);
  const Json* node = &root;
  if (!pointer.empty()) {
    if (pointer[0] != '/') {
      return Error(Sprintf("reference %q is not a JSON pointer", std::string(ref)));
    }
    pointer.remove_prefix(1);
    for (;;) {
      // Splits before decoding, so an escaped slash stays inside its token: "#/$defs/a~1b" looks
      // up "$defs" and then "a/b". With no slash left, substr takes the remainder; an empty one
      // looks for a member with an empty name.
      size_t slash = pointer.find('/');
      PLUVO_ASSIGN_OR_RETURN(std::string token, DecodePointerToken(pointer.substr(0, slash)));
      if (node->is_object()) {
        auto it = node->find(token);
        if (it == node->end()) {
          return Error(Sprintf("reference %q points at nothing", std::string(ref)));
        }
        node = &*it;
      } else if (node->is_array()) {
        char* end = nullptr;
        unsigned long index = std::strtoul(token.c_str(), &end, 10);
        // The number must reach the token's end and have no leading zero: in an array of two, "0"
        // and "1" are found, while "01", "1x" and "2" point at nothing.
        if (token.empty() || *end != '\0' || (token.size() > 1 && token[0] == '0') ||
            index >= node->size()) {
          return Error(Sprintf("reference %q points at nothing", std::string(ref)));
        }
        node = &(*node)[index];
      } else {
        return Error(Sprintf("reference %q points at nothing", std::string(ref)));
      }
      if (slash == std::string_view::npos) break;
      pointer.remove_prefix(slash + 1);
    }
  }
  // Check calls find on its target unless it is a boolean, so a reference to, say, the string
  // under "type" is refused here.
  if (!node->is_object() && !node->is_boolean()) {
    return Error(Sprintf("reference %q does not point at a schema", std::string(ref)));
  }
  return node;
}

bool NonNegativeInteger(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned values, and a large one read
  // as int64_t could turn negative.
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float without a fraction counts, so a limit of 3.0 is accepted and 3.5 is not. Count later
    // reads the limit as a double and gets 3.
    return d >= 0 && std::floor(d) == d;
  }
  return false;
}

// Fills the Impl it refers to, which must outlive it and have its root parsed before Schema runs.
// Schema comes before RefCycles, which works on the references Schema collected.
class Compiler {
 public:
  explicit Compiler(JSONSchema::Impl& impl) : impl_(impl) {}

  // Checks s and the schemas nested in it, stopping at the first fault. at is the path to s, empty
  // for the root, and grows by a key at each step, so a bad type at the top is reported at
  // "/type". Keywords not listed here, such as "description", are passed over, and "const" may
  // hold any value.
  Error Schema(const Json& s, const std::string& at) {
    if (s.is_boolean()) return Error();
    if (!s.is_object()) return Fault(at, "a schema must be an object or a boolean");
    for (const auto& [key, v] : s.items()) {
      const std::string here = at + "/" + key;
      if (key == "$ref") {
        if (!v.is_string()) return Fault(here, "must be a string");
        PLUVO_TRY(Reference(v.get<std::string>()));
      } else if (key == "type") {
        PLUVO_TRY(Type(v, here));
      } else if (key == "enum") {
        if (!v.is_array()) return Fault(here, "must be an array");
      } else if (key == "properties" || key == "patternProperties" || key == "$defs" ||
                 key == "definitions" || key == "dependentSchemas") {
        if (!v.is_object()) return Fault(here, "must be an object");
        for (const auto& [name, sub] : v.items()) {
          // Here the member names are themselves regular expressions, and Object needs them
          // compiled.
          if (key == "patternProperties") PLUVO_TRY(Pattern(name, here));
          PLUVO_TRY(Schema(sub, here + "/" + name));
        }
      } else if (key == "items") {
        // An array gives one schema per position; a single schema applies to the items in general.
        // Array makes the same distinction.
        if (v.is_array()) {
          for (size_t i = 0; i < v.size(); ++i) PLUVO_TRY(Schema(v[i], Sprintf("%s/%d", here, i)));
        } else {
          PLUVO_TRY(Schema(v, here));
        }
      } else if (key == "prefixItems" || key == "allOf" || key == "anyOf" || key == "oneOf") {
        // An empty prefixItems is let through, as it constrains no position.
        if (!v.is_array() || (key != "prefixItems" && v.empty())) {
          return Fault(here, "must be a non-empty array of schemas");
        }
        for (size_t i = 0; i < v.size(); ++i) PLUVO_TRY(Schema(v[i], Sprintf("%s/%d", here, i)));
      } else if (key == "additionalProperties" || key == "additionalItems" || key == "not" ||
                 key == "if" || key == "then" || key == "else" || key == "contains" ||
                 key == "propertyNames") {
        PLUVO_TRY(Schema(v, here));
      } else if (key == "required") {
        if (!v.is_array()) return Fault(here, "must be an array of strings");
        for (const Json& name : v) {
          if (!name.is_string()) return Fault(here, "must be an array of strings");
        }
      } else if (key == "dependentRequired") {
        if (!v.is_object()) return Fault(here, "must be an object");
        for (const auto& [name, list] : v.items()) {
          if (!list.is_array()) return Fault(here + "/" + name, "must be an array of strings");
          for (const Json& n : list) {
            if (!n.is_string()) return Fault(here + "/" + name, "must be an array of strings");
          }
        }
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                 key == "maxItems" || key == "minProperties" || key == "maxProperties") {
        if (!NonNegativeInteger(v)) return Fault(here, "must be a non-negative integer");
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                 key == "exclusiveMaximum") {
        if (!v.is_number()) return Fault(here, "must be a number");
      } else if (key == "multipleOf") {
        // Number divides by this value, so zero has to be stopped here.
        if (!v.is_number() || v.get<double>() <= 0) return Fault(here, "must be above 0");
      } else if (key == "pattern") {
        if (!v.is_string()) return Fault(here, "must be a string");
        PLUVO_TRY(Pattern(v.get<std::string>(), here));
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return Fault(here, "must be a boolean");
      }
    }
    return Error();
  }

  // Refuses a chain of references that only leads back to itself: it would never reach a
  // keyword that looks at the instance.
  Error RefCycles() {
    // Follows the chain from each collected reference, with a new seen set each time. For a =
    // {"$ref": "#/$defs/a"}, the first step lands on a, whose sole key names the same reference;
    // inserting it again fails, and the loop is reported.
    for (const std::string& ref : refs_) {
      std::set<std::string> seen;
      std::string at = ref;
      for (;;) {
        if (!seen.insert(at).second) {
          return Error(Sprintf("reference %q never reaches a schema", ref));
        }
        Result<const Json*> target = Resolve(impl_.root, at);
        if (!target.ok()) return target.error();
        const Json& node = **target;
        // A boolean, or an object with another key or no $ref, ends the chain. Recursion through
        // such a node, as in a tree schema whose children refer to the root, is allowed and
        // bounded by depth in Check.
        if (!node.is_object() || node.size() != 1 || !node.contains("$ref")) break;
        at = node["$ref"].get<std::string>();
      }
    }
    return Error();
  }

 private:
  // The root's empty path is shown as "/", so a message does not begin with a blank.
  Error Fault(const std::string& at, std::string_view what) {
    return Error(Sprintf("%s %s", at.empty() ? "/" : at, what));
  }

  Error Type(const Json& v, const std::string& at) {
    auto known = [](const Json& name) {
      return name.is_string() && TypeNames().count(name.get<std::string>()) > 0;
    };
    if (v.is_array()) {
      for (const Json& name : v) {
        if (!known(name)) return Fault(at, "names an unknown type");
      }
      return Error();
    }
    return known(v) ? Error() : Fault(at, "names an unknown type");
  }

  Error Pattern(const std::string& pattern, const std::string& at) {
    // Keyed by the pattern's text, so a pattern used in several places is compiled once.
    if (impl_.patterns.count(pattern)) return Error();
    // Quiet keeps RE2 from logging a bad pattern, which is reported as an error instead. RE2 has
    // no lookaround or backreferences, so patterns that use them are refused here.
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) return Fault(at, Sprintf("holds an invalid pattern %q", pattern));
    impl_.patterns.emplace(pattern, std::move(re));
    return Error();
  }

  Error Reference(const std::string& ref) {
    // Looks in the whole parsed document, so a reference may point forward to a definition the
    // walk has not reached. One that does not resolve never enters refs_.
    PLUVO_TRY(Resolve(impl_.root, ref).error());
    refs_.insert(ref);
    return Error();
  }

  JSONSchema::Impl& impl_;
  std::set<std::string> refs_;
};

class Validator {
 public:
  explicit Validator(const JSONSchema::Impl& impl) : impl_(impl) {}

  // Whether v satisfies s. The keywords present must all hold, and the first failure ends the
  // check; an empty schema accepts any value within the depth limit.
  bool Check(const Json& s, const Json& v, int depth) {
    // Depth 256 is still checked and 257 is not. This ends the recursion of a schema such as
    // {"$ref": "#", "type": "object"}, which RefCycles lets through because of its second key.
    if (depth > kMaxDepth) return false;
    if (s.is_boolean()) return s.get<bool>();
    // A reference does not replace its neighbours: the target must accept v, and then the other
    // keywords of s are applied as well.
    if (auto it = s.find("$ref"); it != s.end()) {
      Result<const Json*> target = Resolve(impl_.root, it->get<std::string>());
      if (!target.ok() || !Check(**target, v, depth + 1)) return false;
    }
    if (auto it = s.find("type"); it != s.end() && !TypeMatches(*it, v)) return false;
    if (auto it = s.find("enum"); it != s.end()) {
      bool any = false;
      // Compares whole values, nested members included. Numbers compare by value, so an option of
      // 1 also matches 1.0.
      for (const Json& option : *it) any = any || option == v;
      if (!any) return false;
    }
    if (auto it = s.find("const"); it != s.end() && *it != v) return false;
    // Each group of keywords applies to its own kind of value: {"minLength": 3} says nothing about
    // the number 7, which passes. Refusing other kinds is the job of "type".
    if (v.is_string() && !String(s, v.get_ref<const std::string&>())) return false;
    if (v.is_number() && !Number(s, v)) return false;
    if (v.is_object() && !Object(s, v, depth)) return false;
    if (v.is_array() && !Array(s, v, depth)) return false;
    return Combinators(s, v, depth);
  }

 private:
  static bool TypeMatches(const Json& type, const Json& v) {
    auto one = [&v](const std::string& name) {
      if (name == "null") return v.is_null();
      if (name == "boolean") return v.is_boolean();
      if (name == "object") return v.is_object();
      if (name == "array") return v.is_array();
      if (name == "string") return v.is_string();
      if (name == "number") return v.is_number();
      if (name == "integer") {
        // True for signed and unsigned values. A float qualifies if it has no fraction: 7.0
        // passes, while 1.5 fails because its floor is 1.
        if (v.is_number_integer()) return true;
        if (!v.is_number_float()) return false;
        double d = v.get<double>();
        return std::isfinite(d) && std::floor(d) == d;
      }
      return false;
    };
    // A list of names is satisfied by any one of them.
    if (type.is_string()) return one(type.get<std::string>());
    for (const Json& name : type) {
      if (one(name.get<std::string>())) return true;
    }
    return false;
  }

  // Reads a size limit that Compiler has checked, or the fallback if the key is absent. Callers
  // pass 0 for a minimum and UINT64_MAX for a maximum, neither of which can refuse a size.
  static uint64_t Count(const Json& s, const char* key, uint64_t fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : static_cast<uint64_t>(it->get<double>());
  }

  bool String(const Json& s, const std::string& text) {
    // Lengths are counted in code points, not bytes, so a two-byte letter such as "é" counts as
    // one.
    const uint64_t runes = utf8::CountRunes(text);
    if (runes < Count(s, "minLength", 0) || runes > Count(s, "maxLength", UINT64_MAX)) {
      return false;
    }
    if (auto it = s.find("pattern"); it != s.end()) {
      const RE2& re = *impl_.patterns.at(it->get<std::string>());
      // The match may lie anywhere in the text: "a" accepts "cat". A pattern that must cover the
      // whole string needs its own ^ and $.
      if (!RE2::PartialMatch(text, re)) return false;
    }
    return true;
  }

  static bool Number(const Json& s, const Json& v) {
    const double d = v.get<double>();
    if (auto it = s.find("minimum"); it != s.end() && d < it->get<double>()) return false;
    if (auto it = s.find("maximum"); it != s.end() && d > it->get<double>()) return false;
    if (auto it = s.find("exclusiveMinimum"); it != s.end() && d <= it->get<double>()) {
      return false;
    }
    if (auto it = s.find("exclusiveMaximum"); it != s.end() && d >= it->get<double>()) {
      return false;
    }
    if (auto it = s.find("multipleOf"); it != s.end()) {
      const double q = d / it->get<double>();
      // Allows for rounding in the division, in proportion to the quotient. With 0.3 and a step of
      // 0.1, q is about 2.9999999999999996, within 3e-9 of 3, and passes; 0.25 gives 2.5, which is
      // 0.5 away from a whole number, and fails.
      if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9 * std::max(1.0, std::fabs(q))) {
        return false;
      }
    }
    return true;
  }

  bool Object(const Json& s, const Json& v, int depth) {
    if (v.size() < Count(s, "minProperties", 0) ||
        v.size() > Count(s, "maxProperties", UINT64_MAX)) {
      return false;
    }
    if (auto it = s.find("required"); it != s.end()) {
      for (const Json& name : *it) {
        if (!v.contains(name.get<std::string>())) return false;
      }
    }
    if (auto it = s.find("dependentRequired"); it != s.end()) {
      for (const auto& [name, list] : it->items()) {
        // The list matters only if the member that triggers it is present.
        if (!v.contains(name)) continue;
        for (const Json& needed : list) {
          if (!v.contains(needed.get<std::string>())) return false;
        }
      }
    }
    if (auto it = s.find("dependentSchemas"); it != s.end()) {
      for (const auto& [name, sub] : it->items()) {
        // The dependent schema is applied to the whole object, not to the member that triggers it.
        if (v.contains(name) && !Check(sub, v, depth + 1)) return false;
      }
    }
    // The lookups are guarded because operator[] on a const Json is undefined for a missing key.
    const Json* properties = s.contains("properties") ? &s["properties"] : nullptr;
    const Json* patterns = s.contains("patternProperties") ? &s["patternProperties"] : nullptr;
    const Json* additional =
        s.contains("additionalProperties") ? &s["additionalProperties"] : nullptr;
    const Json* names = s.contains("propertyNames") ? &s["propertyNames"] : nullptr;
    for (const auto& [key, member] : v.items()) {
      // The name is wrapped as a JSON string so that string keywords such as pattern can test it.
      if (names && !Check(*names, Json(key), depth + 1)) return false;
      bool matched = false;
      if (properties) {
        if (auto p = properties->find(key); p != properties->end()) {
          matched = true;
          if (!Check(*p, member, depth + 1)) return false;
        }
      }
      if (patterns) {
        for (const auto& [pattern, sub] : patterns->items()) {
          // No early exit on a match: each pattern that fits the key applies, in addition to an
          // entry under "properties".
          if (!RE2::PartialMatch(key, *impl_.patterns.at(pattern))) continue;
          matched = true;
          if (!Check(sub, member, depth + 1)) return false;
        }
      }
      // Reached by keys that neither "properties" nor a pattern claimed. With properties {"a":
      // true} and additional false, the object {"a": 1, "b": 2} fails at b. Without the keyword
      // such keys are accepted.
      if (!matched && additional && !Check(*additional, member, depth + 1)) return false;
    }
    return true;
  }

  bool Array(const Json& s, const Json& v, int depth) {
    if (v.size() < Count(s, "minItems", 0) || v.size() > Count(s, "maxItems", UINT64_MAX)) {
      return false;
    }
    if (auto it = s.find("uniqueItems"); it != s.end() && it->get<bool>()) {
      // Compares each pair once, so the cost grows with the square of the array's length.
      for (size_t i = 0; i < v.size(); ++i) {
        for (size_t j = i + 1; j < v.size(); ++j) {
          if (v[i] == v[j]) return false;
        }
      }
    }
    // Positional schemas: "prefixItems", or "items" written as an array; the rest of the
    // items then answer to "items" or "additionalItems".
    size_t positional = 0;
    const Json* rest = nullptr;
    if (auto it = s.find("prefixItems"); it != s.end()) {
      for (; positional < it->size() && positional < v.size(); ++positional) {
        if (!Check((*it)[positional], v[positional], depth + 1)) return false;
      }
      // Set to the number of schemas, not of items checked. With two schemas and three items, rest
      // starts at index 2; with one item, the later loop does not run, and the missing position is
      // no fault, as only minItems demands items.
      positional = it->size();
      if (s.contains("items")) rest = &s["items"];
    } else if (auto items = s.find("items"); items != s.end() && items->is_array()) {
      for (; positional < items->size() && positional < v.size(); ++positional) {
        if (!Check((*items)[positional], v[positional], depth + 1)) return false;
      }
      positional = items->size();
      if (s.contains("additionalItems")) rest = &s["additionalItems"];
    } else if (items != s.end()) {
      // items was declared in the previous condition and is still in scope. A single schema leaves
      // positional at 0, so it covers the whole array.
      rest = &*items;
    }
    if (rest) {
      for (size_t i = positional; i < v.size(); ++i) {
        if (!Check(*rest, v[i], depth + 1)) return false;
      }
    }
    if (auto it = s.find("contains"); it != s.end()) {
      // Stays false for an empty array, which therefore fails "contains".
      bool any = false;
      for (const Json& item : v) any = any || Check(*it, item, depth + 1);
      if (!any) return false;
    }
    return true;
  }

  bool Combinators(const Json& s, const Json& v, int depth) {
    if (auto it = s.find("allOf"); it != s.end()) {
      for (const Json& sub : *it) {
        if (!Check(sub, v, depth + 1)) return false;
      }
    }
    if (auto it = s.find("anyOf"); it != s.end()) {
      bool any = false;
      for (const Json& sub : *it) any = any || Check(sub, v, depth + 1);
      if (!any) return false;
    }
    if (auto it = s.find("oneOf"); it != s.end()) {
      int matches = 0;
      // Unlike anyOf, this cannot stop at the first match, since a second one makes the value
      // fail: both 0 and 2 matches are refused.
      for (const Json& sub : *it) matches += Check(sub, v, depth + 1) ? 1 : 0;
      if (matches != 1) return false;
    }
    if (auto it = s.find("not"); it != s.end() && Check(*it, v, depth + 1)) return false;
    if (auto it = s.find("if"); it != s.end()) {
      // The condition only selects a branch and never fails the value itself. A missing branch
      // passes, and "then" or "else" without "if" is ignored.
      const char* branch = Check(*it, v, depth + 1) ? "then" : "else";
      if (auto b = s.find(branch); b != s.end() && !Check(*b, v, depth + 1)) return false;
    }
    return true;
  }

  const JSONSchema::Impl& impl_;
};

}  // namespace

Result<JSONSchema> JSONSchema::Compile(std::string_view document) {
  auto impl = std::make_shared<Impl>();
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing. root
  // is filled before Compiler starts, as references are resolved against it.
  impl->root = Json::parse(document, nullptr, false);
  if (impl->root.is_discarded()) return Error("the schema is not JSON");
  Compiler compiler(*impl);
  PLUVO_TRY(compiler.Schema(impl->root, ""));
  PLUVO_TRY(compiler.RefCycles());
  JSONSchema schema;
  // Handed over only after both passes succeed, so a refused document yields an error and no
  // half-checked schema.
  schema.impl_ = std::move(impl);
  return schema;
}

bool JSONSchema::Accepts(std::string_view instance) const {
  Json value = Json::parse(instance, nullptr, false);
  // Text that is not JSON gives the same false as a value that does not match; a caller that must
  // tell them apart has to parse first.
  if (value.is_discarded()) return false;
  return Validator(*impl_).Check(impl_->root, value, 0);
}

}  // namespace pluvo::agent::internal
