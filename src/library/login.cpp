#include "base/timefmt.h"
#include "base/utf8_path.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

std::string loginURL(const service::DeviceCode& code, bool local) {
  if (service::BrowserURL(code.VerificationURIComplete) || local) return code.VerificationURIComplete;
  return code.VerificationURI;
}

bool Manager::localAPI() const {
  return cfg.API.starts_with("http://127.0.0.1") || cfg.API.starts_with("http://localhost");
}

std::string Manager::token() {
  base::Lock lk(mu);
  return signIn.saved.Token;
}

base::Result<LoginState> Manager::StartLogin() {
  CancelLogin();
  auto [flow, cancelFlow] = base::withCancel(ctx);
  service::DeviceCode code;
  {
    auto [c, cancel] = base::withTimeout(flow, std::chrono::seconds(20));
    auto r = appClient("").StartLogin(c, cfg.DeviceName, *cfg.PollClock);
    cancel();
    if (!r) {
      cancelFlow();
      return base::fail(userError(r.error()));
    }
    code = std::move(*r);
  }
  LoginState st;
  st.UserCode = code.UserCode;
  st.URL = loginURL(code, localAPI());
  // The expiry shown is the wall-clock time at which the code was accepted plus
  // its lifetime; Started itself is a steady-clock point.
  auto acceptedAt = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - code.Started);
  st.ExpiresAt = base::rfc3339Local(acceptedAt + std::chrono::seconds(code.ExpiresIn));
  auto mine = std::make_shared<const LoginState>(st);
  base::CancelFunc replaced;
  {
    base::Lock lk(mu);
    signIn.login = mine;
    // A sign-in started at the same time as this one loses: its waiter ends now
    // instead of polling until its code expires.
    replaced = std::exchange(signIn.stop, cancelFlow);
  }
  if (replaced) replaced();
  changed();
  go([this, flow, cancelFlow, code, mine](const base::Context&) { loginWaiter(flow, cancelFlow, code, mine); });
  return st;
}

void Manager::loginWaiter(const base::Context& flow, base::CancelFunc cancel, service::DeviceCode code,
                          std::shared_ptr<const LoginState> mine) {
  service::Client client = appClient("");
  auto r = client.WaitForLogin(flow, code, *cfg.PollClock);
  service::Saved copy;
  {
    base::Lock lk(mu);
    if (signIn.login != mine) {
      lk.unlock();
      cancel();
      return;
    }
    if (!r) {
      if (flow.done()) {
        signIn.login.reset();
      } else {
        LoginState failedState;
        failedState.Error = userError(r.error()).message();
        signIn.login = std::make_shared<const LoginState>(failedState);
      }
      signIn.stop = nullptr;
      lk.unlock();
      cancel();
      changed();
      return;
    }
    service::Saved fresh;
    fresh.Token = r->Token;
    fresh.DeviceID = r->DeviceID;
    fresh.Acc = r->Acc;
    signIn.saved = fresh;
    page.tell("");
    signIn.login.reset();
    signIn.stop = nullptr;
    copy = signIn.saved;
  }
  cancel();
  if (auto w = service::SaveSession(base::pathFromUtf8(cfg.ConfigDir) / "session.json", copy); !w)
    setNotice(msg::sessionNotSaved(w.error().message()));
  changed();
  auto [c, cancelRefresh] = base::withTimeout(ctx, std::chrono::seconds(60));
  (void)refresh(c, true);
  cancelRefresh();
}

void Manager::CancelLogin() {
  std::shared_ptr<const LoginState> old;
  base::CancelFunc stopFlow;
  {
    base::Lock lk(mu);
    old = std::move(signIn.login);
    stopFlow = std::move(signIn.stop);
    signIn.login.reset();
    signIn.stop = nullptr;
  }
  if (stopFlow) stopFlow();
  if (old) changed();
}

base::Result<void> Manager::Logout() {
  std::string tok = token();
  if (!tok.empty()) {
    auto client = appClient(tok);
    auto [c, cancel] = base::withTimeout(ctx, std::chrono::seconds(8));
    (void)client.Logout(c);
    cancel();
    forgetSharedLogins(tok);
  }
  dropSession("");
  // The page gets its answer as soon as the device is signed out here; the
  // refresh that shows the anonymous catalogue follows in the background.
  refreshAfterChange(std::chrono::seconds(30));
  return {};
}

void Manager::dropSession(std::string noticeText) {
  {
    base::Lock lk(mu);
    signIn.saved = service::Saved{};
    page.tell(std::move(noticeText));
    for (auto& [product, job] : jobs.table)
      if (job.cancel) job.cancel();
    std::erase_if(jobs.table, [](const auto& kv) { return kv.second.pub.Phase == Phase::waiting; });
    jobs.queue.clear();
  }
  (void)service::DeleteSession(base::pathFromUtf8(cfg.ConfigDir) / "session.json");
  changed();
}

}  // namespace library
