#include "library/messages.h"

#include <fmt/format.h>

namespace library::msg {

std::string noReleaseYet(std::string_view title) {
  return fmt::format("Für {} gibt es noch keine Version für dieses System.", title);
}

std::string unknownKey(std::string_view title) {
  return fmt::format(
      "Diese Version der Velkran-App kennt den Prüfschlüssel von {} noch nicht. Bitte aktualisiere die Velkran-App.",
      title);
}

std::string cannotMakeLibraryDir(std::string_view why) {
  return fmt::format("Der Spieleordner lässt sich nicht anlegen: {}", why);
}

std::string libraryDirNotWritable(std::string_view dir) {
  return fmt::format(
      "In {} darf die Velkran-App nicht schreiben. Bitte in den Einstellungen einen anderen Spieleordner wählen.", dir);
}

std::string tooLittleSpace(std::string_view free, std::string_view needed) {
  return fmt::format("Zu wenig Speicherplatz: {} frei, gebraucht werden etwa {}.", free, needed);
}

std::string cannotUnpack(std::string_view why) { return fmt::format("Das Paket lässt sich nicht auspacken: {}", why); }

std::string packageOfOtherGame(std::string_view product) {
  return fmt::format("Das Paket gehört zu einem anderen Spiel ({}).", product);
}

std::string cannotStart(std::string_view why) { return fmt::format("Das Spiel lässt sich nicht starten: {}", why); }

std::string programMissing(std::string_view rel) {
  return fmt::format("{} fehlt im Spielordner – bitte neu installieren.", rel);
}

std::string folderOfOtherGame(std::string_view product) {
  return fmt::format("Dieser Ordner enthält ein anderes Spiel ({}).", product);
}

std::string cannotDeleteFolder(std::string_view dir, std::string_view why) {
  return fmt::format("Der Spielordner lässt sich nicht ganz löschen (läuft das Spiel noch?): {}: {}", dir, why);
}

std::string unsafeToDeleteByHand(std::string_view dir) {
  return fmt::format("Der Ordner {} wird aus Sicherheitsgründen nicht gelöscht – bitte von Hand entfernen.", dir);
}

std::string unsafeToDelete(std::string_view dir) {
  return fmt::format("Der Ordner {} wird aus Sicherheitsgründen nicht gelöscht.", dir);
}

std::string notOurFolder(std::string_view dir) {
  return fmt::format("Der Ordner {} sieht nicht wie eine Installation der Velkran-App aus und wird nicht gelöscht.",
                     dir);
}

std::string sessionNotSaved(std::string_view why) {
  return fmt::format("Anmeldung konnte nicht gespeichert werden: {}", why);
}

}  // namespace library::msg
