#include "app/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/drawing_env.h"
#include "app/page.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/state_file.h"
#include "library/types.h"

namespace app {

namespace {

constexpr const char* kScheme = "velkran";
constexpr std::string_view kOriginPrefix = "velkran://app/";
constexpr const char* kStartURI = "velkran://app/index.html";
constexpr int kWidth = 1180, kHeight = 760, kMinWidth = 860, kMinHeight = 560;
constexpr GdkRGBA kBackground = {3 / 255.0, 19 / 255.0, 26 / 255.0, 1.0};
constexpr const char* kClosed = "Das Fenster ist geschlossen.";
constexpr const char* kNoDialog = "Der Dialog kann nicht gezeigt werden.";

// Runs fn on the GTK main loop, after the work posted before it.
void post(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool ownOrigin(std::string_view uri) { return uri.starts_with(kOriginPrefix); }

// Everything the window's callbacks share. Work posted to the main loop holds it
// through a shared pointer, so it is never used after it is gone.
struct Window {
  App* app = nullptr;
  bool automation = false;
  std::thread::id mainThread;
  GtkWidget* win = nullptr;          // main thread only
  WebKitWebView* view = nullptr;     // main thread only
  bool viewHandedOver = false;       // main thread only
  GApplication* gapp = nullptr;      // main thread only; none: no desktop notices
  bool asking = false;               // a close question is open
  std::vector<GtkWidget*> dialogs;   // open dialogs, answered as cancelled when the window goes
  bool closing = false;              // shutdown has begun
  std::atomic<bool> open{true};      // false from shutdown on: nothing more reaches the page
  base::CancelFunc endRun;           // ends the window's run context

  // Callers on other threads that wait for the main loop (dialogs). An abort runs
  // with waitMu held and takes its waiter's own lock.
  base::Mutex waitMu;
  std::list<std::function<void()>> aborts VK_GUARDED_BY(waitMu);

  // Calls from the page still running.
  PageCalls calls;

  bool onMain() const { return std::this_thread::get_id() == mainThread; }
  // Runs js in the page's main frame; nothing after shutdown.
  void eval(const std::string& js) {
    if (!open || !view) return;
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
};

// Runs fn on the main loop and waits for its result; fails at once when the window
// is closed or closes while waiting, so a caller is never left hanging.
template <class T>
base::Result<T> onMain(const std::shared_ptr<Window>& w, std::function<base::Result<T>()> fn) {
  if (w->onMain()) return w->open ? fn() : base::fail(kClosed);
  struct Slot {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<T>> result VK_GUARDED_BY(mu);
    void set(base::Result<T> r) {
      base::Lock lock(mu);
      if (!result) result = std::move(r);
      cv.notifyAll();
    }
  };
  auto slot = std::make_shared<Slot>();
  std::list<std::function<void()>>::iterator it;
  {
    base::Lock lock(w->waitMu);
    if (!w->open) return base::fail(kClosed);
    it = w->aborts.insert(w->aborts.end(), [slot] { slot->set(base::fail(kClosed)); });
  }
  post([w, slot, fn] {
    if (!w->open) return slot->set(base::fail(kClosed));
    slot->set(fn());
  });
  base::Lock lock(slot->mu);
  slot->cv.wait(slot->mu, [&]() VK_REQUIRES(slot->mu) { return slot->result.has_value(); });
  auto r = std::move(*slot->result);
  lock.unlock();
  base::Lock wl(w->waitMu);
  w->aborts.erase(it);
  return r;
}

// Runs a modal dialog on the main thread and destroys it; a dialog still open when
// the window goes is answered as cancelled.
int runDialog(const std::shared_ptr<Window>& w, GtkWidget* d) {
  w->dialogs.push_back(d);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  std::erase(w->dialogs, d);
  gtk_widget_destroy(d);
  return r;
}

// Whether one of the program's windows has the keyboard focus.
bool anyWindowActive() {
  GList* all = gtk_window_list_toplevels();
  bool active = false;
  for (GList* l = all; l; l = l->next) active = active || gtk_window_is_active(GTK_WINDOW(l->data));
  g_list_free(all);
  return active;
}

// The adapter: what App asks of the window, carried out on the main loop.
class windowShell final : public shell {
 public:
  explicit windowShell(std::shared_ptr<Window> w) : w_(std::move(w)) {}

  base::Result<std::string> Ask(const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons, const std::string& defaultButton) override {
    auto w = w_;
    return onMain<std::string>(w, [w, title, message, buttons, defaultButton]() -> base::Result<std::string> {
      GtkWidget* d = gtk_message_dialog_new(w->win ? GTK_WINDOW(w->win) : nullptr, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
      if (!d) return base::fail(kNoDialog);
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      int defaultId = -1;
      for (size_t i = 0; i < buttons.size(); ++i) {
        GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<int>(i));
        gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
        if (buttons[i] == defaultButton) defaultId = static_cast<int>(i);
      }
      if (defaultId >= 0) {
        gtk_dialog_set_default_response(GTK_DIALOG(d), defaultId);
        if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), defaultId)) gtk_widget_grab_focus(b);
      }
      int r = runDialog(w, d);
      // Escape, the window's close button and a dialog that went away answer with
      // the default, which is also the cancel answer.
      if (r >= 0 && static_cast<size_t>(r) < buttons.size()) return buttons[static_cast<size_t>(r)];
      return defaultButton;
    });
  }

  void Emit(const std::string& event, const base::Json& data) override {
    if (!w_->open) return;
    std::string js = "window.velkran&&window.velkran._event(" + base::dumpCompact(base::Json(event)) + "," +
                     base::dumpCompact(data) + ");";
    auto w = w_;
    post([w, js = std::move(js)] { w->eval(js); });
  }

  void OpenURL(const std::string& address) override {
    auto w = w_;
    post([w, address] {
      if (!w->open) return;
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(w->win ? GTK_WINDOW(w->win) : nullptr, address.c_str(), GDK_CURRENT_TIME, &err))
        g_clear_error(&err);  // nothing to report: the page keeps going
    });
  }

  base::Result<std::string> PickApp(const std::string& title, const std::string& startDir) override {
    auto w = w_;
    return onMain<std::string>(w, [w, title, startDir] {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, "Programme");
      gtk_file_filter_add_pattern(f, "*.app");
      return choose(w, title, GTK_FILE_CHOOSER_ACTION_OPEN, startDir, false, f);
    });
  }

  base::Result<std::string> PickDir(const std::string& title, const std::string& startDir, bool canCreate) override {
    auto w = w_;
    return onMain<std::string>(w, [w, title, startDir, canCreate] {
      return choose(w, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, startDir, canCreate, nullptr);
    });
  }

  void Show() override {
    auto w = w_;
    post([w] {
      if (!w->open || !w->win) return;
      gtk_window_deiconify(GTK_WINDOW(w->win));
      gtk_window_present(GTK_WINDOW(w->win));
    });
  }

  void Notify(const Notice& n) override {
    auto w = w_;
    post([w, n] {
      if (!w->open || !w->win || !w->gapp) return;
      // The player is looking at the window (or one of its dialogs): the card
      // says it there.
      if (anyWindowActive()) return;
      GNotification* note = g_notification_new(n.Title.c_str());
      if (!n.Body.empty()) g_notification_set_body(note, n.Body.c_str());
      g_notification_set_default_action_and_target_value(note, "app.show-game", g_variant_new_string(n.Product.c_str()));
      g_application_send_notification(w->gapp, n.ID.c_str(), note);
      g_object_unref(note);
    });
  }

 private:
  static base::Result<std::string> choose(const std::shared_ptr<Window>& w, const std::string& title,
                                          GtkFileChooserAction action, const std::string& startDir, bool canCreate,
                                          GtkFileFilter* filter) {
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), w->win ? GTK_WINDOW(w->win) : nullptr, action,
                                               "Abbrechen", GTK_RESPONSE_CANCEL, "Auswählen", GTK_RESPONSE_ACCEPT,
                                               nullptr);
    if (!d) return base::fail(kNoDialog);
    auto* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_create_folders(fc, canCreate);
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (!startDir.empty()) gtk_file_chooser_set_current_folder(fc, startDir.c_str());
    if (filter) gtk_file_chooser_add_filter(fc, filter);
    std::string chosen;
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer out) {
                       if (response != GTK_RESPONSE_ACCEPT) return;
                       if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                         *static_cast<std::string*>(out) = p;
                         g_free(p);
                       }
                     }),
                     &chosen);
    runDialog(w, d);
    return chosen;
  }

  std::shared_ptr<Window> w_;
};

// --- the page and its bridge ---

void servePage(WebKitURISchemeRequest* req, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  const char* rawPath = webkit_uri_scheme_request_get_path(req);
  std::string_view path = rawPath ? rawPath : "";
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const PageFile* f = ownOrigin(uri) || uri == "velkran://app" ? findPageFile(path) : nullptr;
  if (!f) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht gefunden: %s", std::string(uri).c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes are part of the program: the stream borrows them.
  GInputStream* in = g_memory_input_stream_new_from_data(f->Data, static_cast<gssize>(f->Size), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(f->Size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, std::string(f->Mime).c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

// A call from the page: {"id": n, "op": name, "args": [...]}. It runs on a thread
// of its own and is always answered.
void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<std::shared_ptr<Window>*>(data);
  if (!w->open || !w->view) return;
  // Only the page itself may call: nothing else can be loaded in the view, and the
  // view must show our origin at this moment.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !ownOrigin(uri)) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  auto msg = base::parseJson(text ? text : "");
  g_free(text);
  if (!msg || !msg->is_object() || !msg->contains("id") || !(*msg)["id"].is_number_integer()) return;
  int64_t id = (*msg)["id"].get<int64_t>();
  std::string op = msg->contains("op") && (*msg)["op"].is_string() ? (*msg)["op"].get<std::string>() : "";
  base::Json args = msg->contains("args") ? (*msg)["args"] : base::Json::array();
  w->calls.begin();
  std::thread([w, id, op = std::move(op), args = std::move(args)] {
    auto r = dispatch(*w->app, op, args);
    std::string js = "window.velkran._answer(" + std::to_string(id) + "," + (r ? "true," : "false,") +
                     base::dumpCompact(r ? *r : base::Json(r.error().message())) + ");";
    post([w, js = std::move(js)] { w->eval(js); });
    w->calls.end();
  }).detach();
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (uri && ownOrigin(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// --- closing ---

void closeNow(const std::shared_ptr<Window>& w) {
  if (w->closing) return;
  w->closing = true;
  w->app->shutdown();
  w->open = false;
  if (w->endRun) w->endRun();
  {
    base::Lock lock(w->waitMu);
    for (auto& abort : w->aborts) abort();
  }
  for (GtkWidget* d : std::vector<GtkWidget*>(w->dialogs)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
  if (w->win) {
    GtkWidget* win = std::exchange(w->win, nullptr);
    w->view = nullptr;
    gtk_widget_destroy(win);
  }
  gtk_main_quit();
}

// A close request of the user, the system or the page: asks first when work is
// running.
void requestClose(const std::shared_ptr<Window>& w) {
  if (w->closing || w->asking) return;
  w->asking = true;
  bool keep = w->app->beforeClose();
  w->asking = false;
  if (!keep) closeNow(w);
}

using WindowPtr = std::shared_ptr<Window>;

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = *static_cast<WindowPtr*>(data);
  // The question runs outside this handler, from the main loop.
  post([w] { requestClose(w); });
  return TRUE;
}

void onViewClose(WebKitWebView*, gpointer data) {
  auto w = *static_cast<WindowPtr*>(data);
  post([w] { requestClose(w); });
}

void onDestroy(GtkWidget*, gpointer data) {
  auto w = *static_cast<WindowPtr*>(data);
  if (w->closing) return;
  w->win = nullptr;
  w->view = nullptr;
  closeNow(w);
}

// The page names the window: its title carries a running job's percent.
void onTitle(WebKitWebView* view, GParamSpec*, gpointer win) {
  const gchar* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(win), title && *title ? title : "Velkran");
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Only fields get a menu (cut, copy, paste); the page has no use for reload or back.
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

GtkWidget* createView(const WindowPtr& w, WebKitWebContext* ctx, WebKitUserContentManager* ucm) {
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                 "is-controlled-by-automation", w->automation ? TRUE : FALSE, nullptr));
}

WebKitWebView* handToDriver(WebKitAutomationSession*, gpointer data) {
  auto& w = *static_cast<WindowPtr*>(data);
  // The driver gets the program's one web view, once; it may not open others.
  if (!w->view || w->viewHandedOver) return nullptr;
  w->viewHandedOver = true;
  return w->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velkran");
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(handToDriver), data);
}

// The window's icon, decoded at the size a window icon is shown at: the file is
// 1024 × 1024, which would hold 4 MiB in the program and as much again in the
// window's icon property on the X server.
constexpr int kWindowIconSize = 256;

GdkPixbuf* windowIcon() {
  const PageFile* f = nullptr;
  for (const auto& file : iconFiles())
    if (file.Path == "velkran.png") f = &file;
  if (!f) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int width, int height, gpointer) {
                     if (width > kWindowIconSize || height > kWindowIconSize)
                       gdk_pixbuf_loader_set_size(l, kWindowIconSize, kWindowIconSize);
                   }),
                   nullptr);
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, f->Data, f->Size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr))
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pb) g_object_ref(pb);
  else gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return pb;
}

// What the view is made with: its web context and its user content manager.
struct PageContext {
  WebKitWebContext* ctx;
  WebKitUserContentManager* ucm;
};

// The page keeps small choices of its own (the library's filter chip) in its
// local storage, which lives in the data folder's "web" and so outlasts the
// run; what WebKit caches goes to the user's cache folder. Both are made here,
// private (0700) like the data folder, before WebKit makes them with its own
// modes. Without them the context keeps nothing: the page then forgets.
WebKitWebContext* newWebContext() {
  auto dir = library::DefaultConfigDir();
  if (!dir) return webkit_web_context_new_ephemeral();
  const std::string web = *dir + "/web";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/Velkran/web";
  for (const std::string& d : {web, cache}) {
    if (auto made = base::makeDirs(d, 0700); !made) {
      base::logLine("Ablage der Seite nicht möglich: " + made.error().message());
      return webkit_web_context_new_ephemeral();
    }
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return ctx;
}

// The page's web context: the scheme that serves it, and the bridge script with
// its message handler. Signal handlers get the window's handle.
PageContext makeContext(bool automation, WindowPtr* handle) {
  WebKitWebContext* ctx = newWebContext();
  webkit_web_context_register_uri_scheme(ctx, kScheme, servePage, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), handle);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge(bridgeScript());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::velkran", G_CALLBACK(onMessage), handle);
  webkit_user_content_manager_register_script_message_handler(ucm, "velkran");
  return {ctx, ucm};
}

// The top-level window with the view inside, not shown yet; the view takes over
// the page's context.
void makeWindow(const std::shared_ptr<Window>& w, PageContext page, WindowPtr* handle) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Velkran");
  gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #03131a; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* view = createView(w, page.ctx, page.ucm);
  g_object_unref(page.ucm);
  g_object_unref(page.ctx);  // the view holds its context
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page draws without the compositor: it has no layers worth a GPU, and the
  // compositor's buffers and threads cost the web process about 110 MiB (PSS,
  // 85 MiB of it anonymous), more than the rest of the window together.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), win);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), handle);
  // No new windows: "create" without a handler gives none.
  gtk_container_add(GTK_CONTAINER(win), view);
  w->win = win;
  w->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), handle);
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), handle);
}

// A desktop notice was activated: the window comes forward with the game's card.
void onShowGame(GSimpleAction*, GVariant* product, gpointer data) {
  auto& w = *static_cast<WindowPtr*>(data);
  if (w->open && product && g_variant_is_of_type(product, G_VARIANT_TYPE_STRING))
    w->app->showGame(g_variant_get_string(product, nullptr));
}

// Activated over the session bus without an action: as a second start.
void onActivate(GApplication*, gpointer data) {
  auto& w = *static_cast<WindowPtr*>(data);
  if (w->open) w->app->secondInstance();
}

// The program as a GApplication under its id, which is also the name of its
// .desktop file: notices carry the id, and the notification service finds the
// program's name and icon by it and calls the program back under it when a
// notice is activated. It is registered only once the single-instance lock has
// made this process the running instance, so the GApplication's own uniqueness
// never decides anything (and g_application_run, which would hand a second
// start over the bus, is not used): the lock and its socket do. It is unique
// (owns its id on the session bus) rather than G_APPLICATION_NON_UNIQUE,
// because a service that activates notices through org.gtk.Notifications calls
// the program by that bus name. Should another process hold the name anyway (a
// second instance with another runtime folder on the same session bus), this
// one registers without it: its notices still show and, with the freedesktop
// service, still come back to it. Without a session bus there are no notices.
GApplication* makeApplication(WindowPtr* handle) {
  for (GApplicationFlags flags : {G_APPLICATION_DEFAULT_FLAGS, G_APPLICATION_NON_UNIQUE}) {
    GApplication* gapp = g_application_new(kAppID, flags);
    GSimpleAction* show = g_simple_action_new("show-game", G_VARIANT_TYPE_STRING);
    g_signal_connect(show, "activate", G_CALLBACK(onShowGame), handle);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(show));
    g_object_unref(show);
    g_signal_connect(gapp, "activate", G_CALLBACK(onActivate), handle);
    GError* err = nullptr;
    if (!g_application_register(gapp, nullptr, &err)) {
      base::logLine(std::string("Benachrichtigungen nicht möglich: ") + (err ? err->message : "unbekannter Fehler"));
      g_clear_error(&err);
      g_object_unref(gapp);
      return nullptr;
    }
    if (g_application_get_is_remote(gapp)) {
      g_object_unref(gapp);
      continue;
    }
    if (!g_application_get_dbus_connection(gapp)) {
      base::logLine("Benachrichtigungen nicht möglich: keine Verbindung zum Sitzungsbus.");
      g_object_unref(gapp);
      return nullptr;
    }
    return gapp;
  }
  return nullptr;
}

// Ended by the session (log-out, kill): close without asking, as if confirmed.
void endOnSessionSignals(WindowPtr* handle) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          closeNow(*static_cast<WindowPtr*>(data));
          return G_SOURCE_REMOVE;
        },
        handle);
}

}  // namespace

base::Result<void> runWindow(App& a, SingleInstance& instance, const WindowOptions& opts) {
  g_set_prgname("velkran");
  g_set_application_name("Velkran");
  // GTK reads its variable in gtk_init, WebKit its own when the context is made
  // and when the first page load starts the web process (whose GTK reads GTK's);
  // they are gone again before a game can start.
  StartEnv withoutGLEnv(withoutGL());
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("Das Fenster kann nicht geöffnet werden: keine Anzeige.");

  auto w = std::make_shared<Window>();
  w->app = &a;
  w->automation = opts.automation;
  w->mainThread = std::this_thread::get_id();
  // Signal handlers hold the window through this one pointer, alive for the run.
  auto* handle = new WindowPtr(w);

  windowShell ui(w);
  a.setShell(&ui);
  w->gapp = makeApplication(handle);

  makeWindow(w, makeContext(opts.automation, handle), handle);
  // The page loads (its web process starts) while the window is shown and the
  // App starts up: nothing the page sends is handled before the main loop runs.
  webkit_web_view_load_uri(w->view, kStartURI);
  withoutGLEnv.restore();
  gtk_widget_show_all(w->win);

  // The window exists: from here on the page may call and events may flow.
  auto [runCtx, endRun] = base::withCancel(base::Context::background());
  w->endRun = endRun;
  a.startup(runCtx);
  instance.listen([&a](const Handover&) { a.secondInstance(); });

  endOnSessionSignals(handle);

  gtk_main();

  // The main loop has ended; wait for the calls still running, which end quickly
  // now that the Manager is closed, their contexts are cancelled and no dialog can
  // open. One that is stuck in the system anyway still uses the App, which must
  // therefore outlive it: the program ends here without taking anything down.
  if (!w->calls.waitIdle(kCallsGrace)) {
    base::logLine(std::to_string(w->calls.running()) + " Aufruf(e) der Seite nach " +
                  std::to_string(kCallsGrace.count()) + " s nicht fertig; Velkran endet ohne sie.");
    instance.stop();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  instance.stop();
  a.setShell(nullptr);
  if (w->gapp) g_object_unref(std::exchange(w->gapp, nullptr));
  delete handle;
  return {};
}

}  // namespace app
