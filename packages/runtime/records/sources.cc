/*
 * Checks the download settings of a catalog installation, merges their primary and fallback
 * addresses, and creates its data directories. The checks stop at the first bad entry and return
 * it as an error; an empty Error means success. The merging functions copy addresses as they stand
 * and check nothing, so each source set has to be validated before its addresses are used.
 * Directory creation runs its own validation first.
 */
#include "packages/runtime/records/sources.h"

#include <re2/re2.h>

#include <algorithm>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/runtime/handle/patterns.h"

namespace pluvo::runtime::records {
namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string HostName(std::string_view host) {
  if (strings::HasPrefix(host, "[")) {
    // For "[::1]:8080" the bracket is at 4, so three characters from 1 give "::1". Without a
    // closing bracket everything after "[" is taken.
    const size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  // "localhost:8080" gives "localhost"; with no colon the whole text stays. A bare "::1" gives an
  // empty name, so IPv6 counts as loopback only in brackets.
  return std::string(host.substr(0, host.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  // Built once and never destroyed, so it stays usable while the process exits. The whole name
  // must match: "127.0.0.1.evil.example" is no loopback address.
  static const RE2& v4 = *new RE2(R"(^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$)");
  const std::string name = strings::ToLowerASCII(HostName(host));
  return name == "localhost" || name == "::1" || RE2::FullMatch(name, v4);
}

// A clone over plain HTTP from another machine would run code fetched unauthenticated.
bool IsTrustedRepositoryURL(std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url.ok() || url->host.empty()) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && IsLoopbackHost(url->host);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Error ValidateCatalogSourceSet(std::string_view id, std::string_view label,
                               const handle::CatalogSourceSet& set) {
  for (const std::string& raw : set.repository_urls) {
    const std::string_view url = strings::TrimSpace(raw);
    // Tested before the URL check so that a blank entry gets its own message.
    if (url.empty()) {
      return Errorf("catalog installation settings for %q contain an empty %s repository URL", id,
                    label);
    }
    if (!IsTrustedRepositoryURL(url)) {
      return Errorf(
          "catalog installation settings for %q contain a %s repository URL that is neither "
          "HTTPS nor HTTP on a loopback host",
          id, label);
    }
  }
  for (const auto& [name, value] : set.environment) {
    if (!RE2::FullMatch(name, handle::EnvironmentNamePattern())) {
      return Errorf(
          "catalog installation settings for %q contain invalid %s environment variable %q", id,
          label, name);
    }
  }
  for (const auto& [engine, urls] : set.engine_download_base_urls) {
    if (strings::TrimSpace(engine).empty() || urls.empty()) {
      return Errorf(
          "catalog installation settings for %q contain invalid %s engine mirror configuration", id,
          label);
    }
    for (const std::string& raw : urls) {
      auto url = ParseURL(raw);
      // ok() comes first because the parsed fields exist only on success. Unlike a repository, a
      // mirror may not use loopback HTTP, and user information such as "u:p@" is refused.
      if (!url.ok() || url->scheme != "https" || url->host.empty() || url->user) {
        return Errorf(
            "catalog installation settings for %q contain an invalid HTTPS %s engine mirror for %q",
            id, label, engine);
      }
    }
  }
  return Error();
}

std::vector<std::string> CatalogRepositoryURLs(const handle::CatalogInstallationSettings& s) {
  std::vector<std::string> out;
  for (const std::string& url : s.primary.repository_urls) {
    if (!Contains(out, url)) out.push_back(url);
  }
  if (s.fallback) {
    for (const std::string& url : s.fallback->repository_urls) {
      // Addresses are compared as exact text, so two spellings of one address both stay.
      if (!Contains(out, url)) out.push_back(url);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> CatalogEngineDownloadBaseURLs(
    const handle::CatalogInstallationSettings& s) {
  auto out = s.primary.engine_download_base_urls;
  if (s.fallback) {
    for (const auto& [engine, urls] : s.fallback->engine_download_base_urls) {
      // An engine known only to the fallback starts here with an empty list.
      std::vector<std::string>& merged = out[engine];
      for (const std::string& url : urls) {
        if (!Contains(merged, url)) merged.push_back(url);
      }
    }
  }
  return out;
}

Error ValidateCatalogDataDirectories(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (strings::HasPrefix(dir, "/")) {
      return Errorf("catalog data directory %q must be relative", dir);
    }
    // Cleaning first resolves inner dots: "a/../b" passes as "b", while "a/../.." becomes ".." and
    // is refused. An entry like " /abs" gets past the prefix test above and is caught by IsAbs
    // once trimmed.
    const std::string clean = filepath::Clean(strings::TrimSpace(dir));
    if (clean == "." || clean == ".." || strings::HasPrefix(clean, "../") ||
        filepath::IsAbs(clean)) {
      return Errorf("catalog data directory %q must remain below the data directory", dir);
    }
  }
  return Error();
}

Error PrepareCatalogDataDirectories(std::string_view data_dir,
                                    const std::vector<std::string>& dirs) {
  // The whole list is checked before the first directory is made, so a refused entry leaves
  // nothing behind.
  PLUVO_TRY(ValidateCatalogDataDirectories(dirs));
  for (const std::string& dir : dirs) {
    // Must match the trimming and cleaning of the validation, or the path created would not be the
    // path checked.
    const std::string clean = filepath::Clean(strings::TrimSpace(dir));
    if (Error err = MkdirAll(filepath::Join(data_dir, clean), 0700)) {
      return Errorf("create catalog data directory %q: %w", dir, err);
    }
  }
  return Error();
}

}  // namespace pluvo::runtime::records
