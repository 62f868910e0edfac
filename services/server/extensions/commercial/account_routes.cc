// The account routes below /api/v1/account: the session, browser sign-in (desktop), sign-out,
// the account summary, usage, billing sources, links and reference uploads (desktop). Each
// handler calls one operation of the account service and answers through one error mapping.
// Every answer, errors included, carries "Cache-Control: no-store".
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/extensions/commercial/edition.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::extensions::commercial {

namespace {

namespace account = commercialruntime::account;
namespace response = http::response;
using httpserver::Request;
using httpserver::ResponseWriter;

// Sent with 503 when no account service was found at registration. It asks for a restart because
// Bind does not look the service up again.
constexpr std::string_view kAccountMissingMessage =
    "Quorvel 账号服务暂不可用，请检查账号服务地址后重启";
// Stands in for the error's own text in answers of 500 and above.
constexpr std::string_view kAccountRemoteMessage = "Quorvel 账号服务暂不可用";

// kJsonFields ties the JSON key to the member; the decoder and the encoder work from this table,
// so a new field has to be listed there too.
struct BeginLoginBody {
  std::string intent;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("intent", &BeginLoginBody::intent));
};

struct BenefitSourceBody {
  std::string source;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("source", &BenefitSourceBody::source));
};

// Repeats the source from the request once the service has accepted it.
struct BenefitSourceSelected {
  std::string selected;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("selected", &BenefitSourceSelected::selected));
};

// The default value is the whole answer, so the sign-out handler returns it as LoggedOut{}.
struct LoggedOut {
  bool logged_out = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("loggedOut", &LoggedOut::logged_out));
};

struct UploadedReference {
  std::string url;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("url", &UploadedReference::url));
};

// The shared error mapping of the account routes.
void WriteAccountError(Request& req, ResponseWriter& w, const Error& err, int fallback) {
  // Comes before the status mapping and ignores fallback: the caller has to choose a source first,
  // and the reason code lets the client recognize that without reading the message.
  if (account::BenefitSourceRequired(err)) {
    response::ErrorWithReason(req, w, 409, "account.benefit_source_required", {}, err.Message());
    return;
  }
  // The fallback holds unless the error is one of the known kinds. With a fallback of 502, an
  // expired sign-in gives 401, an unknown login 404, and anything else stays 502.
  int status = fallback;
  if (Is(err, account::ErrSignInExpired())) {
    status = 401;
  } else if (Is(err, account::ErrLoginNotFound())) {
    status = 404;
  }
  // Below 500 the caller sees the error's own text, so a route that passes 400 as fallback exposes
  // the service's messages. From 500 up the fixed text is sent and the error goes to Fail
  // separately.
  if (status < 500) {
    response::Error(req, w, status, strings::TrimSpaceCopy(err.Message()));
    return;
  }
  response::Fail(req, w, status, kAccountRemoteMessage, err);
}

// Binds a handler to the account service; without one every request answers 503 and logs
// why the service is missing.
class AccountRoutes {
 public:
  explicit AccountRoutes(CommercialEdition& edition) : edition_(edition) {}

  using Body = std::function<void(account::Service&, Request&, ResponseWriter&)>;
  // Looks the service up once, at registration, and not per request. The handler keeps a bare
  // pointer, so the service has to outlive the router. It does not capture this object, which may
  // therefore be a local of the registering function.
  httpserver::Handler Bind(Body body) const {
    account::Service* service = nullptr;
    Error missing;
    if (Result<account::Service*> found = edition_.Account(); found.ok()) {
      service = *found;
    } else {
      // Kept by value in the handler, so that each later 503 can still report the original cause.
      missing = found.error();
    }
    return [service, missing, body = std::move(body)](Request& req, ResponseWriter& w) {
      if (service == nullptr) {
        response::Fail(req, w, 503, kAccountMissingMessage, missing);
        return;
      }
      body(*service, req, w);
    };
  }

 private:
  CommercialEdition& edition_;
};

// Answers value or maps the failure with the route's fallback status.
template <typename T>
void Answer(Request& req, ResponseWriter& w, const Result<T>& got, int fallback) {
  if (!got.ok()) return WriteAccountError(req, w, got.error(), fallback);
  response::OK(req, w, *got);
}

// The fallback applies only when FindQuery finds no value; an empty string it does find is passed
// on as it is.
std::string QueryOr(const Request& req, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = req.FindQuery(name);
  if (!value) return std::string(fallback);
  return *value;
}

}  // namespace

void RegisterCommercialAccountRoutes(CommercialEdition& edition, httpserver::Router& engine,
                                     const http::router::RuntimeExtensionServices&) {
  httpserver::RouteGroup group = engine.Group("/api/v1/account");
  // The header is set before next() runs, because a handler may send the head of its answer, and a
  // header added after that would come too late.
  group.Use([](Request&, ResponseWriter& w, const httpserver::Next& next) {
    w.Header().Set("Cache-Control", "no-store");
    next();
  });
  const AccountRoutes routes(edition);
  // Given to the three routes that read a body: login, benefit source and reference uploads.
  const httpserver::RouteOptions bounded{.body_limit = kCommercialBodyLimit};
  // Decided once at registration. In web mode the login and upload routes are not added at all, so
  // their handlers need no check of the mode.
  const bool desktop = !edition.WebMode();

  group.Get("/session", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    Answer(req, w, svc.GetSession(req.Context()), 502);
  }));
  if (desktop) {
    group.Post("/login", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
      Result<BeginLoginBody> body = DecodeCommercialJSON<BeginLoginBody>(req);
      // A body that cannot be decoded is the caller's mistake and ends here with 400, before the
      // account service is asked.
      if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
      Answer(req, w, svc.BeginLogin(req.Context(), body->intent), 502);
    }),
               bounded);
    group.Get("/login/:loginId",
              routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
                // An id that the service reports as not found becomes 404 through the shared
                // mapping, in spite of the 502 given here.
                Answer(req, w, svc.GetLogin(req.Param("loginId")), 502);
              }));
    group.Delete("/login/:loginId",
                 routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
                   Answer(req, w, svc.CancelLogin(req.Param("loginId")), 502);
                 }));
  }
  group.Delete("/session", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    // Logout gives a bare Error without a value, so Answer does not fit and the two outcomes are
    // written out.
    if (Error err = svc.Logout(req.Context())) return WriteAccountError(req, w, err, 502);
    response::OK(req, w, LoggedOut{});
  }));
  group.Get("/commercial", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    Answer(req, w, svc.CommercialAccount(req.Context()), 502);
  }));
  group.Get("/benefit-sources",
            routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
              Answer(req, w, svc.ListBenefitSources(req.Context()), 502);
            }));
  // Lenient as the web client expects (undeclared keys and what follows the value are
  // ignored), but bounded like every other body of the edition.
  group.Post("/benefit-source",
             routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
               // The steps below share one err, and the first failure decides the answer: no body,
               // an unreadable or oversized one, or text that is not valid JSON. Each of them
               // leads to the same exit.
               BenefitSourceBody body;
               Error err;
               if (!req.HasBody()) {
                 err = Error("invalid request");
               } else if (Result<std::string_view> text = req.Body(); !text.ok()) {
                 err = text.error();
               } else {
                 err = json::Unmarshal(*text, &body, {.allow_unknown_fields = true});
               }
               // Runs only if decoding succeeded, so a broken body cannot change the selected
               // source.
               if (!err) err = svc.SelectBenefitSource(req.Context(), body.source);
               // With 400 as fallback, an unmapped failure keeps its own message, where 502 would
               // replace it with the fixed text. A required source or an expired sign-in still
               // gives 409 or 401.
               if (err) return WriteAccountError(req, w, err, 400);
               response::OK(req, w, BenefitSourceSelected{.selected = body.source});
             }),
             bounded);
  group.Get("/usage", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    // The values go on as text; nothing here parses them or checks their range, so "days" reaches
    // the service as sent, or as "30" when absent.
    Answer(req, w,
           svc.Usage(req.Context(), QueryOr(req, "days", "30"), req.Query("source"),
                     req.Query("member")),
           502);
  }));
  group.Get("/usage/tasks", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    // Without parameters this asks for page "1" with "20" entries.
    Answer(req, w,
           svc.UsageTasks(req.Context(), QueryOr(req, "page", "1"), QueryOr(req, "pageSize", "20"),
                          req.Query("source"), req.Query("member")),
           502);
  }));
  group.Get("/links", routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
    Answer(req, w, svc.Links(), 502);
  }));
  if (desktop) {
    group.Post("/reference-uploads",
               routes.Bind([](account::Service& svc, Request& req, ResponseWriter& w) {
                 Result<account::ReferenceUploadRequest> body =
                     DecodeCommercialJSON<account::ReferenceUploadRequest>(req);
                 if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
                 Result<std::string> url = svc.UploadReference(req.Context(), *body);
                 // Uses 400 like the benefit source route, so the caller learns why the upload was
                 // refused.
                 if (!url.ok()) return WriteAccountError(req, w, url.error(), 400);
                 response::OK(req, w, UploadedReference{.url = *url});
               }),
               bounded);
  }
}

}  // namespace pluvo::extensions::commercial
