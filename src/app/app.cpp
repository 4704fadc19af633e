#include "app/app.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "service/client.h"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshTimeout = 60s;

// Development set-ups with a local service may open that service's own pages.
bool localDevPage(std::string_view address) {
  const char* api = std::getenv("VELKRAN_API");
  if (!api || !*api) return false;
  return address.starts_with("http://127.0.0.1:") || address.starts_with("http://localhost:");
}

}  // namespace

std::string defaultAccountURL() { return "https://" + service::WebDomain() + "/de/konto/"; }

base::Context App::context() const {
  std::lock_guard lock(ctxMu_);
  return ctx ? *ctx : base::Context::background();
}

bool App::started() const {
  std::lock_guard lock(ctxMu_);
  return ctx.has_value();
}

void App::openServicePage(const std::string& address) {
  if (!service::BrowserURL(address) && !localDevPage(address)) return;
  if (ui) ui->OpenURL(address);
}

library::State App::State() { return m->Snapshot(); }

base::Result<library::LoginState> App::Login() {
  auto st = m->StartLogin();
  if (!st) return st;
  openServicePage(st->URL);
  return st;
}

void App::OpenLogin() {
  auto snap = m->Snapshot();
  if (snap.Login) openServicePage(snap.Login->URL);
}

void App::CancelLogin() { m->CancelLogin(); }

base::Result<void> App::Logout() { return m->Logout(); }

base::Result<void> App::Refresh() {
  auto [c, cancel] = base::withTimeout(context(), kRefreshTimeout);
  auto res = m->Refresh(c);
  cancel();
  return res;
}

base::Result<void> App::Install(const std::string& product) { return m->Install(product); }

void App::Cancel(const std::string& product) { m->Cancel(product); }

void App::PauseDownloads() { m->PauseDownloads(); }

void App::ResumeDownloads() { m->ResumeDownloads(); }

void App::OpenAccount() {
  auto snap = m->Snapshot();
  openServicePage(snap.LibraryURL.empty() ? defaultAccountURL() : snap.LibraryURL);
}

base::Result<std::string> App::ChooseLibraryDir() {
  std::string start = m->Settings().LibraryDir;
  std::error_code ec;
  if (start.empty() || !std::filesystem::is_directory(start, ec)) start.clear();
  if (!ui) return base::fail("Das Fenster ist nicht bereit.");
  return ui->PickDir("Spieleordner wählen", start, true);
}

base::Result<void> App::SaveSettings(const library::Settings& s) { return m->SetSettings(s); }

void App::startup(const base::Context& windowCtx) {
  {
    std::lock_guard lock(ctxMu_);
    ctx = windowCtx;
  }
  m->OnChange([this] {
    if (ui) ui->Emit("state", base::toJson(m->Snapshot()));
  });
  m->Start();
}

bool App::beforeClose() {
  if (!m->Busy()) return false;
  if (!ui) return false;
  auto answer = ui->Ask("Velkran beenden?",
                        "Ein Download läuft noch. Beim nächsten Start geht er an derselben Stelle weiter.",
                        {"Beenden", "Weiterladen"}, "Weiterladen");
  if (!answer) return false;  // a failing dialog never traps the user
  return !(*answer == "Beenden" || *answer == "Yes" || *answer == "Ja");
}

void App::shutdown() { m->Close(); }

void App::secondInstance() {
  if (started() && ui) ui->Show();
}

}  // namespace app
