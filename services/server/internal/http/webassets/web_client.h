// The web client compiled into the executable: every file of web/dist at build time,
// rooted at its top, so that index.html is at the root of the tree.
//
//   PLUVO_ASSIGN_OR_RETURN(http::system::StaticTree tree, webassets::WebClientTree());
//   http::system::SPA spa = http::system::NewSPA(tree);
#pragma once

#include "packages/base/result.h"
#include "services/server/internal/http/system/static_tree.h"

namespace pluvo::http::webassets {

// The same tree on every call; the bytes live as long as the program.
[[nodiscard]] Result<system::StaticTree> WebClientTree();

}  // namespace pluvo::http::webassets
