/*
 * Downloads a URL into an unnamed temporary file while controlling which addresses it connects to.
 * GuardedDownload takes each hop through the same steps: parse the URL, resolve the host, put
 * every address to the admit rule, then pin the connection to an address that passed. Redirects
 * are followed by its own loop and not by the HTTP client, so a redirect target meets the same
 * checks as the first URL. A final failure status is not an error here: the caller gets the status
 * with an empty file.
 */
#include "services/server/internal/service/media/download_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"
#include "packages/base/write_all.h"

namespace pluvo::service::media {
namespace {

// Ends a transfer whose body is not wanted (a redirect or a failure status).
const Error& StopTransfer() {
  // One shared sentinel, so that GuardedDownload can tell a stop its own handlers asked for from a
  // real transfer failure.
  static const Error stop = Sentinel("download stopped", ErrorKind::kUnknown);
  return stop;
}

constexpr int kMaxRequests = 3;  // the first request and at most two redirects

bool IsPublicIPv4(const uint8_t b[4]) {
  if (b[0] == 0 || b[0] == 127 || b[0] == 10) return false;  // this net, loopback
  // The mask keeps the high four bits, covering second bytes 16 to 31: 31 & 0xf0 is 16, while 32 &
  // 0xf0 is 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;      // private
  if (b[0] == 192 && b[1] == 168) return false;              // private
  if (b[0] == 169 && b[1] == 254) return false;              // link-local
  if (b[0] >= 224) return false;                             // multicast, reserved
  return true;
}

// What one request connects to. The port is always filled in, from the URL or from the scheme,
// because the pinned address entry needs it.
struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

// The scheme, host and port of an absolute http or https URL without user information.
std::optional<Target> ParseTarget(std::string_view raw) {
  Result<URL> url = ParseURL(raw);
  if (!url.ok()) return std::nullopt;
  if ((url->scheme != "http" && url->scheme != "https") || url->user.has_value()) {
    return std::nullopt;
  }
  std::string hostport = url->host;
  Target t{url->scheme, "", url->scheme == "https" ? "443" : "80"};
  if (strings::HasPrefix(hostport, "[")) {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port "8080".
    // Splitting at a colon would cut the address itself.
    t.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return std::nullopt;
      t.port = hostport.substr(close + 2);
    }
  } else {
    size_t colon = hostport.rfind(':');
    // Without a colon rfind gives npos, so the whole string is the host and the scheme's default
    // port stays.
    t.host = hostport.substr(0, colon);
    if (colon != std::string::npos) t.port = hostport.substr(colon + 1);
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return ErrDownloadAddressUnresolvable;
  }
  std::vector<std::string> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(found);
  if (out.empty()) return ErrDownloadAddressUnresolvable;
  return out;
}

// The redirect target of location against the URL it answered.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  Result<URL> b = ParseURL(base);
  if (!b.ok()) return location;
  std::string origin = b->scheme + "://" + b->host;
  if (strings::HasPrefix(location, "//")) return b->scheme + ":" + location;
  if (strings::HasPrefix(location, "/")) return origin + location;
  std::string path = b->EscapedPath();
  // The last path segment is replaced: "c.mp4" answered for a base path of "/a/b.mp4" becomes
  // "/a/c.mp4" on the same origin.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

bool IsPublicUnicastAddress(std::string_view address) {
  std::string text(address);
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return IsPublicIPv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kZero[12] = {0};
  // IPv4-mapped (and the older compatible form) reach the IPv4 address inside.
  if (std::memcmp(v6, kMapped, 12) == 0 || std::memcmp(v6, kZero, 12) == 0) {
    return IsPublicIPv4(v6 + 12);
  }
  if (v6[0] == 0xff) return false;                            // multicast
  if ((v6[0] & 0xfe) == 0xfc) return false;                   // unique local (private)
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // link-local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0xc0) return false;  // old site-local
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(v6, kNat64, 12) == 0) return IsPublicIPv4(v6 + 12);  // NAT64 translation
  if (v6[0] == 0x20 && v6[1] == 0x02) {  // 6to4 carries an IPv4 address
    return IsPublicIPv4(v6 + 2);
  }
  return true;
}

Result<DownloadedFile> GuardedDownload(const Context& ctx, const DownloadGuard& guard,
                                       std::string_view url, const std::string& temp_dir,
                                       int64_t max_bytes) {
  std::function<bool(std::string_view)> admit = guard.admit;
  if (!admit) admit = [](std::string_view a) { return IsPublicUnicastAddress(a); };
  httpclient::Client client;
  std::string current(url);
  for (int request = 1;; ++request) {
    std::optional<Target> target = ParseTarget(current);
    if (!target) return request == 1 ? ErrDownloadAddressInvalid : ErrDownloadRedirectInvalid;
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> addresses, Resolve(target->host));
    // One refused address rejects the host, even if others would pass.
    for (const std::string& a : addresses) {
      if (!admit(a)) return ErrDownloadInternalAddress;
    }
    const std::string& pinned = addresses.front();
    httpclient::Request req{.method = "GET", .url = current};
    req.max_response_bytes = 0;
    req.follow_redirects = false;
    req.use_environment_proxy = false;
    // The client connects to the address checked above instead of resolving the name again, which
    // could give another answer. The entry reads host:port:address, with brackets around an IPv6
    // address.
    req.pinned_addresses.push_back(
        target->host + ":" + target->port + ":" +
        (pinned.find(':') != std::string::npos ? "[" + pinned + "]" : pinned));

    DownloadedFile out;
    std::string location;
    // O_TMPFILE gives the file no name in the directory, so it vanishes when the descriptor closes
    // and an early return leaves nothing to remove.
    int fd = open(temp_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", temp_dir, errno);
    out.file = UniqueFd(fd);
    httpclient::StreamHandler handler;
    handler.on_head = [&](const httpclient::Response& head) -> Error {
      out.status = head.status;
      out.content_type = head.headers.Get("Content-Type");
      if (head.status >= 300 && head.status < 400 && head.headers.Has("Location")) {
        location = head.headers.Get("Location");
        return StopTransfer();
      }
      if (head.status < 200 || head.status > 299) return StopTransfer();
      return Error();
    };
    handler.on_chunk = [&](std::string_view chunk) -> Error {
      // One byte beyond the limit is kept so that the caller can see the body was too long. With
      // max_bytes 10 and 8 bytes written, a chunk of 8 has room for 3; size ends at 11 and the
      // next chunk stops the transfer.
      int64_t room = max_bytes + 1 - out.size;
      if (room <= 0) return StopTransfer();
      std::string_view part =
          chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
      if (int code = WriteAll(out.file.get(), part)) return SysError("write", temp_dir, code);
      out.size += static_cast<int64_t>(part.size());
      return Error();
    };
    Result<httpclient::Response> done = client.Stream(ctx, req, handler);
    // A requested stop counts as an answer: a redirect, a failure status or a body over the limit.
    // Other errors end the download.
    if (!done.ok() && !Is(done.error(), StopTransfer())) return done.error();
    if (location.empty()) {
      // Writing left the offset at the end, so it goes back to the start for the caller to read.
      if (lseek(out.file.get(), 0, SEEK_SET) < 0) return SysError("lseek", temp_dir, errno);
      return out;
    }
    // A third answer that is again a redirect fails here, before its target is parsed or resolved.
    if (request >= kMaxRequests) return ErrDownloadRedirectInvalid;
    current = ResolveLocation(current, location);
  }
}

}  // namespace pluvo::service::media
