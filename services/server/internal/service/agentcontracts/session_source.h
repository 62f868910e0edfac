// Where an agent session came from outside the studio: the chat on a messaging platform it is
// bound to, as the session lists show it.
//
//   SessionSource source{.platform = "bot", .chat_type = "group", .name = "Writers"};
#pragma once

#include <string>

#include "packages/base/json.h"

namespace pluvo::service::agentcontracts {

struct SessionSource {
  std::string platform;   // the messaging platform
  std::string chat_type;  // the platform's word for the kind of chat
  std::string name;       // the chat's name as the list shows it

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("platform", &SessionSource::platform),
                      json::Field("chatType", &SessionSource::chat_type),
                      json::Field("name", &SessionSource::name));
};

}  // namespace pluvo::service::agentcontracts
