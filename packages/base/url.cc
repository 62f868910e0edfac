#include "packages/base/url.h"

#include <algorithm>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo {
namespace {

// kPathSegment is one segment of a path: kPath less "/", ";" and ",", which would split
// or end it.
enum class Encoding { kPath, kPathSegment, kUserPassword, kHost, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters of RFC 3986: ! $ & ' ( ) * + , ; =
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether c must be percent-encoded in the given part of a URL.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost &&
      (IsSubDelim(c) || std::string_view(":[]<>\"").find(c) != std::string_view::npos)) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(unsigned char c) { return Unhex(c) >= 0; }

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // In a host only "%25" (the zone separator) and escapes of non-ASCII bytes are
      // meaningful; anything else would smuggle a delimiter into the host name.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Encoding::kHost && c < 0x80 && ShouldEscape(c, mode)) {
      return Errorf("invalid character %q in host name", s.substr(i, 1));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The decoding of both forms; a broken escape fails, or stays as written when lenient.
std::optional<std::string> Decode(std::string_view text, bool plus_is_space, bool lenient) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
        out.push_back(static_cast<char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2])));
        i += 2;
        continue;
      }
      if (!lenient) return std::nullopt;
    }
    out.push_back(c == '+' && plus_is_space ? ' ' : c);
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether s is already a valid escaped form in this mode.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsSubDelim(c) || std::string_view(":@[]%").find(c) != std::string_view::npos) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", ClipForMessage(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", ClipForMessage(port));
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || IsSubDelim(c)) continue;
    if (std::string_view("-._:~%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL* url) {
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  PLUVO_ASSIGN_OR_RETURN(url->host, ParseHost(host_part));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  // The user part is never quoted back: it may hold a password.
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  URLUserInfo user;
  size_t colon = userinfo.find(':');
  std::string_view name = userinfo.substr(0, colon);
  auto decoded_name = Unescape(name, Encoding::kUserPassword);
  if (!decoded_name.ok()) return Error("invalid userinfo");
  user.username = std::move(decoded_name).value();
  if (colon != std::string_view::npos) {
    auto decoded_password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!decoded_password.ok()) return Error("invalid userinfo");
    user.password = std::move(decoded_password).value();
    user.has_password = true;
  }
  url->user = std::move(user);
  return {};
}

Error SetPath(std::string_view raw, URL* url) {
  PLUVO_ASSIGN_OR_RETURN(url->path, Unescape(raw, Encoding::kPath));
  url->raw_path = Escape(url->path, Encoding::kPath) == raw ? "" : std::string(raw);
  return {};
}

Error SetFragment(std::string_view raw, URL* url) {
  PLUVO_ASSIGN_OR_RETURN(url->fragment, Unescape(raw, Encoding::kFragment));
  url->raw_fragment = Escape(url->fragment, Encoding::kFragment) == raw ? "" : std::string(raw);
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (HasControlByte(raw)) return Error("invalid control character in URL");
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  PLUVO_ASSIGN_OR_RETURN(SchemeSplit split, SplitScheme(raw));
  for (char c : split.scheme) {
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = split.rest;
  size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.force_query = true;
    rest = rest.substr(0, question);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  bool has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (has_authority && (!url.scheme.empty() || !(rest.size() >= 3 && rest[2] == '/'))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    PLUVO_TRY(ParseAuthority(authority, &url));
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  PLUVO_TRY(SetPath(rest, &url));
  return url;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded.ok() && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto decoded = Unescape(raw_fragment, Encoding::kFragment);
    if (decoded.ok() && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool wrote_authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          out += "//";
          wrote_authority = true;
        }
        if (user) {
          out += Escape(user->username, Encoding::kUserPassword);
          if (user->has_password) {
            out += ':';
            out += Escape(user->password, Encoding::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Encoding::kHost);
      }
    }
    std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    // Without an authority in front, a path beginning with "//" would read back as one; an
    // escaped second slash decodes to the same path.
    if (!wrote_authority && escaped_path.starts_with("//")) escaped_path.replace(1, 1, "%2F");
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto parsed = ParseWithoutFragment(without_fragment);
  if (!parsed.ok()) return Errorf("invalid URL: %w", parsed.error());
  URL url = std::move(parsed).value();
  if (hash == std::string_view::npos) return url;
  if (Error err = SetFragment(raw.substr(hash + 1), &url)) return Errorf("invalid URL: %w", err);
  return url;
}

std::string EscapeUnreserved(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  return Escape(text, Encoding::kPathSegment);
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  return Decode(text, plus_is_space, false);
}

std::string PercentDecodeLenient(std::string_view text, bool plus_is_space) {
  return *Decode(text, plus_is_space, true);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw,
                                                            QuerySemicolon semicolon) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& pair : strings::Split(raw, "&")) {
    if (pair.empty()) continue;
    if (semicolon == QuerySemicolon::kDropsPair && pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = PercentDecode(std::string_view(pair).substr(0, eq), true);
    std::optional<std::string> value =
        eq == std::string::npos ? std::string()
                                : PercentDecode(std::string_view(pair).substr(eq + 1), true);
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& pair : pairs) sorted.push_back(&pair);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* pair : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(pair->first);
    out += '=';
    out += QueryEscape(pair->second);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host_port) {
  std::string_view host = host_port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  const std::string lower = strings::ToLowerASCII(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

}  // namespace pluvo
