/*
 * Turns service names and command templates into concrete text by plain substitution, with no
 * shell rules and no error result. ExpandCommand owns its arguments by value, lets ExpandIn
 * rewrite them in place and moves them into the result.
 */
#include "packages/runtime/handle/services.h"

#include <utility>

namespace pluvo::runtime::handle {
namespace {

// Variables apply in name order, each to the text left by the one before. With A="${B}" and B="x",
// "${A}" becomes "x"; a value of B that holds "${A}" would stay as it is.
void ExpandIn(std::string& text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string placeholder = "${" + name + "}";
    // The inserted value is not searched again for the same placeholder.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
}

}  // namespace

std::string EnvironmentName(std::string_view service) {
  std::string out;
  out.reserve(service.size());
  for (size_t i = 0; i < service.size(); ++i) {
    char c = service[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
      // One "_" per character: the continuation bytes of a UTF-8 sequence give none.
      auto lead = static_cast<unsigned char>(c);
      size_t extra = lead >= 0xF0 && lead < 0xF8   ? 3
                     : lead >= 0xE0 && lead < 0xF0 ? 2
                     : lead >= 0xC2 && lead < 0xE0 ? 1
                                                   : 0;
      // Stops at the first byte that is no continuation byte, so a cut-off sequence does not
      // swallow what follows: 0xE5 then "a" gives "_A".
      for (; extra > 0 && i + 1 < service.size() &&
             (static_cast<unsigned char>(service[i + 1]) & 0xC0) == 0x80;
           --extra) {
        ++i;
      }
    }
  }
  return out;
}

ExpandedCommand ExpandCommand(std::string executable, std::vector<std::string> args,
                              std::string dir, std::map<std::string, std::string> env,
                              Duration timeout, const std::map<std::string, std::string>& vars) {
  ExpandIn(executable, vars);
  for (std::string& arg : args) ExpandIn(arg, vars);
  // Only values are expanded; keys keep their text.
  for (auto& [key, value] : env) ExpandIn(value, vars);
  return {std::move(executable), std::move(args), std::move(dir), std::move(env), timeout};
}

}  // namespace pluvo::runtime::handle
