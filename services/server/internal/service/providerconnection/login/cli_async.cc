/*
 * Wraps a provider so that its calls run inside an admission from the sign-in: Use gives a context
 * and a release, the provider gets that context, and the release runs when the call returns. A
 * submission passes up to three checks in order, admission, account and project session, before
 * the provider sees it. Receipts, observing and cancelling are looked up on the provider with
 * dynamic_cast at each call, so the wrapper offers these faces whatever it wraps.
 */
#include "services/server/internal/service/providerconnection/login/cli_async.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/generationengine/errors.h"

namespace pluvo::service::providerconnection::login {
namespace {

namespace gen = generationengine;

// Releases an admission on every way out of a call.
class AdmissionHold {
 public:
  explicit AdmissionHold(std::function<void()> release) : release_(std::move(release)) {}
  // A copy would run the same release a second time.
  AdmissionHold(const AdmissionHold&) = delete;
  AdmissionHold& operator=(const AdmissionHold&) = delete;
  ~AdmissionHold() {
    // Calling an empty std::function throws, which would end the process from a destructor.
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

}  // namespace

CLIAsync::CLIAsync(std::shared_ptr<gen::AsyncProvider> provider,
                   std::shared_ptr<CLIAuthentication> login, ProjectSession session)
    : provider_(std::move(provider)), login_(std::move(login)), session_(std::move(session)) {}

Result<gen::TaskHandle> CLIAsync::Submit(const Context& ctx, const gen::Request& request,
                                         const std::string& attempt_id) {
  // The null publish becomes an empty function, which sends the call down the plain Submit path.
  return SubmitWithReceipt(ctx, request, attempt_id, nullptr);
}

Result<gen::TaskHandle> CLIAsync::SubmitWithReceipt(const Context& ctx, const gen::Request& request,
                                                    const std::string& attempt_id,
                                                    const Publish& publish) {
  Result<Admission> use = login_->Use(ctx);
  // The sign-in's own reason stays out of the answer: it may name the environment.
  if (!use.ok()) {
    return Errorf("%w: 登录环境暂不可用 / Login environment unavailable", gen::ErrNotSubmitted());
  }
  // Held from here on, so the early returns below release too; the return value is built before
  // the hold is destroyed.
  AdmissionHold hold(use->release);
  const Context& admitted = use->ctx;
  Result<std::string> account = login_->CurrentAccount(admitted);
  if (!account.ok()) return Errorf("%w: %v", gen::ErrNotSubmitted(), account.error());

  // request is const, so the session id goes into a copy.
  gen::Request prepared = request;
  if (!request.project_id.empty() && session_) {
    Result<std::string> session =
        session_(admitted, *account, request.project_id, request.project_name);
    if (!session.ok()) {
      return Errorf("%w: 项目会话暂不可用 / Project session unavailable", gen::ErrNotSubmitted());
    }
    prepared.provider_session_id = *session;
  }
  // Without the receipt face the submission still goes ahead, but this code does not call publish.
  if (publish) {
    if (auto* receipts = dynamic_cast<gen::ReceiptSubmitter*>(provider_.get())) {
      return receipts->SubmitWithReceipt(admitted, prepared, attempt_id, publish);
    }
  }
  return provider_->Submit(admitted, prepared, attempt_id);
}

Result<gen::TaskUpdate> CLIAsync::Poll(const Context& ctx, const gen::TaskHandle& handle) {
  PLUVO_ASSIGN_OR_RETURN(Admission use, login_->Use(ctx));
  AdmissionHold hold(use.release);
  return provider_->Poll(use.ctx, handle);
}

Result<gen::TaskUpdate> CLIAsync::Observe(const Context& ctx, const gen::TaskHandle& handle) {
  PLUVO_ASSIGN_OR_RETURN(Admission use, login_->Use(ctx));
  AdmissionHold hold(use.release);
  if (auto* observer = dynamic_cast<gen::AsyncObserver*>(provider_.get())) {
    return observer->Observe(use.ctx, handle);
  }
  return provider_->Poll(use.ctx, handle);
}

Result<bool> CLIAsync::Cancel(const Context& ctx, const gen::TaskHandle& handle) {
  PLUVO_ASSIGN_OR_RETURN(Admission use, login_->Use(ctx));
  AdmissionHold hold(use.release);
  // Admission comes before the face is looked up, so a refused sign-in is an error even for a
  // provider that cannot cancel.
  if (auto* canceler = dynamic_cast<gen::AsyncCanceler*>(provider_.get())) {
    return canceler->Cancel(use.ctx, handle);
  }
  return false;
}

std::shared_ptr<gen::AsyncProvider> NewCLIAsync(std::shared_ptr<gen::AsyncProvider> provider,
                                                std::shared_ptr<CLIAuthentication> login,
                                                ProjectSession session) {
  return std::make_shared<CLIAsync>(std::move(provider), std::move(login), std::move(session));
}

}  // namespace pluvo::service::providerconnection::login
