// The demo game inside the demo packages: shows its title, its version and
// whether the launcher handed it a sign-in. With a display it opens a small
// window and ends when the window is closed; without one it prints the same and
// ends after a few seconds. VELKRAN_DEMO_SEKUNDEN sets that time (default 5) and
// also closes the window after it, for scripted runs.
//
// The title and version come from the velkran.json beside the program, so one
// program serves every demo game and version.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef VELKRAN_DEMO_GTK
#include <gtk/gtk.h>
#endif

namespace {

namespace fs = std::filesystem;

struct Info {
  std::string title = "Demo-Spiel", version = "?", handoff, account;
  bool fromLauncher = false;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Info readInfo() {
  Info info;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::ifstream in(dir / "velkran.json");
  if (in) {
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object()) {
      if (j.contains("title") && j["title"].is_string()) info.title = j["title"];
      if (j.contains("version") && j["version"].is_string()) info.version = j["version"];
    }
  }
  info.handoff = env("VELKRAN_HANDOFF");
  info.account = env("VELKRAN_HANDOFF_ACCOUNT");
  info.fromLauncher = env("VELKRAN_LAUNCHER") == "velkran-app";
  return info;
}

std::string handoffLine(const Info& i) {
  if (!i.handoff.empty())
    return "Anmeldung übergeben: ja (Konto " + (i.account.empty() ? std::string("?") : i.account) + ", Code mit " +
           std::to_string(i.handoff.size()) + " Zeichen)";
  return "Anmeldung übergeben: nein";
}

std::string report(const Info& i) {
  std::ostringstream out;
  out << i.title << " " << i.version << "\n"
      << (i.fromLauncher ? "gestartet von der Velkran-App" : "ohne die Velkran-App gestartet") << "\n"
      << handoffLine(i) << "\n";
  return out.str();
}

// VELKRAN_DEMO_SEKUNDEN, or -1 when it is not set.
int seconds() {
  std::string s = env("VELKRAN_DEMO_SEKUNDEN");
  if (s.empty()) return -1;
  return std::clamp(std::atoi(s.c_str()), 0, 3600);
}

#ifdef VELKRAN_DEMO_GTK
bool showWindow(const Info& info, int& argc, char**& argv) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return false;
  if (!gtk_init_check(&argc, &argv)) return false;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), info.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 420, 220);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* title = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<span size='xx-large' weight='bold'>%s</span>", info.title.c_str());
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  for (const std::string& line :
       {"Version " + info.version,
        std::string(info.fromLauncher ? "gestartet von der Velkran-App" : "ohne die Velkran-App gestartet"),
        handoffLine(info)})
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(line.c_str()), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Scripted runs set a lifetime; a player closes the window.
  if (int s = seconds(); s >= 0)
    g_timeout_add_seconds(static_cast<guint>(s), [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const Info info = readInfo();
  const std::string text = report(info);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  // For tests: what the game saw, appended to a file of their choosing.
  if (std::string path = env("VELKRAN_DEMO_BERICHT"); !path.empty()) {
    std::ofstream out(path, std::ios::app);
    out << text;
  }
#ifdef VELKRAN_DEMO_GTK
  if (showWindow(info, argc, argv)) return 0;
#endif
  (void)argc;
  (void)argv;
  std::this_thread::sleep_for(std::chrono::seconds(seconds() >= 0 ? seconds() : 5));
  return 0;
}
