// WorkspaceDocumentAnswer: one document as an answer writes it, without copying the decoded
// rows' own document.
//
//   documentrecords::WorkspaceDocumentAnswer answer{.kept = kept};  // shared, not copied
//   std::string body = json::Marshal(answer);                      // kept->json as it is
#pragma once

#include <memory>

#include "packages/base/json.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documentrecords {

// One document as an answer writes it: the decoded rows' own document, shared rather than
// copied and written as the JSON kept with it; or, without kept, a document of its own.
struct WorkspaceDocumentAnswer {
  std::shared_ptr<const KeptDocumentEncoding> kept;
  WorkspaceDocument own;
  [[nodiscard]] const WorkspaceDocument& document() const { return kept ? *kept->source : own; }
};

}  // namespace pluvo::service::documentrecords

namespace pluvo::json {

template <>
struct Codec<service::documentrecords::WorkspaceDocumentAnswer> {
  static void Write(Writer& w, const service::documentrecords::WorkspaceDocumentAnswer& v) {
    if (v.kept) return w.EncodedJSON(v.kept->json);
    internal::Encode(w, v.own, 0);
  }
  static void Read(Reader& r, service::documentrecords::WorkspaceDocumentAnswer* v) {
    v->kept = nullptr;
    internal::Decode(r, &v->own);
  }
};

}  // namespace pluvo::json
