/*
 * Writes the no-caching headers and builds Content-Disposition values. The builder trims its
 * input, checks the disposition, then picks the first form that can carry the name:
 * percent-encoded, bare or quoted. The order matters, because the quoted form passes bytes through
 * and relies on the encoding check having run.
 */
#include "services/server/internal/http/response/headers.h"

#include "packages/base/strings.h"

namespace pluvo::http::response {
namespace {

constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

bool IsTokenChar(unsigned char c) {
  // The bounds shut out controls, the blank, DEL and every byte from 0x80 up.
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Anything outside printable ASCII, a tab apart, calls for the extended form.
bool NeedsEncoding(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7e) && u != '\t') return true;
  }
  return false;
}

}  // namespace

void WriteNoStoreHeaders(httpserver::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store, no-cache, max-age=0, must-revalidate");
  w.Header().Set("Pragma", "no-cache");
  w.Header().Set("Expires", "0");
}

std::string ContentDispositionWithFilename(std::string_view disposition,
                                           std::string_view filename) {
  std::string_view kind = strings::TrimSpace(disposition);
  std::string_view name = strings::TrimSpace(filename);
  if (kind.empty()) kind = "inline";
  // A disposition such as "form data" is no token and gives an empty string, without the file
  // name.
  if (!IsToken(kind)) return std::string();
  std::string out = strings::ToLowerASCII(kind);
  if (name.empty()) return out;
  out.append("; filename");
  if (NeedsEncoding(name)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.append("*=utf-8''");
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      // The characters * ' and % may stand in a token but have a meaning in the extended form, so
      // they are escaped too. Each byte is encoded by itself: "é.txt" in UTF-8 gives %C3%A9.txt,
      // and a line break inside a name becomes %0D%0A.
      if (u <= ' ' || u >= 0x7f || c == '*' || c == '\'' || c == '%' ||
          kSpecials.find(c) != std::string_view::npos) {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0f]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  out.push_back('=');
  if (IsToken(name)) {
    out.append(name);
    return out;
  }
  out.push_back('"');
  for (char c : name) {
    // A quote or backslash would otherwise end or alter the quoted string: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pluvo::http::response
