/*
 * Resolves the references of a message one by one, in their order, into resources with a name,
 * size, hash and version. Assets are looked up in the library first and in the per-project file
 * catalog when the library does not manage them; documents and sections go to the document
 * service. The result is all or nothing: the first failure releases the leases gathered so far and
 * is returned, marked as bad input where the client caused it. Repeated references are dropped
 * after they are resolved.
 */
#include "services/server/internal/service/agentapp/attachments/reference_resolver.h"

#include <set>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::agentapp::attachments {
namespace {

// A reference the client sent that cannot be resolved is the client's mistake, not the
// server's: it answers as bad input.
Error BadReference(const Error& err) { return WithKind(err, ErrorKind::kInvalidInput); }

// A record or document the reference names that does not exist; other failures of the
// lookup (storage, engine) keep their own kind.
Error NotFoundAsBad(const Error& err) {
  return err.Kind() == ErrorKind::kNotFound ? BadReference(err) : err;
}

// Only library files carry a release callback, so the others are skipped. Callbacks are not
// cleared, so call this once per list.
void ReleaseAll(std::vector<agentcontracts::AgentResource>& resources) {
  for (agentcontracts::AgentResource& resource : resources) {
    if (resource.release) resource.release();
  }
}

}  // namespace

Result<std::vector<agentcontracts::AgentResource>> ReferenceResolver::Resolve(
    const Context& ctx, std::string_view project_id,
    const std::vector<agentcontracts::AgentReference>& references) const {
  std::shared_ptr<const documents::Service> docs = documents;
  const std::string account = domain::AccountID(ctx);
  // Narrows a local copy of the pointer, so the resolver itself stays unchanged and can serve
  // other accounts.
  if (!account.empty() && docs) docs = docs->ForAccount(account);
  // Counts the raw list, duplicates included, before any lookup, so nothing needs releasing yet:
  // 120 references pass, 121 do not.
  if (references.size() > kMaxWorkspaceReferences) {
    return BadReference(Errorf("too many workspace references"));
  }

  std::vector<agentcontracts::AgentResource> resources;
  std::set<std::string> seen;
  // Covers only resources already in the list. No step between acquiring a lease and adding its
  // resource may fail through here, or that lease would be left out.
  auto fail = [&](Error err) -> Result<std::vector<agentcontracts::AgentResource>> {
    ReleaseAll(resources);
    return err;
  };
  for (const agentcontracts::AgentReference& reference : references) {
    agentcontracts::AgentResource resource;
    if (reference.kind == "asset") {
      const std::string asset_id = strings::TrimSpaceCopy(reference.asset_id);
      bool from_library = false;
      if (library) {
        // There are two ways on to the file catalog: the library does not support this project, or
        // it knows the record but does not manage its content.
        Result<bool> accepted = library->Supports(ctx, project_id);
        if (!accepted.ok()) return fail(accepted.error());
        if (*accepted) {
          Result<domain::CatalogRecord> record = library->Read(ctx, project_id, asset_id);
          // An asset missing from a supporting library ends the whole call; the file catalog is
          // not tried as a second chance.
          if (!record.ok()) return fail(NotFoundAsBad(record.error()));
          if (record->database_managed) {
            Result<assetcatalog::LibraryFileLease> lease =
                library->AcquireFile(ctx, project_id, asset_id, false);
            // The record was found, so a failure here is no client mistake and keeps its own kind.
            if (!lease.ok()) return fail(lease.error());
            // The release callback shares ownership of the lease, so the file stays held for as
            // long as a copy of the callback exists, even after this function returns.
            auto held = std::make_shared<assetcatalog::LibraryFileLease>(std::move(lease).value());
            resource = agentcontracts::AgentResource{.id = "asset/" + record->id,
                                                     .kind = "asset",
                                                     .name = record->filename,
                                                     .path = held->Path(),
                                                     .mime_type = record->mime_type,
                                                     .size_bytes = record->size_bytes,
                                                     .sha256 = record->content_hash,
                                                     .version = record->revision,
                                                     .release = [held] { held->Release(); }};
            from_library = true;
          }
        }
      }
      if (!from_library) {
        // A signed-in account stops here even when a catalog is configured. The error is not
        // marked as bad input, since the server lacks the part.
        if (!catalog || !account.empty()) return fail(Errorf("asset catalog is unavailable"));
        Result<std::shared_ptr<assetcatalog::legacy::Service>> files = catalog(ctx, project_id);
        if (!files.ok()) return fail(files.error());
        Result<domain::CatalogRecord> record = (*files)->Read(ctx, asset_id);
        if (!record.ok()) return fail(NotFoundAsBad(record.error()));
        Result<std::string> path = (*files)->ContentPath(ctx, asset_id);
        if (!path.ok()) return fail(path.error());
        // Sets no release callback, because this path is not backed by a lease.
        resource = agentcontracts::AgentResource{.id = "asset/" + record->id,
                                                 .kind = "asset",
                                                 .name = record->filename,
                                                 .path = *path,
                                                 .mime_type = record->mime_type,
                                                 .size_bytes = record->size_bytes,
                                                 .sha256 = record->content_hash,
                                                 .version = record->revision};
      }
    } else if (reference.kind == "document" || reference.kind == "section") {
      // A project ID of blanks counts as none, so documents outside a project cannot be
      // referenced.
      if (strings::TrimSpace(project_id).empty() || !docs) {
        return fail(BadReference(Errorf("document references require their project")));
      }
      std::string section;
      // For a plain document the section stays empty and any block ID sent along is ignored.
      if (reference.kind == "section") {
        section = strings::TrimSpaceCopy(reference.block_id);
        if (section.empty()) return fail(BadReference(Errorf("section ID is required")));
      }
      Result<documents::SourceFile> source =
          docs->ResolveSourceFile(ctx, project_id, reference.document_id, section);
      if (!source.ok()) return fail(NotFoundAsBad(source.error()));
      // A section carries the ID of its document, so only section_id tells it apart from the whole
      // document.
      resource = agentcontracts::AgentResource{.id = "document/" + source->document.id,
                                               .kind = reference.kind,
                                               .name = source->document.title,
                                               .path = source->path,
                                               .mime_type = "text/markdown",
                                               .size_bytes = source->size_bytes,
                                               .sha256 = source->sha256,
                                               .document_id = source->document.id,
                                               .section_id = section,
                                               .version = source->document.version};
    } else {
      // Kinds are compared exactly, so "Document" with a capital is refused too.
      return fail(BadReference(Errorf("unsupported reference kind \"%s\"", reference.kind)));
    }
    // For document d1 the key is "document/d1/", for its section s1 "document/d1/s1", so both are
    // kept while a second s1 is dropped. The key uses the resolved IDs, so spaces around a section
    // ID make no difference.
    if (!seen.insert(resource.id + "/" + resource.section_id).second) {
      // The duplicate took a lease of its own, which nobody would release once it is left out of
      // the list.
      if (resource.release) resource.release();
      continue;
    }
    resources.push_back(std::move(resource));
  }
  return resources;
}

}  // namespace pluvo::service::agentapp::attachments
