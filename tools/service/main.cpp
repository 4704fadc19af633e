// velkran-service: the stand-in for the Velkran service on 127.0.0.1.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <pthread.h>

#include <httplib.h>

#include "base/state_file.h"
#include "catalog.h"
#include "options.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHelp =
    "Aufruf: velkran-service [serve] --data ORDNER [OPTIONEN]\n"
    "        velkran-service confirm (--data ORDNER | --state ORDNER) [CODE] [--deny]\n"
    "        velkran-service publish (--data ORDNER | --state ORDNER) PRODUKT VERSION\n"
    "\n"
    "Ein Stand-in für den Velkran-Dienst auf 127.0.0.1: Geräte-Anmeldung mit Bestätigungsseite\n"
    "im Browser, Katalog, Update-Prüfung, Übergabe-Codes und Paket-Downloads mit Range.\n"
    "Der Client spricht ihn mit VELKRAN_API=http://127.0.0.1:PORT/v1 an.\n"
    "\n"
    "serve (Vorgabe):\n"
    "  --data ORDNER        Daten: catalog.json und packages/ mit Paketen und Beschreibungen\n"
    "  --state ORDNER       angemeldete Geräte und Steuerdatei (Vorgabe: ORDNER/.state)\n"
    "  --port N             Port (Vorgabe 8480; 0 wählt einen freien)\n"
    "  --auto-confirm S     jeder Code gilt S Sekunden nach der Ausgabe als bestätigt\n"
    "  --publish-after S    zurückgehaltene Releases erscheinen S Sekunden nach dem Start\n"
    "  --interval S         Abfrageabstand, den die Codes nennen (Vorgabe 2)\n"
    "  --code-seconds S     Lebensdauer eines Codes (Vorgabe 600)\n"
    "  --rate KIB           Downloads mit höchstens KIB KiB/s ausliefern\n"
    "  --quiet              keine Zeile pro Anfrage\n"
    "\n"
    "confirm: bestätigt einen wartenden Code beim laufenden Dienst (ohne CODE: den einen, der\n"
    "wartet); mit --deny wird er abgelehnt.\n"
    "publish: gibt ein zurückgehaltenes Release beim laufenden Dienst frei.\n";

int refuse(const std::string& message) {
  std::fprintf(stderr, "velkran-service: %s\n", message.c_str());
  return 1;
}

int misuse(const std::string& message) {
  std::fprintf(stderr, "velkran-service: %s\nHilfe: velkran-service --help\n", message.c_str());
  return 2;
}

int serve(const std::vector<std::string>& args) {
  auto o = tools::parseOptions(args, {{"--data"}, {"--state"}, {"--port"}, {"--auto-confirm"}, {"--publish-after"},
                                      {"--interval"}, {"--code-seconds"}, {"--rate"}, {"--quiet", false}});
  if (!o) return misuse(o.error().message());
  if (!o->Plain.empty()) return misuse("unerwartetes Argument " + o->Plain.front());
  if (!o->has("--data")) return misuse("--data fehlt");
  stand_in::Options opt;
  opt.DataDir = *o->one("--data");
  if (auto s = o->one("--state")) opt.StateDir = *s;
  struct Num {
    const char* name;
    long long min, max;
    std::function<void(long long)> set;
  };
  const Num nums[] = {
      {"--port", 0, 65535, [&](long long v) { opt.Port = int(v); }},
      {"--auto-confirm", 0, 3600, [&](long long v) { opt.AutoConfirm = int(v); }},
      {"--publish-after", 0, 86400, [&](long long v) { opt.PublishAfter = int(v); }},
      {"--interval", 1, 30, [&](long long v) { opt.Interval = int(v); }},
      {"--code-seconds", 1, 3600, [&](long long v) { opt.CodeSeconds = int(v); }},
      {"--rate", 1, 10 * 1024 * 1024, [&](long long v) { opt.RateKiB = v; }},
  };
  for (const auto& n : nums)
    if (auto v = o->one(n.name)) {
      auto parsed = tools::parseNumber(n.name, *v, n.min, n.max);
      if (!parsed) return misuse(parsed.error().message());
      n.set(*parsed);
    }
  opt.Quiet = o->has("--quiet");

  auto catalog = stand_in::loadCatalog(opt.DataDir);
  if (!catalog) return refuse(catalog.error().message());
  size_t games = catalog->Games.size();

  // SIGINT and SIGTERM end the service through a thread of its own; every other
  // thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  stand_in::StandIn svc(std::move(*catalog), opt);
  auto port = svc.start();
  if (!port) return refuse(port.error().message());
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    svc.stop();
  });
  std::printf("velkran-service: %zu Spiele, API http://127.0.0.1:%d/v1, Anmeldung http://127.0.0.1:%d/aktivieren\n",
              games, *port, *port);
  std::fflush(stdout);
  svc.run();
  // The waiter may still be in sigwait when the server ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

// Sends one control request to the running service of a state folder.
int control(const std::string& stateOrData, bool isState, const std::string& path, const base::Json& body,
            std::string& answer) {
  fs::path state = isState ? fs::path(stateOrData) : fs::path(stateOrData) / ".state";
  stand_in::ControlFile cf;
  auto text = base::readFile(stand_in::controlPath(state), 4096);
  if (!text) return refuse("kein laufender Dienst mit dem Zustandsordner " + state.string());
  if (auto d = base::decodeText(*text, cf); !d || cf.Port <= 0 || cf.Token.empty())
    return refuse("Steuerdatei " + stand_in::controlPath(state).string() + " ist beschädigt");
  httplib::Client cli("127.0.0.1", cf.Port);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(10, 0);
  auto res = cli.Post(path.c_str(), {{"Authorization", "Bearer " + cf.Token}}, base::dumpCompact(body),
                      "application/json");
  if (!res) return refuse("der Dienst auf Port " + std::to_string(cf.Port) + " antwortet nicht");
  auto j = base::parseJson(res->body);
  if (res->status != 200) {
    std::string msg = j && j->is_object() && j->contains("message") && (*j)["message"].is_string()
                          ? (*j)["message"].get<std::string>()
                          : "HTTP " + std::to_string(res->status);
    return refuse(msg);
  }
  answer = res->body;
  return 0;
}

int confirm(const std::vector<std::string>& args) {
  auto o = tools::parseOptions(args, {{"--data"}, {"--state"}, {"--deny", false}});
  if (!o) return misuse(o.error().message());
  if (o->has("--data") == o->has("--state")) return misuse("genau eines von --data und --state angeben");
  if (o->Plain.size() > 1) return misuse("confirm nimmt höchstens einen CODE");
  const bool deny = o->has("--deny");
  base::Json body{{"action", deny ? "deny" : "confirm"}};
  if (!o->Plain.empty()) body["user_code"] = o->Plain.front();
  std::string answer;
  bool isState = o->has("--state");
  if (int rc = control(*o->one(isState ? "--state" : "--data"), isState, "/steuerung/bestaetigen", body, answer))
    return rc;
  auto j = base::parseJson(answer);
  std::string code = j && j->is_object() && (*j)["user_code"].is_string() ? (*j)["user_code"].get<std::string>() : "";
  std::printf(deny ? "Code %s abgelehnt\n" : "Code %s bestätigt\n", code.c_str());
  return 0;
}

int publish(const std::vector<std::string>& args) {
  auto o = tools::parseOptions(args, {{"--data"}, {"--state"}});
  if (!o) return misuse(o.error().message());
  if (o->has("--data") == o->has("--state")) return misuse("genau eines von --data und --state angeben");
  if (o->Plain.size() != 2) return misuse("publish braucht PRODUKT und VERSION");
  std::string answer;
  bool isState = o->has("--state");
  if (int rc = control(*o->one(isState ? "--state" : "--data"), isState, "/steuerung/freigeben",
                       base::Json{{"product", o->Plain[0]}, {"version", o->Plain[1]}}, answer))
    return rc;
  std::printf("%s %s freigegeben\n", o->Plain[0].c_str(), o->Plain[1].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h" || a == "help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string cmd = args.front();
  if (cmd == "serve" || cmd == "confirm" || cmd == "publish") args.erase(args.begin());
  if (cmd == "confirm") return confirm(args);
  if (cmd == "publish") return publish(args);
  if (cmd == "serve" || cmd.starts_with("--")) return serve(args);
  return misuse("unbekannter Befehl " + cmd);
}
