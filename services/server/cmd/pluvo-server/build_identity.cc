/*
 * Turns the texts compiled into the executable into a checked identity, and combines that with a
 * bound address to describe a serving process. The macros reach the code through CompiledTexts,
 * BuildIdentityFromTexts trims and checks them, and SidecarRuntimeIdentityFromAddress copies the
 * result and adds origin and port. Bad input at either stage comes back as an error Result, with
 * no partly filled identity.
 */
#include "services/server/cmd/pluvo-server/build_identity.h"

#include <charconv>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/cmd/pluvo-server/listen.h"
#include "services/server/internal/repository/resources/compatibility.h"

// Set by the build; these defaults apply when it sets nothing.
#ifndef PLUVO_RUNTIME_VERSION
#define PLUVO_RUNTIME_VERSION "0.1.20"
#endif
#ifndef PLUVO_BUILD_ID
#define PLUVO_BUILD_ID "0000000000000000000000000000000000000000"
#endif
#ifndef PLUVO_PROTOCOL_MAJOR
// Stays quoted because CompiledTexts puts it in a std::string; a build setting has to supply a
// string literal too.
#define PLUVO_PROTOCOL_MAJOR "1"
#endif
#ifndef PLUVO_DEBUG_OPTIONS
#define PLUVO_DEBUG_OPTIONS "false"
#endif

namespace pluvo::cmd {

namespace {

// Accepts text only when from_chars consumes it whole, so "1.5" fails after writing 1 to out; use
// out only on true. A leading minus parses, so callers check the range, while a plus sign, inner
// spaces or int64 overflow fail.
bool ParseDecimal(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

CompiledBuildTexts CompiledTexts() {
  return {PLUVO_RUNTIME_VERSION, PLUVO_BUILD_ID, PLUVO_PROTOCOL_MAJOR};
}

bool CompiledDebugOptionsEnabled() { return std::string_view(PLUVO_DEBUG_OPTIONS) == "true"; }

Result<BuildIdentity> BuildIdentityFromTexts(const CompiledBuildTexts& texts) {
  BuildIdentity identity;
  identity.runtime_version = strings::TrimSpaceCopy(texts.runtime_version);
  if (identity.runtime_version.empty()) return Error("compiled runtime version is empty");
  identity.build_id = strings::TrimSpaceCopy(texts.build_id);
  if (identity.build_id.empty()) return Error("compiled build ID is empty");
  if (!ParseDecimal(strings::TrimSpace(texts.protocol_major), &identity.protocol_major) ||
      identity.protocol_major <= 0) {
    // Quotes the text before trimming, so " -1" keeps its space in the message.
    return Errorf("compiled protocol major %q is invalid", texts.protocol_major);
  }
  identity.database = repository::resources::BuiltDatabaseCompatibility();
  return identity;
}

Result<BuildIdentity> CompiledSidecarBuildIdentity() {
  return BuildIdentityFromTexts(CompiledTexts());
}

Result<SidecarRuntimeIdentity> SidecarRuntimeIdentityFromAddress(std::string_view address,
                                                                 const BuildIdentity& build) {
  // host:port, the host in brackets when it holds colons.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("building sidecar runtime identity: address %s: missing port in address",
                  address);
  }
  // Splitting at the last colon turns "[::]:49152" into "[::]" and "49152"; "::1:80" leaves "::1",
  // which is refused below for lacking brackets.
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return Errorf("building sidecar runtime identity: address %s: missing ']' in address",
                    address);
    }
    // A lone "[" was refused above, so host has at least two characters and size() - 2 cannot
    // wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("building sidecar runtime identity: address %s: too many colons in address",
                  address);
  }
  int64_t port = 0;
  if (!ParseDecimal(port_text, &port) || port < 1 || port > 65535) {
    return Errorf("building sidecar runtime identity: invalid bound port %q", port_text);
  }
  SidecarRuntimeIdentity identity;
  identity.runtime_version = build.runtime_version;
  identity.build_id = build.build_id;
  identity.protocol_major = build.protocol_major;
  identity.database = build.database;
  // The brackets were stripped above and JoinHostPort puts them back for a host such as "::".
  identity.origin = "http://" + JoinHostPort(host, static_cast<int>(port));
  identity.port = static_cast<int>(port);
  return identity;
}

}  // namespace pluvo::cmd
