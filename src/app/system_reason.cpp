#include "app/system_reason.h"

#include <system_error>

#include "base/os_disk.h"

namespace app {

std::optional<std::string> systemReason(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    const std::error_code& c = e->code();
    if (!c) continue;
    if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted) return "keine Berechtigung";
    if (c == std::errc::not_a_directory) return "ein Teil des Pfads ist kein Ordner";
    if (c == std::errc::is_a_directory) return "wo eine Datei hingehört, liegt ein Ordner";
    if (c == std::errc::no_such_file_or_directory) return "ein Ordner des Pfads fehlt";
    if (c == std::errc::read_only_file_system) return "das Dateisystem ist schreibgeschützt";
    if (c == std::errc::no_space_on_device || base::isQuotaExceeded(c)) return "kein Platz mehr frei";
    if (c == std::errc::filename_too_long) return "der Pfad ist zu lang";
    if (c == std::errc::too_many_symbolic_link_levels) return "zu viele Verweise im Pfad";
    return "Systemfehler " + std::to_string(c.value());
  }
  return std::nullopt;
}

}  // namespace app
