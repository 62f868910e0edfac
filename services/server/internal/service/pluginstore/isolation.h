// Calls into code a plug-in package declares or supplies run isolated: an unexpected failure
// (an exception) becomes an error of that plug-in only, so one broken package cannot stop
// the others or the application.
//
//   PLUVO_TRY(PluginCall(id, "activation", [&] { return Activate(record); }));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::service::pluginstore {

// The operation's error, or "plugin <id> failed during <phase>" when it threw; the caught
// value itself is neither logged nor returned.
Error PluginCall(std::string_view id, std::string_view phase, const std::function<Error()>& op);

}  // namespace pluvo::service::pluginstore
