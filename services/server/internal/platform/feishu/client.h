// The Feishu open platform for one app: the bot's identity and group chats, sending and
// updating messages, and the event long connection over which Feishu pushes messages,
// card presses and chat removals. Events of another app, tenant or sender kind are
// dropped here, so the bridge only sees what belongs to its own app.
//
//   std::shared_ptr<feishu::Client> client = feishu::New(app_id, secret);
//   PLUVO_ASSIGN_OR_RETURN(FeishuIdentity bot, client->Identity(ctx));
//   PLUVO_TRY(client->Run(ctx, bot.open_id, sink));   // blocks until the connection ends
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/feishu/records.h"

namespace pluvo::platform::feishu {

// The default open-platform address.
inline constexpr std::string_view kOpenBaseURL = "https://open.feishu.cn";

// A refusal by the platform: its result code and the HTTP status.
struct APIError {
  int64_t code = 0;
  int status = 0;
};
// The error of an APIError; its text is "feishu API error (code=%d, status=%d)".
Error MakeAPIError(const APIError& refusal);
// The refusal inside err, when err is (or wraps) one.
bool AsAPIError(const Error& err, APIError* out);

// The callbacks of the long connection; they arrive on the connection's own threads.
struct Sink {
  std::function<Error(const Context&, const FeishuMessage&)> message;
  std::function<Error(const Context&, const FeishuChatRemoved&)> chat_removed;
  std::function<Error(const Context&, const FeishuCardAction&)> action;
  std::function<void(const std::string&)> state;
};

class Client {
 public:
  virtual ~Client() = default;
  // The chat with that id among the bot's chats; ErrFeishuNotFound when it is not there.
  virtual Result<FeishuChat> Chat(const Context& ctx, std::string_view chat_id) = 0;
  virtual Result<FeishuChats> Chats(const Context& ctx, std::string_view page_token) = 0;
  virtual Result<FeishuIdentity> Identity(const Context& ctx) = 0;
  // Holds the event long connection until ctx ends or the connection gives up.
  virtual Error Run(const Context& ctx, const std::string& bot_open_id, const Sink& sink) = 0;
  // Sends the delivery and gives the Feishu message id.
  virtual Result<std::string> Send(const Context& ctx, const FeishuDelivery& delivery) = 0;
  virtual Error Update(const Context& ctx, std::string_view message_id,
                       std::string_view content) = 0;
};

struct Options {
  // The open platform's address; tests give a loopback one.
  std::string base_url = std::string(kOpenBaseURL);
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
};

std::shared_ptr<Client> New(const std::string& app_id, const std::string& app_secret,
                            Options options = {});

// The event rules, for the client's handlers and their tests.
namespace events {
// The message of an "im.message.receive_v1" event body, when it belongs to app_id.
bool NormalizeMessage(std::string_view app_id, std::string_view bot_open_id,
                      std::string_view event_json, FeishuMessage* out);
// The text of a post's content and whether the post is supported.
bool PostText(std::string_view content, std::string_view bot_open_id, std::string* text);
// The press of a "card.action.trigger" event body, when it belongs to app_id.
bool NormalizeCardAction(std::string_view app_id, std::string_view event_json,
                         FeishuCardAction* out);
// The removal of an "im.chat.member.bot.deleted_v1" or "im.chat.disbanded_v1" event.
bool NormalizeChatRemoved(std::string_view app_id, std::string_view event_json,
                          FeishuChatRemoved* out);
// The JSON answer to a card press: a toast of "success" or "error".
std::string CardToast(bool accepted);
}  // namespace events

}  // namespace pluvo::platform::feishu
