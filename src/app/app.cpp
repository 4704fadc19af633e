#include "app/app.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/os_process.h"
#include "library/launch.h"
#include "library/messages.h"
#include "service/client.h"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshTimeout = 60s;
constexpr const char* kNoWindow = "Das Fenster ist nicht bereit.";

// Development set-ups with a local service may open that service's own pages.
bool localDevPage(std::string_view address) {
  const char* api = std::getenv("VELKRAN_API");
  if (!api || !*api) return false;
  std::string_view rest;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (address.starts_with(prefix)) rest = address.substr(prefix.size());
  }
  // After the prefix only a port may follow up to the path: "127.0.0.1:80@elsewhere"
  // would otherwise name another host.
  const std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string defaultAccountURL() { return "https://" + service::WebDomain() + "/de/konto/"; }

base::Result<std::string> updateAllText(int count, const std::optional<base::Error>& err) {
  if (count == 1) return std::string("1 Update in der Warteschlange.");
  if (count >= 2) return std::to_string(count) + " Updates in der Warteschlange.";
  if (err) return base::fail(*err);
  return std::string("Alle Spiele sind aktuell.");
}

std::string uninstallText(bool folderDeleted) {
  if (folderDeleted) return "Das Spiel wurde entfernt. Spielstände bleiben erhalten.";
  return "Das Spiel steht nicht mehr in der Bibliothek. Der Ordner wurde nicht gelöscht – du hattest ihn selbst "
         "angelegt.";
}

std::string uninstallText(library::Removal what) {
  if (what == library::Removal::linkRemoved)
    return "Das Spiel steht nicht mehr in der Bibliothek. Der Spielordner war nur ein Link auf einen anderen Ordner: "
           "entfernt wurde der Link, nicht die Dateien des Spiels.";
  return uninstallText(what == library::Removal::deleted);
}

void PageCalls::begin() {
  base::Lock lock(mu_);
  ++running_;
}

void PageCalls::end() {
  base::Lock lock(mu_);
  --running_;
  idle_.notifyAll();
}

int PageCalls::running() const {
  base::Lock lock(mu_);
  return running_;
}

bool PageCalls::waitIdle(std::chrono::milliseconds limit) {
  base::Lock lock(mu_);
  return idle_.waitUntil(mu_, base::Clock::now() + limit, [this]() VK_REQUIRES(mu_) { return running_ == 0; });
}

base::Context App::context() const {
  base::Lock lock(ctxMu_);
  return ctx ? *ctx : base::Context::background();
}

bool App::started() const {
  base::Lock lock(ctxMu_);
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
base::Result<void> App::CheckFiles(const std::string& product) { return m->CheckFiles(product); }
base::Result<void> App::RepairFiles(const std::string& product) { return m->RepairFiles(product); }
void App::EndFileCheck(const std::string& product) { m->EndFileCheck(product); }

void App::Cancel(const std::string& product) { m->Cancel(product); }

base::Result<std::string> App::Uninstall(const std::string& product) {
  TRY(what, m->Uninstall(product));
  return uninstallText(what);
}

base::Result<void> App::Launch(const std::string& product) { return m->Launch(product); }

base::Result<void> App::UpdateAndLaunch(const std::string& product) { return m->UpdateAndLaunch(product); }

base::Result<std::string> App::UpdateAll() {
  auto r = m->UpdateAll();
  return updateAllText(r.Count, r.Err);
}

base::Result<void> App::SetGameUpdateMode(const std::string& product, const std::string& mode) {
  return m->SetGameUpdateMode(product, mode);
}

void App::PauseDownloads() { m->PauseDownloads(); }

void App::ResumeDownloads() { m->ResumeDownloads(); }

base::Result<void> App::OpenShop(const std::string& product) {
  std::string url = m->ShopURL(product);
  if (url.empty()) return base::fail("Für dieses Spiel gibt es keine Shop-Seite.");
  openServicePage(url);
  return {};
}

base::Result<void> App::ShowFolder(const std::string& product) {
  auto rec = m->InstallInfo(product);
  if (!rec) return base::fail(library::msg::kNotInstalled);
  return base::showFolder(rec->Dir);
}

base::Result<void> App::AddExisting(const std::string& product) {
  if (!ui) return base::fail(kNoWindow);
  TRY(dir, ui->PickDir("Ordner mit dem Spiel auswählen", "", false));
  if (dir.empty()) return {};  // cancelled: nothing changes
  return m->AddExisting(product, dir);
}

base::Result<App::Target> App::target(const std::string& product) {
  auto rec = m->InstallInfo(product);
  if (!rec) return base::fail(library::msg::kNotInstalled);
  // The checks look at the program this build's own system starts, whatever
  // system word the Manager was configured with.
  TRY(path, library::resolveLaunch(*rec, library::buildPlatform()));
  return Target{rec->Product, rec->Title, rec->Dir, path};
}

base::Result<std::vector<checks::Check>> App::Checks(const std::string& product) {
  TRY(t, target(product));
  return checks::checks(checks::hostSystem(), t.Product, t.Title, t.Dir, t.Path);
}

base::Result<App::FixResult> App::Fix(const std::string& product, const std::string& action) {
  TRY(t, target(product));
  auto done = checks::run(checks::hostSystem(), t.Product, t.Title, t.Dir, t.Path, action);
  FixResult r{checks::checks(checks::hostSystem(), t.Product, t.Title, t.Dir, t.Path), std::nullopt};
  if (!done) r.Err = done.error();
  return r;
}

void App::OpenAccount() {
  auto snap = m->Snapshot();
  openServicePage(snap.LibraryURL.empty() ? defaultAccountURL() : snap.LibraryURL);
}

base::Result<std::string> App::ChooseLibraryDir() {
  std::string start = m->Settings().LibraryDir;
  std::error_code ec;
  if (start.empty() || !std::filesystem::is_directory(start, ec)) start.clear();
  if (!ui) return base::fail(kNoWindow);
  return ui->PickDir("Spieleordner wählen", start, true);
}

base::Result<void> App::SaveSettings(const library::Settings& s) { return m->SetSettings(s); }

bool App::Notifications() { return notices.on(); }

base::Result<void> App::SetNotifications(bool on) { return notices.set(on); }

void App::startup(const base::Context& windowCtx) {
  {
    base::Lock lock(ctxMu_);
    ctx = windowCtx;
  }
  m->OnChange([this] {
    if (ui) ui->Emit("state", base::toJson(m->Snapshot()));
  });
  m->OnJobEnd([this](const library::JobEnd& end) {
    if (ui && notices.on()) ui->Notify(noticeFor(end));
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

void App::showGame(const std::string& product) {
  if (!started() || !ui || !library::validProduct(product)) return;
  ui->Show();
  ui->Emit("show_game", base::Json(product));
}

}  // namespace app
