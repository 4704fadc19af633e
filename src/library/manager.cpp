#include "library/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_disk.h"
#include "base/os_folders.h"
#include "base/paths.h"
#include "base/utf8_path.h"
#include "base/version.h"
#include "install/installer.h"
#include "install/managed.h"
#include "library/launch.h"
#include "library/messages.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "service/ratelimit.h"

namespace library {

namespace fs = std::filesystem;

namespace {
// The Managers whose change callback runs on this thread, innermost last: Close
// called from inside a callback must not wait for itself.
thread_local std::vector<const Manager*> notifyingHere;
}  // namespace

Manager::Manager(Config c)
    : cfg(std::move(c)),
      limiter(std::make_shared<service::RateLimiter>()),
      playLog(base::pathFromUtf8(cfg.ConfigDir) / "playtime.json") {
  auto [lifetime, cancel] = base::withCancel(base::Context::background());
  ctx = lifetime;
  stop = cancel;
}

Manager::~Manager() {
  Close();
  std::vector<Task> tasks;
  {
    base::Lock lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

base::Result<std::unique_ptr<Manager>> New(Config cfg) {
  if (cfg.API.empty()) cfg.API = service::DefaultAPI();
  if (cfg.AppVersion.empty()) cfg.AppVersion = "0.0.0";
  if (cfg.ConfigDir.empty()) {
    TRY(dir, DefaultConfigDir());
    cfg.ConfigDir = dir;
  }
  if (cfg.DefaultLibrary.empty()) cfg.DefaultLibrary = DefaultLibraryDir();
  if (cfg.Platform.empty()) cfg.Platform = buildPlatform();
  if (cfg.OS.empty()) cfg.OS = buildPlatform();
  if (cfg.DeviceName.empty()) cfg.DeviceName = defaultDeviceName();
  if (!cfg.StateDir) cfg.StateDir = install::DefaultStateDir;
  if (!cfg.Start) cfg.Start = startGame;
  if (!cfg.FreeBytes) cfg.FreeBytes = [](const std::string& dir) { return base::freeBytes(dir); };
  if (!cfg.RetrySleep) cfg.RetrySleep = base::sleepFor;
  if (!cfg.PollClock) cfg.PollClock = service::PollClock::real();
  if (!cfg.Now) cfg.Now = [] { return base::Clock::now(); };
  if (!cfg.WallNow) cfg.WallNow = [] { return std::chrono::system_clock::now(); };
  if (!cfg.PlaySleep) cfg.PlaySleep = base::sleepFor;

  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  const Config& c = m->cfg;
  fs::path dir = base::pathFromUtf8(c.ConfigDir);

  TRY(saved, service::LoadSession(dir / "session.json"));

  library::Settings s = defaultSettings(c.DefaultLibrary);
  (void)base::readJSON(dir / "settings.json", s);  // a damaged file leaves the defaults
  s.normalize(c.DefaultLibrary);
  service::SetLimit(m->limiter, s.LimitKBps * 1024);

  std::vector<std::optional<Install>> stored;
  (void)base::readJSON(dir / "installs.json", stored);
  std::map<std::string, Install> installs;
  for (auto& rec : stored) {
    if (!rec || !validProduct(rec->Product) || !base::hostIsAbs(rec->Dir)) continue;
    installs[rec->Product] = std::move(*rec);
  }

  // A damaged play-time file is set aside; the start goes on without it.
  if (auto r = m->playLog.Load(); !r) base::logLine(r.error().message());

  GamesCache cache;
  (void)base::readJSON(dir / "games.json", cache);
  const std::map<std::string, Install> records = installs;
  {
    base::Lock lk(m->mu);
    m->signIn.saved = std::move(saved);
    m->settings = std::move(s);
    m->installs.records = std::move(installs);
    m->catalogue.games = filterGames(std::move(cache.Games));
    m->catalogue.libraryURL = cache.LibraryURL;
  }

  // A swap that the end of the program cut short is put back before any game
  // folder is read or started; one that was in gets the job's steps after it.
  for (const auto& [product, rec] : records) {
    install::Installer inst = m->installerFor(product, rec.Dir);
    auto r = inst.Recover();
    if (!r) {
      base::logLine("Einspielen von " + product + " nicht zurückgenommen: " + r.error().message());
      continue;
    }
    if (!*r) continue;
    Install fresh = rec;
    fresh.Entries.clear();
    // The same entries the job takes from the unpacked package: its top-level
    // items but the hidden ones.
    for (const auto& n : (*r)->Names)
      if (!n.empty() && !n.starts_with('.') && n.find_first_of("/\\") == std::string::npos)
        fresh.Entries.push_back(n);
    fresh.Version = (*r)->Version;
    fresh.Platform = (*r)->Platform;
    if (auto done = m->afterApply(inst, std::move(fresh), true); !done)
      base::logLine("Einspielen von " + product + " nicht abgeschlossen: " + done.error().message());
  }
  m->syncInstalls();
  return m;
}

std::string defaultDeviceName() {
  std::string name(base::trimSpace(base::hostName()));
  return name.empty() ? "Velkran-App" : name;
}

void Manager::OnChange(std::function<void()> fn) {
  base::Lock lk(mu);
  page.onChange = std::move(fn);
}

void Manager::OnJobEnd(std::function<void(const JobEnd&)> fn) {
  base::Lock lk(mu);
  page.onJobEnd = std::move(fn);
}

void Manager::changed() {
  std::function<void()> fn;
  {
    base::Lock lk(mu);
    fn = page.onChange;
  }
  if (fn) toPage(fn);
}

void Manager::jobEnded(const JobEnd& end) {
  std::function<void(const JobEnd&)> fn;
  {
    base::Lock lk(mu);
    fn = page.onJobEnd;
  }
  if (fn) toPage([&] { fn(end); });
}

void Manager::toPage(const std::function<void()>& fn) {
  {
    base::Lock lk(notifyMu_);
    if (notifyOff_) return;
    notifying_++;
  }
  notifyingHere.push_back(this);
  fn();
  notifyingHere.pop_back();
  {
    base::Lock lk(notifyMu_);
    notifying_--;
  }
  notifyCv_.notifyAll();
}

void Manager::progressChanged() {
  bool pass;
  {
    base::Lock lk(mu);
    auto now = cfg.Now();
    pass = now - page.lastPush >= std::chrono::milliseconds(150);
    if (pass) page.lastPush = now;
  }
  if (pass) changed();
}

void Manager::go(std::function<void(const base::Context&)> fn) {
  base::Lock lk(tasksMu_);
  // Checked under tasksMu_: the destructor takes the list after Close, so a task
  // either makes it into the list that is joined or does not start at all.
  if (ctx.done()) return;
  // Tasks that have finished are joined here, so the list stays short.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), done] {
                          fn(ctx);
                          done->store(true);
                        }),
                        done});
}

void Manager::Start() {
  {
    base::Lock lk(mu);
    if (started) return;
    started = true;
  }
  go([this](const base::Context& c) { worker(c); });
  go([this](const base::Context& c) { refreshLoop(c); });
  measureAll();
}

void Manager::Close() {
  stop();
  // Callbacks that run now finish first; none starts from here on. A callback
  // that calls Close itself is not waited for.
  auto mine = static_cast<int>(std::count(notifyingHere.begin(), notifyingHere.end(), this));
  base::Lock lk(notifyMu_);
  notifyOff_ = true;
  notifyCv_.wait(notifyMu_, [&]() VK_REQUIRES(notifyMu_) { return notifying_ <= mine; });
}

bool Manager::Busy() {
  base::Lock lk(mu);
  return !jobs.table.empty();
}

library::Settings Manager::Settings() {
  base::Lock lk(mu);
  return settings;
}

base::Result<void> Manager::SetSettings(library::Settings s) {
  if (!s.LibraryDir.empty() && !base::hostIsAbs(s.LibraryDir))
    return base::fail(msg::kLibraryDirNotAbsolute);
  bool betaChanged, dirChanged;
  {
    // Held from the change in memory to the end of the write, so that the file
    // always ends as the settings in force.
    base::Lock saving(settingsSaveMu_);
    {
      base::Lock lk(mu);
      if (s.UpdateMode == settings.UpdateMode && s.AutoUpdate != settings.AutoUpdate) s.UpdateMode.clear();
      s.normalize(cfg.DefaultLibrary);
      betaChanged = s.Beta != settings.Beta;
      dirChanged = s.LibraryDir != settings.LibraryDir;
      settings = s;
      holdIfDueLocked();
    }
    service::SetLimit(limiter, s.LimitKBps * 1024);
    TRY_VOID(base::writeJSON(base::pathFromUtf8(cfg.ConfigDir) / "settings.json", s, 0600));
  }
  wakeWorker();
  changed();
  if (dirChanged) measureLater("");  // the free space is now another volume's
  if (betaChanged) refreshAfterChange(std::chrono::seconds(60));
  else go([this](const base::Context&) { autoUpdate(); });
  return {};
}

void Manager::setNotice(std::string text) {
  {
    base::Lock lk(mu);
    page.tell(std::move(text));
  }
  changed();
}

service::Client Manager::appClient(const std::string& token) const {
  service::Client c;
  c.API = cfg.API;
  c.Product = "velkran-app";
  c.Version = cfg.AppVersion;
  c.Token = token;
  c.HTTP = cfg.HTTP;
  c.DownloadHTTP = cfg.DownloadHTTP;
  c.UserAgent = fmt::format("velkran-app/{} ({})", cfg.AppVersion, cfg.Platform);
  return c;
}

service::Client Manager::gameClient(const std::string& product, const std::string& version,
                                    const std::string& token) const {
  service::Client c = appClient(token);
  c.Product = product;
  c.Version = version.empty() ? "0.0.0" : version;
  c.Limiter = limiter;
  c.UserAgent = fmt::format("velkran-app/{} ({}; {}/{})", cfg.AppVersion, cfg.Platform, product, c.Version);
  return c;
}

base::Error userError(const base::Error& err) {
  if (auto* api = base::asApi(err); api && !api->Message.empty()) return base::Error::plain(api->Message);
  if (base::is(err, base::Kind::canceled)) return base::Error::plain(msg::kCanceled);
  if (base::is(err, base::Kind::deadline)) return base::Error::plain(msg::kNoAnswer);
  return err;
}

}  // namespace library
