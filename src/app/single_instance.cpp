#include "app/single_instance.h"

#include "app/system_reason.h"
#include "base/json_record.h"

namespace app {

base::Error unusableFolder(const std::string& dir, const base::Error& cause) {
  return base::Error::plain("Der Laufzeitordner " + dir + " ist nicht nutzbar: " +
                            systemReason(cause).value_or("unbekannter Grund") + ".");
}

std::string handoverLine(const Handover& h) {
  base::Json msg = {{"args", h.Args}, {"dir", h.Dir}};
  return base::dumpCompact(msg) + "\n";
}

std::optional<Handover> parseHandover(std::string_view line) {
  auto j = base::parseJson(line.substr(0, line.find('\n')));
  if (!j || !j->is_object()) return std::nullopt;
  Handover h;
  if (!base::fromJson((*j)["args"], h.Args) || !base::fromJson((*j)["dir"], h.Dir)) return std::nullopt;
  return h;
}

}  // namespace app
