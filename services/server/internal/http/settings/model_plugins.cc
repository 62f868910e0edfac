/*
 * Handles the settings requests that list, install, import and change the state of model plug-ins,
 * on top of the plug-in store service. Handlers first pass through Ready, which answers the
 * request itself when the service is missing or unavailable. State changes are not carried out
 * here: they are queued as operations, with the plug-in named by the JSON body or by the route,
 * and the answer is the operation the service returns. An import differs in that its body is first
 * collected in an unnamed temporary file, and the queueing happens in a callback once the body has
 * arrived.
 */
#include "services/server/internal/http/settings/model_plugins.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/model_plugin_failure.h"

namespace pluvo::http::settings {
namespace {

namespace mp = service::pluginstore;

// The body shared by install, install-current and update. Neither field is checked here; the
// values go to EnqueueOperation as decoded.
struct ModelPluginInstallRequest {
  std::string id;
  std::string version;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ModelPluginInstallRequest::id),
                      json::Field("version", &ModelPluginInstallRequest::version));
};

// Lists are written as [] when empty: the settings view never has to tell null apart.
struct ModelPluginList {
  std::vector<mp::Installation> plugins;
  std::vector<mp::LoadIssue> issues;
  std::vector<mp::PluginOperation> operations;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("plugins", &ModelPluginList::plugins),
                      json::Field("issues", &ModelPluginList::issues),
                      json::Field("operations", &ModelPluginList::operations));
};

// The part of the catalog that is sent to the client. Fields added to OfficialCatalog stay out of
// the answer until they are added here too.
struct CatalogPayload {
  int64_t schema_version = 0;
  std::vector<mp::CatalogEntry> plugins;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &CatalogPayload::schema_version),
                      json::Field("plugins", &CatalogPayload::plugins));
};

// A file in the temporary directory that is gone from the file system from the start, so
// that every outcome removes it.
Result<UniqueFd> AnonymousTempFile() {
  // An unset and an empty TMPDIR are treated alike and both give /tmp.
  std::string dir = ProcessEnv()("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  // With O_TMPFILE the file never has a name, so there is nothing to unlink and nothing left
  // behind if the process dies. Mode 0600 limits it to the owner, and O_CLOEXEC keeps the
  // descriptor out of programs the server starts.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = dir + "/.plugin-import-XXXXXX";
  // mkostemp replaces the X characters in place, which is why it gets the string's writable
  // buffer; the unlink below needs the resulting name. This path is taken after any failure of the
  // open above, so a missing directory is reported as the mkostemp error.
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return SysError("mkostemp", name, errno);
  ::unlink(name.c_str());
  // On Linux an unlinked file keeps its content while a descriptor is open, so the storage is
  // released when this UniqueFd goes away.
  return named;
}

// The body being written to an anonymous temporary file as it arrives.
struct BodySpool {
  UniqueFd fd;
  int64_t size = 0;

  // Appends one piece and counts it only after it was written in full: pieces of 4096 and 100
  // bytes leave size at 4196. WriteAll returns 0 on success and an error code otherwise. The size
  // is later passed on as the length of the archive.
  Error Write(std::string_view piece) {
    if (int code = WriteAll(fd.get(), piece)) return SysError("write", "plugin import", code);
    size += static_cast<int64_t>(piece.size());
    return Error();
  }
};

// Sends the operation itself as the payload, without the "operation" wrapper that the management
// operation routes use.
void AnswerOperation(httpserver::Request& req, httpserver::ResponseWriter& w,
                     const Result<mp::PluginOperation>& operation) {
  if (!operation.ok()) return WriteModelPluginFailure(req, w, operation.error());
  response::OK(req, w, *operation);
}

}  // namespace

// Either pointer may be null: a null service makes Ready refuse, and the handlers that need the
// extensions test for them.
ModelPlugins NewModelPlugins(std::shared_ptr<service::pluginstore::Service> service,
                             std::shared_ptr<ModelPluginExtensions> extensions) {
  return ModelPlugins(std::move(service), std::move(extensions));
}

// Returns true when the handler may go on and use service_. On false the 503 has already been
// written, so the caller has to return at once without writing anything more.
bool ModelPlugins::Ready(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (service_ && !service_->AvailabilityError()) return true;
  response::ErrorWithReason(req, w, 503, kModelPluginsUnavailableReason, {},
                            kModelPluginsUnavailableMessage);
  return false;
}

void ModelPlugins::HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  // The operations are read first: an operation ends only after what it installed is stored,
  // so a listing that shows one ended also shows its plug-in.
  std::vector<mp::PluginOperation> operations = service_->ListOperations();
  // The remaining two lists are read here, after the operations. Moving the ListOperations call
  // below them would let an operation show as ended while its plug-in is still absent from the
  // list.
  response::OK(req, w,
               ModelPluginList{.plugins = service_->List(),
                               .issues = service_->LoadIssues(),
                               .operations = std::move(operations)});
}

void ModelPlugins::HandleCatalog(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  // Before anything else, so that the readiness refusal is not kept either.
  w.Header().Set("Cache-Control", "no-store");
  if (!Ready(req, w)) return;
  Result<mp::OfficialCatalog> catalog = service_->Catalog(req.Context());
  if (!catalog.ok()) {
    // The underlying error is only recorded on the request. The answer is a 503 written here and
    // not through the failure table, whose row with the same reason would answer 400.
    req.AddError(catalog.error());
    return response::ErrorWithReason(req, w, 503, "model_plugin_catalog_unavailable", {},
                                     "官方插件目录暂不可用 / Official plugin catalog unavailable");
  }
  response::OK(req, w,
               CatalogPayload{.schema_version = catalog->schema_version,
                              .plugins = std::move(catalog->plugins)});
}

// Queues an action for the plug-in id and version named in the JSON body. Refusals by the service,
// like a body that cannot be decoded, are answered through the failure table.
void ModelPlugins::QueueFromBody(httpserver::Request& req, httpserver::ResponseWriter& w,
                                 std::string_view action) const {
  if (!Ready(req, w)) return;
  Result<ModelPluginInstallRequest> body = request::DecodeJSON<ModelPluginInstallRequest>(req);
  if (!body.ok()) return WriteModelPluginFailure(req, w, body.error());
  AnswerOperation(
      req, w,
      service_->EnqueueOperation(
          {.plugin_id = body->id, .version = body->version, .action = std::string(action)}));
}

// Queues an action for the plug-in named in the route. The body is not read, and the version keeps
// its default because these actions concern a plug-in by its id alone.
void ModelPlugins::QueueForRoute(httpserver::Request& req, httpserver::ResponseWriter& w,
                                 std::string_view action) const {
  if (!Ready(req, w)) return;
  AnswerOperation(
      req, w,
      service_->EnqueueOperation({.plugin_id = req.Param("id"), .action = std::string(action)}));
}

void ModelPlugins::HandleInstall(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueFromBody(req, w, mp::kActionInstall);
}

void ModelPlugins::HandleInstallCurrent(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  QueueFromBody(req, w, mp::kActionInstallCurrent);
}

void ModelPlugins::HandleUpdate(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueFromBody(req, w, mp::kActionUpdate);
}

void ModelPlugins::HandleImport(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  // Without the exact acknowledgement the package is not even read.
  if (req.Header().Get(kModelPluginTrustHeader) != kModelPluginTrustLocalCode) {
    return WriteModelPluginFailure(req, w, Error());
  }
  // Has to precede ReceiveBody, which starts taking in the body; the limit applies to this
  // request.
  req.SetBodyLimit(kMaxModelPluginImportBytes);
  // The package goes to a file as it arrives; only a piece of it is in memory at a time,
  // and no thread waits while the client sends it.
  Result<UniqueFd> file = AnonymousTempFile();
  if (!file.ok()) return WriteModelPluginFailure(req, w, file.error());
  // Both callbacks below share one spool: the first fills it, the second reads its descriptor and
  // final size. Shared ownership keeps the file open until the last of them is released, even
  // after this handler has returned.
  auto spool = std::make_shared<BodySpool>(BodySpool{.fd = std::move(*file)});
  // The completion callback holds its own reference to the service and does not capture this, the
  // outer request or the writer; it uses the request and writer it is given. An error in receiving
  // or storing the body ends there, and an incomplete package is not queued.
  req.ReceiveBody(
      w, [spool](std::string_view piece) { return spool->Write(piece); },
      [service = service_, spool](const Error& err, httpserver::Request& req,
                                  httpserver::ResponseWriter& w) {
        if (err) return WriteModelPluginFailure(req, w, err);
        // Reached only after the whole body was stored, so the size covers the full package. The
        // true argument rests on the header check at the top of the handler; queueing from another
        // path would need the same check first.
        AnswerOperation(req, w,
                        service->QueueLocal(mp::ArchiveInput::File(spool->fd.get(), spool->size),
                                            /*trusted=*/true));
      });
}

// This and the handlers below differ only in the action constant; the plug-in id comes from the
// route.
void ModelPlugins::HandleActivate(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueForRoute(req, w, mp::kActionActivate);
}

void ModelPlugins::HandleDisable(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueForRoute(req, w, mp::kActionDisable);
}

void ModelPlugins::HandleUninstall(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueForRoute(req, w, mp::kActionUninstall);
}

void ModelPlugins::HandleReinstall(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  QueueForRoute(req, w, mp::kActionReinstall);
}

}  // namespace pluvo::http::settings
