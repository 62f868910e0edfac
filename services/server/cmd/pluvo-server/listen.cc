/*
 * Turns a configured host and port into a bound listener, with an optional move to a port the
 * system picks. ListenForServer normalizes the host and hands it to Bind, which asks the server to
 * bind and, on failure, repeats the attempt on a throwaway socket to learn the errno. That errno
 * decides whether a second bind at port 0 follows. BoundHost applies the same normalization and
 * resolution, so it can name the address without looking at the listener.
 */
#include "services/server/cmd/pluvo-server/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::cmd {

namespace {

// The host as the socket layer wants it: no brackets, and every address for a blank one.
std::string BindHost(std::string_view host) {
  std::string text = strings::TrimSpaceCopy(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text.empty() ? "0.0.0.0" : text;
}

// Owns the getaddrinfo result so that early returns release it; list stays null until a lookup
// succeeds.
struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

Error Resolve(const std::string& host, int port, AddressList* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out->list); rc != 0) {
    return Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  return Error();
}

// Why binding host:port fails right now, learned by trying it on a socket of our own with
// the same options the server uses; 0 when it would succeed.
int BindErrno(const std::string& host, int port) {
  AddressList addresses;
  // Resolver failures have their own codes, not errno values, so a failed lookup is reported as
  // EADDRNOTAVAIL, which never triggers the fallback.
  if (Resolve(host, port, &addresses)) return EADDRNOTAVAIL;
  int first = 0;
  for (addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (first == 0) first = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc = ::bind(fd, a->ai_addr, a->ai_addrlen);
    // Saved before close, which may overwrite errno.
    int code = errno;
    ::close(fd);
    if (rc == 0) return 0;
    // One address that binds makes the result 0; otherwise the first failure wins, so EADDRINUSE
    // followed by EADDRNOTAVAIL gives EADDRINUSE.
    if (first == 0) first = code;
  }
  return first;
}

// The numeric form of the first address the host resolves to: the one bound first.
Result<std::string> NumericHost(const std::string& host, int port) {
  AddressList addresses;
  PLUVO_TRY(Resolve(host, port, &addresses));
  char text[NI_MAXHOST];
  const addrinfo* first = addresses.list;
  if (int rc = getnameinfo(first->ai_addr, first->ai_addrlen, text, sizeof text, nullptr, 0,
                           NI_NUMERICHOST);
      rc != 0) {
    return Errorf("address of %s: %s", host, gai_strerror(rc));
  }
  return std::string(text);
}

// Binds, and on failure gives the reason the system reports.
Error Bind(httpserver::Server& server, const std::string& host, int port, int* bound) {
  Result<int> result = server.Bind(host, port);
  if (result.ok()) {
    *bound = *result;
    return Error();
  }
  // Port 0 is not probed, since the system would pick a fresh port and the outcome would say
  // nothing about the failed bind. A probe that succeeds, for instance because the port was just
  // released, also leaves 0, and the server's own error is returned.
  int code = port == 0 ? 0 : BindErrno(host, port);
  if (code == 0) return result.error();
  return SysError("listen tcp", JoinHostPort(host, port), code);
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string text(host);
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text + ":" + std::to_string(port);
}

// A specific address is kept because a server bound only to it may not answer on loopback.
std::string AgentBridgeHost(std::string_view host) {
  std::string text = strings::TrimSpaceCopy(host);
  if (text.empty() || text == "0.0.0.0" || text == "::" || text == "[::]") return "127.0.0.1";
  return text;
}

Result<ServerListener> ListenForServer(httpserver::Server& server, std::string_view host, int port,
                                       bool fallback) {
  const std::string bind_host = BindHost(host);
  ServerListener listener;
  Error err = Bind(server, bind_host, port, &listener.port);
  if (err) {
    // This test relies on Bind attaching the errno through SysError.
    if (!fallback || port == 0 || !HasErrno(err, EADDRINUSE)) return err;
    if (Error again = Bind(server, bind_host, 0, &listener.port)) {
      return Errorf("binding dynamic fallback after %s was occupied: %w", JoinHostPort(host, port),
                    again);
    }
    listener.fallback_used = true;
  }
  return listener;
}

// The port only completes the lookup and does not appear in the result.
Result<std::string> BoundHost(std::string_view host, int port) {
  return NumericHost(BindHost(host), port);
}

}  // namespace pluvo::cmd
