#include <cstdio>
#include <string>
#include <string_view>

#include "base/os_env.h"
#include "commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view help;  // shown by "velkran-release BEFEHL --help"
  int (*run)(const release::Args&);
};

constexpr Command kCommands[] = {
    {"keygen", "keygen [--bits N] PRIVAT ÖFFENTLICH   neues RSA-Schlüsselpaar für Update-Signaturen",
     "Aufruf: velkran-release keygen [--bits N] PRIVAT ÖFFENTLICH\n"
     "\n"
     "Erzeugt ein RSA-Schlüsselpaar für die Signaturen der Releases eines Spiels.\n"
     "PRIVAT bekommt den privaten Schlüssel (PEM, nur für dich lesbar: 0600) – er gehört\n"
     "nie in ein Repository. ÖFFENTLICH bekommt den öffentlichen Schlüssel (PEM \"PUBLIC\n"
     "KEY\"); er wird als keys/update/<produkt>/<schlüssel-id>.pem in den Client eingebaut\n"
     "oder im \"update_keys\" der velkran.json des Spiels mitgeliefert.\n"
     "Vorhandene Dateien werden nie überschrieben; fehlende Ordner werden angelegt.\n"
     "\n"
     "  --bits N   Schlüssellänge: 2048, 3072 (Vorgabe) oder 4096\n",
     release::keygen},
    {"sign", "sign --key PRIVAT --kid ID --product P --version V --platform PL [--out DATEI] PAKET",
     "Aufruf: velkran-release sign --key PRIVAT --kid ID --product PRODUKT --version VERSION\n"
     "                             --platform PLATTFORM [--out DATEI] PAKET\n"
     "\n"
     "Schreibt die Release-Beschreibung eines Pakets als JSON: product, version, platform,\n"
     "file (der Dateiname des Pakets), size, sha256, kid und signature. Die Signatur\n"
     "(RSA PKCS #1 v1.5 mit SHA-256, base64url) gilt der Release-Aussage aus Produkt,\n"
     "Version, Plattform, Dateiname, Größe und SHA-256; der Client prüft sie mit dem\n"
     "öffentlichen Schlüssel derselben Schlüssel-ID.\n"
     "\n"
     "  --key PRIVAT        privater RSA-Schlüssel (PEM, unverschlüsselt)\n"
     "  --kid ID            Schlüssel-ID, unter der der Client den öffentlichen Schlüssel kennt\n"
     "  --product PRODUKT   Produktname des Spiels (a–z, 0–9 und -)\n"
     "  --version VERSION   drei Zahlen, etwa 1.2.0\n"
     "  --platform PL       Plattform des Pakets, etwa windows oder linux\n"
     "  --out DATEI         die Beschreibung in diese Datei statt auf die Standardausgabe\n",
     release::sign},
    {"verify", "verify (--key DATEI | --keys ORDNER)... BESCHREIBUNG PAKET   Paket prüfen wie der Client",
     "Aufruf: velkran-release verify (--key ÖFFENTLICH | --keys ORDNER)... BESCHREIBUNG PAKET\n"
     "\n"
     "Prüft ein Paket so, wie der Client es nach dem Download tut: Größe, SHA-256 und die\n"
     "Signatur der Release-Beschreibung (von \"velkran-release sign\").\n"
     "\n"
     "  --key DATEI     ein öffentlicher Schlüssel; die Schlüssel-ID ist der Dateiname ohne .pem\n"
     "  --keys ORDNER   jede Datei <schlüssel-id>.pem direkt in diesem Ordner\n"
     "Beide dürfen mehrfach vorkommen; mindestens ein Schlüssel ist nötig.\n",
     release::verify},
    {"unpack", "unpack PAKET ZIEL   Paket sicher auspacken, wie der Client es tut",
     "Aufruf: velkran-release unpack [--pruefsummen DATEI] PAKET ZIEL\n"
     "\n"
     "Packt ein ZIP- oder tar.gz-Paket mit dem sicheren Auspacken des Clients in den Ordner\n"
     "ZIEL aus, der fehlen oder leer sein muss. Wird das Paket abgelehnt, bleibt nichts\n"
     "davon liegen.\n"
     "\n"
     "  --pruefsummen DATEI   schreibt die Liste der Dateien mit Größe und Prüfsumme (XXH3),\n"
     "                        wie der Client sie beim Auspacken aufnimmt\n",
     release::unpack},
};

void overview(std::FILE* out) {
  std::fputs("Aufruf: velkran-release BEFEHL ...\n"
             "Das Werkzeug für Spielemacher: Schlüssel, signierte Releases, Prüfen und Auspacken.\n"
             "\n",
             out);
  for (const auto& c : kCommands) std::fprintf(out, "  %.*s\n", int(c.summary.size()), c.summary.data());
  std::fputs("\nHilfe zu einem Befehl: velkran-release BEFEHL --help\n", out);
}

bool wantsHelp(const release::Args& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  base::rawUtf8Output();
  const std::vector<std::string> all = base::programArgs(argc, argv);
  release::Args args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (args.empty()) {
    overview(stderr);
    return 2;
  }
  const std::string name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    overview(stdout);
    return 0;
  }
  args.erase(args.begin());
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    if (wantsHelp(args)) {
      std::fwrite(c.help.data(), 1, c.help.size(), stdout);
      return 0;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "velkran-release: unbekannter Befehl %s\n\n", name.c_str());
  overview(stderr);
  return 2;
}
