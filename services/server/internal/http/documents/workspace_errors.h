// The error answers the workspace handlers share: the unavailable writer (documents
// read-only, history unavailable: 503), the mutation writer of document writes, the
// relation writer of lineage routes, and the short mapping of deletions and section
// mentions.
#pragma once

#include <functional>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::documents {

// Tests that may be absent; an absent one never matches.
using ErrorPredicate = std::function<bool(const Error&)>;

struct ErrorTests {
  ErrorPredicate is_not_found;
  ErrorPredicate is_version_conflict;
};

// True when it answered: 503 workspace.documents_read_only "文档当前为只读" or
// workspace.document_history_unavailable "文档历史暂不可用".
bool WriteDocumentUnavailableError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                   const Error& err);

// Unavailable; invalid input 400 with its text; not found 404 workspace.document_not_found
// "文档不存在"; version conflict 409 with its text; anything else 500 "internal error".
void WriteDocumentMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err);

// Unavailable; not found 404 workspace.source_not_found "来源文档或节点不存在"; a version or
// relation conflict 409 and a relation validation error 400 with their texts; anything
// else 500 "internal error".
void WriteDocumentRelationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err);

// Not found 404 workspace.document_not_found "文档不存在"; version conflict 409 with its
// text; the service's refusals 400 with their text; a storage failure 500 "internal
// error", logged.
void WriteDocumentShortError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const ErrorTests& tests, const Error& err);

}  // namespace pluvo::http::documents
