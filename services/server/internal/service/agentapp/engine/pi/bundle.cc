/*
 * Turns the paths written in pi/agent.json into absolute paths on disk and builds the URLs of the
 * model bridge. Both resolvers take the same route: read and check the manifest, clean the written
 * path as text, resolve it on disk inside the bundle, then stat the result. ResolvePiBundle runs
 * them for the executable and both extensions and folds a failure into one error that a client can
 * be shown. No manifest is kept between calls, so each resolver reads it from disk again. The URL
 * helpers touch no files.
 */
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"

namespace pluvo::service::agentapp::engine::pi {

using namespace pluvo::strings;  // NOLINT: trimming and prefix helpers throughout
namespace {

// The manifest is a few lines; anything much larger is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;

// ReadManifest checks id and version alone. An empty path therefore gets through the read and is
// refused later, when CleanRuntimePath turns it into ".".
struct Manifest {
  std::string id;
  std::string bin;
  std::string version;
  std::string extension;
  std::string auth_extension;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Manifest::id), json::Field("bin", &Manifest::bin),
      json::Field("version", &Manifest::version), json::Field("extension", &Manifest::extension),
      json::Field("authExtension", &Manifest::auth_extension));
};

// Asks for one byte more than the limit, so a file of exactly 1048576 bytes is accepted while a
// longer one is noticed without reading the rest of it.
Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysError("open", path, errno);
  std::string data;
  data.resize(kMaxManifestBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets the end and fail bits but not the bad bit, so the usual
  // short read passes here and gcount gives its true length.
  if (in.bad()) return SysError("read", path, errno);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxManifestBytes) return Error("file exceeds 1 MiB");
  return data;
}

// Errors keep the manifest path where the executable's reading names it.
Result<Manifest> ReadManifest(const std::string& bundle, bool name_path) {
  const std::string path = filepath::Join(bundle, "agent.json");
  Result<std::string> data = ReadSmallFile(path);
  if (!data.ok()) {
    if (!name_path) return data.error();
    return Errorf("reading Pi runtime manifest %s: %w", path, data.error());
  }
  Manifest manifest;
  json::DecodeOptions options;
  // A manifest may carry keys that are not read here, such as the "x" in the tests, and still
  // parse.
  options.allow_unknown_fields = true;
  if (Error err = json::Unmarshal(*data, &manifest, options)) {
    if (!name_path) return err;
    return Errorf("parsing Pi runtime manifest %s: %w", path, err);
  }
  // Both are compared exactly and untrimmed, so "1.1.0 " with a trailing space is refused just as
  // "1.1.1" is.
  if (manifest.id != "pi" || manifest.version != kPiRuntimeVersion) {
    return Error("Pi runtime manifest does not match the supported runtime");
  }
  return manifest;
}

// Judges the text alone, without touching the disk. Cleaning comes first so that "a/../../x" folds
// to "../x" and is caught by the prefix test; an empty path becomes "." and is refused too. A name
// such as "..x" passes, since only ".." itself or a leading "../" climbs out.
Result<std::string> CleanRuntimePath(std::string_view relative) {
  std::string cleaned = filepath::Clean(TrimSpace(relative));
  if (cleaned == "." || filepath::IsAbs(cleaned) || cleaned == ".." || HasPrefix(cleaned, "../")) {
    return Error("must be a relative path inside the Pi runtime directory");
  }
  return cleaned;
}

// Catches what the text check cannot see: a link inside the bundle that points out of it. The
// bundle is resolved as well as the target, so a tools directory that is itself reached through a
// link does not count as an escape.
Result<std::string> ContainedRuntimePath(const std::string& bundle, const std::string& relative) {
  PLUVO_ASSIGN_OR_RETURN(std::string root, filepath::EvalSymlinks(bundle));
  PLUVO_ASSIGN_OR_RETURN(std::string target,
                         filepath::EvalSymlinks(filepath::Join(bundle, relative)));
  Result<std::string> rel = filepath::Rel(root, target);
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../") || filepath::IsAbs(*rel)) {
    return Error("Pi runtime resource resolves outside its bundle");
  }
  return filepath::Abs(target);
}

}  // namespace

Result<std::string> ResolvePiExecutable(std::string_view tools_dir) {
  std::string dir = TrimSpaceCopy(tools_dir);
  if (dir.empty()) return Error("pi runtime bin dir is empty");
  const std::string bundle = filepath::Join(dir, "pi");
  PLUVO_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(bundle, true));
  Result<std::string> relative = CleanRuntimePath(manifest.bin);
  if (!relative.ok()) {
    return Errorf("Pi runtime manifest %s bin: %w", filepath::Join(bundle, "agent.json"),
                  relative.error());
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, ContainedRuntimePath(bundle, *relative));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("checking Pi executable %s: %w", path, SysError("stat", path, errno));
  }
  // One execute bit of the three is enough: 0755 passes and 0644 does not. The bits are read from
  // the mode, without asking whether this process may run the file.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Errorf("Pi executable %s is not executable", path);
  }
  return path;
}

// Differs from ResolvePiExecutable in that manifest errors come back without the manifest path and
// the file needs no execute bit.
Result<std::string> ResolvePiExtension(std::string_view tools_dir, bool sign_in) {
  std::string dir = TrimSpaceCopy(tools_dir);
  // An empty directory would read the manifest relative to the server's working directory.
  if (dir.empty()) return Error("pi runtime bin dir is empty");
  const std::string bundle = filepath::Join(dir, "pi");
  PLUVO_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(bundle, false));
  PLUVO_ASSIGN_OR_RETURN(std::string relative,
                         CleanRuntimePath(sign_in ? manifest.auth_extension : manifest.extension));
  PLUVO_ASSIGN_OR_RETURN(std::string path, ContainedRuntimePath(bundle, relative));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("Pi extension is not a regular file");
  return path;
}

// The error is built on the first call and the same object is returned afterwards, so callers can
// match against it by identity.
const Error& ErrPiRuntimeNotInstalled() {
  static const Error err = Sentinel("the pi runtime is not installed", ErrorKind::kUnavailable);
  return err;
}

// All three paths are tried even after one fails, so the paths that do resolve are filled in. A
// missing sign-in extension leaves its field empty without making the bundle unavailable.
PiBundle ResolvePiBundle(std::string_view tools_dir) {
  PiBundle bundle;
  Result<std::string> executable = ResolvePiExecutable(tools_dir);
  Result<std::string> extension = ResolvePiExtension(tools_dir, false);
  Result<std::string> sign_in = ResolvePiExtension(tools_dir, true);
  if (executable.ok()) bundle.executable = *executable;
  if (extension.ok()) bundle.extension = *extension;
  if (sign_in.ok()) bundle.sign_in_extension = *sign_in;
  if (executable.ok() && extension.ok()) return bundle;
  // This point is reached only when the executable or the agent extension failed, so the error
  // picked here exists. The executable's error goes first when both failed.
  const std::string cause =
      TrimSpace(tools_dir).empty()
          ? std::string(
                "no agent tools directory is set and none holding pi/agent.json lies "
                "beside the executable")
          : (executable.ok() ? extension.error() : executable.error()).Message();
  std::string message = "the pi runtime is not installed: " + cause +
                        "; run scripts/setup, or set QUORVEL_AGENT_BIN_DIR to a tools directory "
                        "that holds pi/agent.json";
  // The same text serves as message and as payload, and the sentinel goes along so that
  // ErrPiRuntimeNotInstalled still identifies the error.
  bundle.unavailable = WithPayload(message, PiRuntimeMissing{message}, {ErrPiRuntimeNotInstalled()},
                                   ErrorKind::kUnavailable);
  return bundle;
}

std::string DefaultBridgeURL(std::string_view host, int port) {
  std::string h = TrimSpaceCopy(host);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") h = "127.0.0.1";
  if (port <= 0) port = 8080;
  if (h.find(':') != std::string::npos && !HasPrefix(h, "[")) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

std::string ModelBridgeBaseURL(std::string_view bridge_url) {
  Result<URL> parsed = ParseURL(TrimSpace(bridge_url));
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) return "";
  URL u = *parsed;
  u.path.clear();
  u.raw_path.clear();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  std::string text = u.String();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text + std::string(kModelBridgeRoute);
}

}  // namespace pluvo::service::agentapp::engine::pi
