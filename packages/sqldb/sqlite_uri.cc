#include "packages/sqldb/sqlite_uri.h"

#include <algorithm>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::sqldb {

namespace {

void AppendEscaped(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

}  // namespace

std::vector<std::string> FileURI::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> FileURI::Value(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void FileURI::RemoveParam(std::string_view key) {
  params.erase(
      std::remove_if(params.begin(), params.end(), [&](const auto& kv) { return kv.first == key; }),
      params.end());
}

std::string FileURI::String() const {
  std::string out = base;
  if (!params.empty()) {
    out += '?';
    out += EncodeQuery(params);
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

Result<FileURI> ParseFileURI(std::string_view text) {
  if (!strings::HasPrefix(text, "file:")) return Errorf("sqldb: %q is not a file URI", text);
  FileURI uri;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  uri.base = std::string(rest);
  std::string_view body = rest.substr(5);  // after "file:"
  std::string_view raw_path;
  if (strings::HasPrefix(body, "//")) {
    uri.has_authority = true;
    body = body.substr(2);
    size_t slash = body.find('/');
    uri.authority = std::string(body.substr(0, slash));
    raw_path = slash == std::string_view::npos ? std::string_view() : body.substr(slash);
  } else if (strings::HasPrefix(body, "/")) {
    raw_path = body;
  } else {
    uri.opaque = std::string(body);
  }
  std::optional<std::string> path = PercentDecode(raw_path);
  if (!path) return Errorf("sqldb: invalid escape in the path of %q", text);
  uri.path = std::move(*path);
  uri.params = ParseQuery(query, QuerySemicolon::kDropsPair);
  return uri;
}

std::string EscapeURIPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      AppendEscaped(&out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pluvo::sqldb
