/*
 * Binds the URL patterns of the generation area to handler methods, with one RegisterRoutes
 * overload for each handler type. Registration only stores lambdas, and a handler method runs when
 * a request matches its method and pattern. Each lambda holds its own copy of the handler value,
 * so the object passed in may go away once RegisterRoutes returns. Account-wide patterns go on
 * groups.api and those of one project on groups.project. The Routes functions pair a handler with
 * its overload and return the FeatureRoutes value that the route table calls later.
 */
#include "services/server/internal/http/generationroutes/routes.h"

#include <utility>

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// The list, read-all and event-stream routes, and the read mark of one notification when
// with_single is set.
void RegisterGenerationNotificationRoutes(httpserver::RouteGroup& api, const GenerationTasks& t,
                                          bool with_single) {
  // The lambdas are not mutable, so the captured copy is const and each handler method called here
  // has to be const as well.
  api.Get("/generation/notifications",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationNotifications(req, w); });
  // The fixed "read" is the third segment here, while the single mark below has the id third and
  // "read" fourth. The two PATCH patterns differ in length and cannot match the same path.
  api.Patch("/generation/notifications/read", [t](Request& req, ResponseWriter& w) {
    t.HandleMarkAllGenerationNotificationsRead(req, w);
  });
  api.Get("/generation/notifications/events",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationNotificationEvents(req, w); });
  // With with_single false the function stops after three routes; with true it adds the fourth,
  // which needs a notification id in the path.
  if (!with_single) return;
  api.Patch("/generation/notifications/:notificationId/read", [t](Request& req, ResponseWriter& w) {
    t.HandleMarkGenerationNotificationRead(req, w);
  });
}

// The routes on single tasks and their assets, all account-wide. The task handlers look up
// "taskId" and "assetIndex" by name, so renaming a placeholder here means changing the lookup
// there too.
void RegisterGenerationTaskRoutes(httpserver::RouteGroup& api, const GenerationTasks& t) {
  api.Get("/generation/tasks",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationTasks(req, w); });
  api.Get("/generation/tasks/:taskId",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationTask(req, w); });
  // Confirm, retry and cancel are POSTs on a sub-path of the task, which keeps the plain task path
  // for reading and deleting.
  api.Post("/generation/tasks/:taskId/confirm-remote-ended",
           [t](Request& req, ResponseWriter& w) { t.HandleConfirmGenerationRemoteEnded(req, w); });
  api.Post("/generation/tasks/:taskId/retry",
           [t](Request& req, ResponseWriter& w) { t.HandleRetryGenerationTask(req, w); });
  api.Post("/generation/tasks/:taskId/cancel",
           [t](Request& req, ResponseWriter& w) { t.HandleCancelGenerationTask(req, w); });
  // assetIndex is a position in the path, not an id. The handler answers 400 to an empty or
  // unparsable one before it calls the service.
  api.Patch("/generation/tasks/:taskId/assets/:assetIndex",
            [t](Request& req, ResponseWriter& w) { t.HandleUpdateGenerationTaskAsset(req, w); });
  api.Delete("/generation/tasks/:taskId/assets/:assetIndex",
             [t](Request& req, ResponseWriter& w) { t.HandleDeleteGenerationTaskAsset(req, w); });
  // Differs from the asset deletion above by its length: this pattern ends at the task id, so a
  // path with "/assets/2" behind the id does not reach it.
  api.Delete("/generation/tasks/:taskId",
             [t](Request& req, ResponseWriter& w) { t.HandleDeleteGenerationTask(req, w); });
  // Despite the handler's name, this polls the result of whatever task the id names and answers
  // with a message response, not with a task record.
  api.Get("/generation/tasks/:taskId/result",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationVideo(req, w); });
}

// A project's selections, prompt preview and storyboard videos.
void RegisterProjectGenerationRoutes(httpserver::RouteGroup& project, const GenerationTasks& t) {
  // Reading and changing the selections share one path and differ by method, while a deletion
  // names its selection in the path.
  project.Get("/generation/selected-assets",
              [t](Request& req, ResponseWriter& w) { t.HandleSelectedGenerationAssets(req, w); });
  project.Post("/generation/provider-prompt-preview", [t](Request& req, ResponseWriter& w) {
    t.HandleGenerationProviderPromptPreview(req, w);
  });
  project.Post("/generation/selected-assets", [t](Request& req, ResponseWriter& w) {
    t.HandleUpdateSelectedGenerationAsset(req, w);
  });
  project.Delete(
      "/generation/selected-assets/:selectedAssetId",
      [t](Request& req, ResponseWriter& w) { t.HandleDeleteSelectedGenerationAsset(req, w); });
  // The one route of this function outside "/generation": it sits under the project's workspace
  // path.
  project.Get("/workspace/storyboard-video-resources",
              [t](Request& req, ResponseWriter& w) { t.HandleStoryboardVideoResources(req, w); });
}

// A project's notifications.
void RegisterProjectGenerationNotificationRoutes(httpserver::RouteGroup& project,
                                                 const GenerationTasks& t) {
  // The same three paths as the account-wide routes, but on the project group and with handler
  // methods of their own. No single read mark is registered here; that route exists only on the
  // account-wide group.
  project.Get("/generation/notifications", [t](Request& req, ResponseWriter& w) {
    t.HandleProjectGenerationNotifications(req, w);
  });
  project.Patch("/generation/notifications/read", [t](Request& req, ResponseWriter& w) {
    t.HandleMarkAllProjectGenerationNotificationsRead(req, w);
  });
  project.Get("/generation/notifications/events", [t](Request& req, ResponseWriter& w) {
    t.HandleProjectGenerationNotificationEvents(req, w);
  });
}

}  // namespace

// Registers everything that GenerationTasks serves, on both groups. Any setting made with the
// With... methods has to be in place before this call, because the lambdas keep the value as it is
// now.
void RegisterRoutes(routes::APIGroups& groups, const GenerationTasks& handler) {
  const GenerationTasks t = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/generation/models",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationModels(req, w); });
  api.Post("/generation/estimate",
           [t](Request& req, ResponseWriter& w) { t.HandleGenerationEstimate(req, w); });
  api.Post("/generation/voice-preview",
           [t](Request& req, ResponseWriter& w) { t.HandleGenerationVoicePreview(req, w); });
  api.Get("/generation/voice-previews/:routeId/:voiceId",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationVoicePreviewContent(req, w); });
  // The paths say "sessions" where the handler methods say conversation; both mean the record that
  // sessionId names.
  api.Get("/generation/sessions",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationConversations(req, w); });
  api.Post("/generation/sessions",
           [t](Request& req, ResponseWriter& w) { t.HandleCreateGenerationConversation(req, w); });
  api.Delete("/generation/sessions/:sessionId", [t](Request& req, ResponseWriter& w) {
    t.HandleDeleteGenerationConversation(req, w);
  });
  // Lists through the same code as "/generation/tasks", with the session taken from the path
  // first.
  api.Get("/generation/sessions/:sessionId/tasks",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationSessionTasks(req, w); });
  api.Post("/generation/sessions/:sessionId/media-assets/import",
           [t](Request& req, ResponseWriter& w) { t.HandleImportGenerationMediaAssets(req, w); });
  api.Post("/generation/sessions/:sessionId/messages",
           [t](Request& req, ResponseWriter& w) { t.HandleGenerationMessage(req, w); });
  api.Post("/generation/batches",
           [t](Request& req, ResponseWriter& w) { t.HandleCreateGenerationBatch(req, w); });
  api.Get("/generation/batches/:batchId/tasks",
          [t](Request& req, ResponseWriter& w) { t.HandleGenerationBatchTasks(req, w); });
  // Streaming has its own path one segment below "messages", so the pattern alone decides whether
  // a message is answered as a whole or as a stream.
  api.Post("/generation/sessions/:sessionId/messages/stream",
           [t](Request& req, ResponseWriter& w) { t.HandleGenerationTextStream(req, w); });
  // The helpers receive the same t, so the account-wide and the project routes run with equal
  // settings.
  RegisterGenerationNotificationRoutes(api, t, /*with_single=*/true);
  RegisterGenerationTaskRoutes(api, t);
  RegisterProjectGenerationRoutes(groups.project, t);
  RegisterProjectGenerationNotificationRoutes(groups.project, t);
}

// Session preferences belong to a separate handler type, though their path continues the session
// paths of GenerationTasks.
void RegisterRoutes(routes::APIGroups& groups, const GenerationPreferences& handler) {
  const GenerationPreferences p = handler;
  groups.api.Get("/generation/sessions/:sessionId/preferences",
                 [p](Request& req, ResponseWriter& w) { p.HandleGenerationPreferences(req, w); });
  groups.api.Put(
      "/generation/sessions/:sessionId/preferences",
      [p](Request& req, ResponseWriter& w) { p.HandlePutGenerationPreferences(req, w); });
}

// The queue view is read-only: a single GET under "/debug". Changing the limits goes through the
// settings routes below.
void RegisterRoutes(routes::APIGroups& groups, const GenerationQueues& handler) {
  const GenerationQueues q = handler;
  groups.api.Get("/debug/generation-queues",
                 [q](Request& req, ResponseWriter& w) { q.HandleList(req, w); });
}

// Reading and updating share one path, so a client can GET the settings and PUT its change to the
// same address.
void RegisterRoutes(routes::APIGroups& groups, const GenerationQueueSettings& handler) {
  const GenerationQueueSettings s = handler;
  groups.api.Get("/settings/generation/queues",
                 [s](Request& req, ResponseWriter& w) { s.HandleList(req, w); });
  groups.api.Put("/settings/generation/queues",
                 [s](Request& req, ResponseWriter& w) { s.HandleUpdate(req, w); });
}

// All three routes are on the project group. Their first segment is "generation-list-assets", a
// name of its own and not a sub-path of "/generation".
void RegisterRoutes(routes::APIGroups& groups, const GenerationListAssets& handler) {
  const GenerationListAssets l = handler;
  httpserver::RouteGroup& project = groups.project;
  project.Get("/generation-list-assets",
              [l](Request& req, ResponseWriter& w) { l.HandleGenerationListAssets(req, w); });
  project.Post("/generation-list-assets",
               [l](Request& req, ResponseWriter& w) { l.HandleAddGenerationListAssets(req, w); });
  project.Delete("/generation-list-assets/:assetId", [l](Request& req, ResponseWriter& w) {
    l.HandleDeleteGenerationListAsset(req, w);
  });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(GenerationTasks handler) {
  // The address of RegisterRoutes alone would be ambiguous among the five overloads; the explicit
  // template argument supplies the parameter type that selects one. The handler came in by value,
  // so moving it on leaves the caller's object alone.
  return routes::BindRoutes<GenerationTasks>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(GenerationPreferences handler) {
  return routes::BindRoutes<GenerationPreferences>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(GenerationQueues handler) {
  return routes::BindRoutes<GenerationQueues>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(GenerationQueueSettings handler) {
  return routes::BindRoutes<GenerationQueueSettings>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(GenerationListAssets handler) {
  return routes::BindRoutes<GenerationListAssets>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::generationroutes
