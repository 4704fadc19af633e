// The real program in a real window (under Xvfb), driven through WebKitWebDriver
// with plain W3C WebDriver requests, against the in-process fake service.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "library/types.h"
#include "service/client.h"
#include "support/catalogue.h"
#include "support/fake_service.h"
#include "support/game_package.h"
#include "support/installed_game.h"
#include "support/keys.h"
#include "support/session.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "window/other_window.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testsupport::FakeService;
using testsupport::TempDir;

constexpr const char* kProduct = "sternfahrt";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child process with our environment plus some variables, its output in a file.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code once the process has ended within the limit; -signal when killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      else if (std::chrono::steady_clock::now() > end) break;
      else std::this_thread::sleep_for(20ms);
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Runs a short command and returns what it printed.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The X windows (ids) whose title is exactly title; only mapped ones when visible.
std::vector<std::string> xWindows(const std::string& title, bool visible) {
  std::string out =
      run(std::string("xdotool search ") + (visible ? "--onlyvisible " : "") + "--name '^" + title + "$' 2>/dev/null");
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (nl > pos) ids.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return ids;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The session's notification service, played by the test on the test's own
// session bus: it owns org.freedesktop.Notifications, records every notice and
// activates one as a click on it would (the signal ActionInvoked with "default").
class FakeNotifications {
 public:
  struct Shown {
    uint32_t id = 0;
    std::string app, summary, body, desktopEntry;
    std::vector<std::string> actions;
  };

  explicit FakeNotifications(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_; });
  }
  ~FakeNotifications() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void activate(uint32_t id) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "</interface></node>";

  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeNotifications::onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    // Running from the loop's first turn on, so that the destructor's quit is never lost.
    GSource* first = g_idle_source_new();
    g_source_set_callback(
        first,
        [](gpointer self) -> gboolean {
          auto* me = static_cast<FakeNotifications*>(self);
          std::lock_guard lock(me->mu_);
          me->running_ = true;
          me->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(first, ctx);
    g_source_unref(first);
    g_main_loop_run(loop_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* me = static_cast<FakeNotifications*>(self);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      const gchar** actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown n{.id = 0, .app = app, .summary = summary, .body = body, .desktopEntry = {}, .actions = {}};
      for (const gchar** a = actions; a && *a; ++a) n.actions.emplace_back(*a);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktopEntry = entry;
      g_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(me->mu_);
        n.id = replaces ? replaces : ++me->next_;
        me->shown_.push_back(n);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", n.id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "Testdienst", "velkran", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::atomic<bool> owned_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  uint32_t next_ = 0;
  std::vector<Shown> shown_;
};

// A W3C WebDriver session over plain HTTP.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // The answer's "value"; a WebDriver error fails the test.
  Json request(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
               long timeoutSec = 60) {
    CURL* c = curl_easy_init();
    std::string url = base_ + path, answer, text = body ? base::dumpCompact(*body) : "";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSec);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    lastError_.clear();
    if (rc != CURLE_OK) {
      lastError_ = std::string("WebDriver ") + method + " " + path + ": " + curl_easy_strerror(rc);
      return nullptr;
    }
    auto j = base::parseJson(answer);
    if (!j || !j->is_object() || !j->contains("value")) {
      lastError_ = "WebDriver answer: " + answer;
      return nullptr;
    }
    Json v = (*j)["value"];
    if (v.is_object() && v.contains("error")) lastError_ = v.dump();
    return v;
  }
  const std::string& lastError() const { return lastError_; }

  bool connect() {
    for (int i = 0; i < 100; ++i) {
      Json s = request("POST", "/session", Json{{"capabilities", Json::object()}});
      if (lastError_.empty() && s.contains("sessionId")) {
        session_ = s["sessionId"].get<std::string>();
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  Json session(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return request(method, "/session/" + session_ + path, body);
  }
  Json exec(const std::string& script, Json args = Json::array()) {
    return session("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
  }
  // Runs script with a callback as its last argument and returns what it passes.
  Json execAsync(const std::string& script, Json args = Json::array()) {
    return session("POST", "/execute/async", Json{{"script", script}, {"args", args}});
  }
  // Calls an operation through the page's bridge: {"ok": bool, "value"|"error": ...}.
  Json call(const std::string& op, Json args = Json::array()) {
    return execAsync(
        "const done = arguments[arguments.length - 1];"
        "window.velkran.call(arguments[0], ...arguments[1]).then("
        "  (value) => done({ok: true, value}), (error) => done({ok: false, error}));",
        Json::array({op, args}));
  }
  void end() {
    if (!session_.empty()) request("DELETE", "/session/" + session_, std::nullopt, 10);
    session_.clear();
  }

 private:
  std::string base_, session_, lastError_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display: run under xvfb-run (scripts/test.sh does)";
    program_ = fs::absolute("velkran");
    ASSERT_TRUE(fs::exists(program_)) << program_;
    env_ = {{"XDG_CONFIG_HOME", (tmp / "config").string()},
            {"XDG_DATA_HOME", (tmp / "share").string()},
            {"XDG_CACHE_HOME", (tmp / "cache").string()},
            {"XDG_RUNTIME_DIR", (tmp / "run").string()},
            {"VELKRAN_API", svc.base()},
            {"GTK_OVERLAY_SCROLLING", "0"},
            {"NO_AT_BRIDGE", "1"}};
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms(0700));
    // A session bus of the test's own: the program registers there, and its
    // notices reach the test's notification service, never the desktop's.
    const fs::path bus = tmp / "bus";
    bus_ = std::make_unique<Process>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                              "--address=unix:path=" + bus.string()},
                                     std::map<std::string, std::string>{}, tmp / "bus.log");
    ASSERT_TRUE(bus_->started()) << "dbus-daemon fehlt";
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(bus); })) << testsupport::readText(tmp / "bus.log");
    busAddress_ = "unix:path=" + bus.string();
    env_["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    svc.on("GET", "games", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(testsupport::gamesBody(catalogue_), "application/json");
    });
  }
  void TearDown() override {
    wd_.reset();
    if (driver_) driver_.reset();
    svc.releaseStalled();
  }

  fs::path dataDir() const { return tmp / "config" / "Velkran" / "velkran-app"; }
  fs::path gameDir() const { return tmp / "share" / "Velkran" / "Spiele" / kProduct; }

  // A signed-in player who is only told of updates, with the game installed at
  // 1.0.0 (its folder trusts the test key for updates) and 2.0.0 published; the
  // package's download stalls after its first bytes, until the service ends.
  void installedGameWithUpdate() {
    testsupport::saveSession(dataDir());
    // Updates are only announced, so the test decides when one is queued.
    testsupport::writeText(dataDir() / "settings.json", R"({"update_mode":"ask"})");
    Json cfg = {{"product", kProduct},
                {"version", "1.0.0"},
                {"launch", {{"linux", "spiel"}}},
                {"update_keys", {{"k1", testsupport::sharedRsaKey().publicPem()}}}};
    testsupport::saveInstalls(dataDir(), {testsupport::installedGame(gameDir(), kProduct,
                                                                     {{"velkran.json", cfg.dump(2)},
                                                                      {"spiel", "#!/bin/sh\n"}})});
    std::string package(2 * 1024 * 1024, 'P');
    catalogue_ = {testsupport::signedGame(kProduct, "2.0.0", package)};
    auto stall = svc.stall();
    svc.on("GET", "download", [package, stall, this](const httplib::Request& req, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this, package, stall, &req, &res](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off > 0) {
                                   downloading_ = true;
                                   stall(req, res);  // holds the transfer until the service ends
                                   return false;
                                 }
                                 return sink.write(package.data(), 64 * 1024);
                               });
    });
  }

  // Starts the program the way WebKitWebDriver expects of a WebKitGTK browser and
  // connects a driver session to its web view.
  void start() {
    int inspector = freePort();
    auto env = env_;
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
    app_ = std::make_unique<Process>(std::vector<std::string>{program_.string(), "--automation"}, env,
                                     tmp / "velkran.log");
    ASSERT_TRUE(app_->started());
    int port = freePort();
    driver_ = std::make_unique<Process>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port),
                                 "--target=127.0.0.1:" + std::to_string(inspector)},
        std::map<std::string, std::string>{}, tmp / "driver.log");
    ASSERT_TRUE(driver_->started()) << "WebKitWebDriver fehlt (webkit2gtk-driver)";
    wd_ = std::make_unique<WebDriver>(port);
    ASSERT_TRUE(wd_->connect()) << wd_->lastError() << "\n" << testsupport::readText(tmp / "velkran.log");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return wd_->exec("return document.readyState;") == "complete"; }, 20s));
  }

  // Waits until the page's state (asked through the bridge) satisfies pred.
  bool stateBecomes(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    return testsupport::eventually(
        [&] {
          Json r = wd_->call("State");
          return r.is_object() && r["ok"] == true && pred(r["value"]);
        },
        limit);
  }

  // Asks the window to close the way a page or the window manager does.
  void askToClose() { wd_->exec("setTimeout(() => window.close(), 0);"); }

  // The window draws without the compositor, where a screenshot waits for the
  // next paint: a transparent dot in a corner is repainted until it is taken.
  void saveShot(const std::string& name) {
    wd_->exec(
        "const d = document.createElement('div'); d.id = 'paint-ticker';"
        "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
        "document.body.append(d); let on = false;"
        "window.__paintTicker = setInterval(() => { on = !on; d.style.background = on ? 'rgba(0,0,0,0.004)' : 'transparent'; }, 100);");
    Json png = wd_->session("GET", "/screenshot");
    wd_->exec("clearInterval(window.__paintTicker); document.getElementById('paint-ticker')?.remove();");
    ASSERT_TRUE(png.is_string()) << wd_->lastError();
    auto bytes = base64Decode(png.get<std::string>());
    fs::create_directories("window-shots");
    testsupport::writeText(fs::path("window-shots") / name, bytes);
  }

  static std::string base64Decode(const std::string& in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char ch : in) {
      auto p = abc.find(ch);
      if (p == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(p);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  TempDir tmp;
  FakeService svc;
  std::vector<service::Game> catalogue_;
  std::atomic<bool> downloading_{false};
  fs::path program_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> bus_;  // ends after the program
  std::string busAddress_;
  std::unique_ptr<Process> app_, driver_;
  std::unique_ptr<WebDriver> wd_;
};

TEST_F(WindowTest, PageLoadsCallsAreAnsweredAndStateEventsArrive) {
  start();
  EXPECT_EQ(wd_->session("GET", "/title"), "Velkran");
  EXPECT_EQ(wd_->session("GET", "/url"), "velkran://app/index.html");
  // The page's own scripts loaded and drew the state: the header's connection
  // dot has left its placeholder text.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return wd_->exec("return document.getElementById('net').getAttribute('aria-label');") !=
               "Verbindung unbekannt";
      },
      20s))
      << testsupport::readText(tmp / "velkran.log");

  Json st = wd_->call("State");
  ASSERT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["value"]["app_version"], VELKRAN_PROJECT_VERSION);
  EXPECT_EQ(st["value"]["platform"], "linux");

  Json unknown = wd_->call("Zaubern");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Unbekannte Operation: Zaubern");
  Json bad = wd_->call("Install", Json::array({1}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "Ungültige Argumente für Install: Das Spiel muss ein Text sein.");

  // A change of state reaches the page as a "state" event.
  Json ev = wd_->execAsync(
      "const done = arguments[0];"
      "const off = window.velkran.on('state', (st) => { off(); done(st); });"
      "window.velkran.call('PauseDownloads');");
  ASSERT_TRUE(ev.is_object()) << wd_->lastError();
  EXPECT_EQ(ev["paused"], true);
  EXPECT_EQ(ev["app_version"], VELKRAN_PROJECT_VERSION);

  // The window's size as started.
  Json rect = wd_->session("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1180) << rect.dump();
  EXPECT_EQ(rect["height"], 760) << rect.dump();
  saveShot("start.png");

  askToClose();  // nothing runs: no question
  EXPECT_EQ(app_->wait(15s), std::optional<int>(0));
}

TEST_F(WindowTest, ContentSecurityPolicyAndNavigationHold) {
  // Development builds let images come from a service on 127.0.0.1 or localhost (the
  // demo's covers); every other origin stays closed, so the probes come from another
  // loopback address.
  FakeService foreign("127.0.0.2");
  foreign.on("GET", "/probe.js", FakeService::reply(200, "window.fremd = true;", {}, "text/javascript"));
  foreign.on("GET", "/probe.png", FakeService::reply(200, "x", {}, "image/png"));
  foreign.on("GET", "/weg", FakeService::reply(200, "<p>weg</p>", {}, "text/html"));
  start();
  std::string origin = "http://127.0.0.2:" + std::to_string(foreign.port());
  Json loads = wd_->execAsync(
      "const [origin, done] = arguments; const out = {};"
      "const s = document.createElement('script'); s.src = origin + '/probe.js';"
      "s.onload = () => { out.script = 'geladen'; maybe(); }; s.onerror = () => { out.script = 'blockiert'; maybe(); };"
      "const i = new Image(); i.onload = () => { out.image = 'geladen'; maybe(); };"
      "i.onerror = () => { out.image = 'blockiert'; maybe(); }; i.src = origin + '/probe.png';"
      "function maybe() { if (out.script && out.image) done(out); }"
      "document.head.appendChild(s);",
      Json::array({origin}));
  EXPECT_EQ(loads["script"], "blockiert") << loads.dump() << wd_->lastError();
  EXPECT_EQ(loads["image"], "blockiert") << loads.dump();
  EXPECT_EQ(wd_->exec("return window.fremd === undefined;"), true);

  // Neither the page nor the driver can leave the page's origin or open windows.
  wd_->exec("location.href = arguments[0] + '/weg';", Json::array({origin}));
  Json opened = wd_->exec("return window.open(arguments[0] + '/weg') === null;", Json::array({origin}));
  EXPECT_EQ(opened, true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wd_->session("GET", "/url"), "velkran://app/index.html");
  EXPECT_EQ(wd_->session("GET", "/window/handles").size(), 1u);
  EXPECT_EQ(wd_->call("State")["ok"], true);  // the page is still the page
  EXPECT_EQ(foreign.count("/probe.js") + foreign.count("/probe.png") + foreign.count("/weg"), 0u);
}

TEST_F(WindowTest, SecondStartExitsZeroAndBringsTheWindowForward) {
  start();
  auto windows = xWindows("Velkran", true);
  ASSERT_EQ(windows.size(), 1u);
  // Hidden, as a minimised window is; the second start must bring it back.
  run("xdotool windowunmap " + windows[0]);
  ASSERT_TRUE(testsupport::eventually([] { return xWindows("Velkran", true).empty(); }));

  Process second({program_.string()}, env_, tmp / "second.log");
  EXPECT_EQ(second.wait(15s), std::optional<int>(0)) << testsupport::readText(tmp / "second.log");
  EXPECT_TRUE(testsupport::eventually([] { return xWindows("Velkran", true).size() == 1; }));
  EXPECT_EQ(app_->wait(0ms), std::nullopt);  // the first one runs on
  EXPECT_EQ(wd_->call("State")["ok"], true);
}

TEST_F(WindowTest, ClosingWhileAJobRunsAsksAndThenExitsCleanly) {
  installedGameWithUpdate();
  start();
  ASSERT_TRUE(stateBecomes([](const Json& st) { return st["games"].size() == 1 && st["games"][0]["status"] == "update"; }))
      << wd_->call("State").dump();

  // A waiting job counts: closing asks, and "Weiterladen" (the default, also
  // Escape) keeps the window and the job.
  ASSERT_EQ(wd_->call("PauseDownloads")["ok"], true);
  Json queued = wd_->call("Install", Json::array({kProduct}));
  ASSERT_EQ(queued["ok"], true) << queued.dump();
  EXPECT_TRUE(queued["value"].is_null());
  ASSERT_TRUE(stateBecomes([](const Json& st) { return st["busy"] == true; }));
  askToClose();
  ASSERT_TRUE(testsupport::eventually([] { return xWindows("Velkran beenden\\?", true).size() == 1; }, 15s));
  std::string dialog = xWindows("Velkran beenden\\?", true)[0];
  run("xdotool windowfocus --sync " + dialog + " key Escape");
  ASSERT_TRUE(testsupport::eventually([] { return xWindows("Velkran beenden\\?", true).empty(); }));
  EXPECT_EQ(app_->wait(500ms), std::nullopt);
  EXPECT_EQ(wd_->call("State")["value"]["busy"], true);

  // With the download running, "Beenden" closes the window, and the program ends
  // with 0 although the transfer is still open.
  ASSERT_EQ(wd_->call("ResumeDownloads")["ok"], true);
  ASSERT_TRUE(testsupport::eventually([&] { return downloading_.load(); }, 20s));
  ASSERT_TRUE(stateBecomes([](const Json& st) {
    const Json& job = st["games"][0]["job"];
    return job.is_object() && job["phase"] == "laden" && job["done"].get<int64_t>() > 0;
  }));
  // The window's title carries the running download's percent.
  EXPECT_TRUE(testsupport::eventually([] { return xWindows("Velkran – [0-9]+ %", true).size() == 1; }))
      << wd_->session("GET", "/title").dump();
  std::this_thread::sleep_for(300ms);  // the page draws the last event before the shot
  askToClose();
  ASSERT_TRUE(testsupport::eventually([] { return xWindows("Velkran beenden\\?", true).size() == 1; }, 15s));
  dialog = xWindows("Velkran beenden\\?", true)[0];
  saveShot("frage.png");
  // The whole screen, with the question over the window, where ImageMagick is there.
  run("command -v import >/dev/null && import -window root window-shots/frage-bildschirm.png");
  run("xdotool windowfocus --sync " + dialog + " key shift+Tab key Return");
  auto code = app_->wait(15s);
  EXPECT_EQ(code, std::optional<int>(0)) << testsupport::readText(tmp / "velkran.log");
  // What was loaded stays for the next start to resume from.
  bool partial = false;
  for (auto& e : fs::recursive_directory_iterator(gameDir() / ".velkran-update"))
    partial = partial || (e.is_regular_file() && e.file_size() > 0);
  EXPECT_TRUE(partial);
}

// The page's own storage (where the library keeps its filter chip) works for
// the page's origin and outlasts a restart.
TEST_F(WindowTest, PageStorageOutlastsARestart) {
  start();
  ASSERT_EQ(wd_->exec("localStorage.setItem('velkran.bibliothek.filter', 'updates');"
                      "return localStorage.getItem('velkran.bibliothek.filter');"),
            "updates")
      << wd_->lastError();
  askToClose();
  ASSERT_EQ(app_->wait(15s), std::optional<int>(0));
  wd_.reset();
  driver_.reset();
  start();
  // The page read it back: its chip shows the choice.
  EXPECT_TRUE(testsupport::eventually([&] {
    return wd_->exec("const c = document.querySelector('#find .chip[aria-pressed=\"true\"]');"
                     "return c ? c.dataset.filter : null;") == "updates";
  }));
}

TEST_F(WindowTest, FolderPickerAnswersAndNeverHoldsTheClose) {
  start();
  auto pick = [&] {
    wd_->exec(
        "window.gewaehlt = null; window.velkran.call('ChooseLibraryDir').then("
        "  (value) => { window.gewaehlt = {ok: true, value}; }, (error) => { window.gewaehlt = {ok: false, error}; });");
  };
  auto picker = [] { return xWindows("Spieleordner wählen", true); };
  pick();
  ASSERT_TRUE(testsupport::eventually([&] { return picker().size() == 1; }, 15s));
  run("xdotool windowfocus --sync " + picker()[0] + " key Escape");
  ASSERT_TRUE(testsupport::eventually([&] { return wd_->exec("return window.gewaehlt;").is_object(); }));
  Json cancelled = wd_->exec("return window.gewaehlt;");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["value"], "");

  // The window closes while the picker is still open: the program still ends.
  pick();
  ASSERT_TRUE(testsupport::eventually([&] { return picker().size() == 1; }, 15s));
  askToClose();
  EXPECT_EQ(app_->wait(15s), std::optional<int>(0)) << testsupport::readText(tmp / "velkran.log");
}

// Installed at 1.0.0, trusting the test key for updates, with 2.0.0 published
// (package: the real game package, or other bytes that fail the check).
service::Game gameWithUpdate(const fs::path& gamesDir, const std::string& product, const std::string& title,
                             bool broken, std::vector<library::Install>& recs,
                             std::map<std::string, std::string>& packages) {
  Json cfg = {{"product", product},
              {"version", "1.0.0"},
              {"launch", {{"linux", "spiel"}}},
              {"update_keys", {{"k1", testsupport::sharedRsaKey().publicPem()}}}};
  auto rec = testsupport::installedGame(gamesDir / product, product, {{"velkran.json", cfg.dump(2)}, {"spiel", "#!/bin/sh\n"}});
  rec.Title = title;
  recs.push_back(rec);
  std::string package = testsupport::gamePackage(product, "2.0.0");
  packages[product] = package;
  service::Game g = testsupport::signedGame(product, "2.0.0", package);
  g.Title = title;
  if (broken) g.Latest->SHA256 = std::string(64, '0');
  return g;
}

// A job that ends while the window is not focused shows a notice on the desktop
// (through the session's notification service) with its text, unless the player
// switched notices off; while the window is focused none shows. Activating one
// brings the window forward with the game's card.
TEST_F(WindowTest, NoticeWhenAJobEndsWhileTheWindowIsNotFocused) {
  FakeNotifications notes(busAddress_);
  ASSERT_TRUE(notes.ready());
  testsupport::saveSession(dataDir());
  testsupport::writeText(dataDir() / "settings.json", R"({"update_mode":"ask"})");
  const fs::path games = tmp / "share" / "Velkran" / "Spiele";
  std::vector<library::Install> recs;
  std::map<std::string, std::string> packages;
  catalogue_ = {gameWithUpdate(games, "nebelweg", "Nebelweg", false, recs, packages),
                gameWithUpdate(games, "funkstille", "Funkstille", false, recs, packages),
                gameWithUpdate(games, "sternenfall", "Sternenfall", false, recs, packages),
                gameWithUpdate(games, "kaputt", "Kaputt", true, recs, packages)};
  testsupport::saveInstalls(dataDir(), recs);
  svc.on("GET", "download", [packages](const httplib::Request& req, httplib::Response& res) {
    auto it = packages.find(req.get_param_value("product"));
    if (it == packages.end()) res.status = 404;
    else res.set_content(it->second, "application/octet-stream");
  });
  start();
  ASSERT_TRUE(stateBecomes([](const Json& st) { return st["updates"] == 4; })) << wd_->call("State").dump();
  auto card = [&](const std::string& product) {
    const Json st = wd_->call("State");
    for (const auto& g : st["value"]["games"])
      if (g["product"] == product) return g;
    return Json();
  };
  auto update = [&](const std::string& product) {
    Json r = wd_->call("Install", Json::array({product}));
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(stateBecomes([&](const Json& st) {
      for (const auto& g : st["games"])
        if (g["product"] == product) return g["job"].is_null() && (g["installed"] == "2.0.0" || g.contains("error"));
      return false;
    })) << card(product).dump();
  };
  auto hasFocus = [&] { return wd_->exec("return document.hasFocus();"); };

  // The player looks at the window: the card says it, no notice.
  auto windows = xWindows("Velkran", true);
  ASSERT_EQ(windows.size(), 1u);
  run("xdotool windowfocus --sync " + windows[0]);
  ASSERT_TRUE(testsupport::eventually([&] { return hasFocus() == true; }));
  ASSERT_NO_FATAL_FAILURE(update("nebelweg"));

  // Another program has the focus.
  windowtest::OtherWindow other;
  ASSERT_TRUE(other.focus());
  ASSERT_TRUE(testsupport::eventually([&] { return hasFocus() == false; }));
  // Switched off: no notice either.
  ASSERT_EQ(wd_->call("SetNotifications", Json::array({false}))["ok"], true);
  ASSERT_NO_FATAL_FAILURE(update("funkstille"));
  ASSERT_EQ(wd_->call("SetNotifications", Json::array({true}))["ok"], true);
  // On: a notice for the update that is in, and one for the update that failed.
  ASSERT_NO_FATAL_FAILURE(update("sternenfall"));
  ASSERT_NO_FATAL_FAILURE(update("kaputt"));
  ASSERT_TRUE(testsupport::eventually([&] { return notes.shown().size() == 2; })) << notes.shown().size();
  auto shown = notes.shown();
  // The jobs ran one after the other and the service hears of them in that
  // order: the first two left no notice.
  EXPECT_EQ(shown[0].summary, "Sternenfall ist bereit.");
  EXPECT_EQ(shown[0].body, "");
  EXPECT_EQ(shown[0].app, "Velkran");
  EXPECT_EQ(shown[0].desktopEntry, "de.velkran.client");
  EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"), shown[0].actions.end());
  const Json broken = card("kaputt");
  ASSERT_TRUE(broken.contains("error")) << broken.dump();
  EXPECT_EQ(shown[1].summary, "Kaputt");
  EXPECT_EQ(shown[1].body, broken["error"]);
  EXPECT_EQ(card("sternenfall")["installed"], "2.0.0");

  // The player is elsewhere in the program and the window is out of sight (as
  // minimised); a click on the notice brings it back with the game's card.
  wd_->exec("document.querySelector('.tab[data-view=\"settings\"]').click();");
  run("xdotool windowunmap " + windows[0]);
  ASSERT_TRUE(testsupport::eventually([] { return xWindows("Velkran", true).empty(); }));
  notes.activate(shown[0].id);
  EXPECT_TRUE(testsupport::eventually([] { return xWindows("Velkran", true).size() == 1; }))
      << testsupport::readText(tmp / "velkran.log");
  EXPECT_TRUE(testsupport::eventually([&] {
    return wd_->exec("const a = document.activeElement.closest('.card');"
                     "return !document.getElementById('view-library').hidden && a ? a.dataset.product : null;") ==
           "sternenfall";
  }));
  saveShot("benachrichtigung-karte.png");
  EXPECT_EQ(notes.shown().size(), 2u);
}

}  // namespace
