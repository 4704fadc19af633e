// The sentences the library says to the player, each written once. A sentence
// with a blank is a function that fills it in.
#pragma once

#include <string>
#include <string_view>

namespace library::msg {

// --- which game, and whether it may be touched now ---
inline constexpr char kUnknownGame[] = "Unbekanntes Spiel.";
inline constexpr char kNotInstalled[] = "Das Spiel ist nicht installiert.";
inline constexpr char kAlreadyInstalled[] = "Das Spiel ist schon installiert.";
inline constexpr char kBeingRemoved[] = "Das Spiel wird gerade entfernt.";
inline constexpr char kQuitGameFirst[] = "Bitte beende das Spiel zuerst.";
inline constexpr char kUnknownSetting[] = "Unbekannte Einstellung.";
inline constexpr char kLibraryDirNotAbsolute[] = "Der Spieleordner muss ein vollständiger Pfad sein.";

// --- installs and updates ---
inline constexpr char kSignInFirst[] = "Bitte melde dich zuerst an.";
inline constexpr char kNotInList[] = "Dieses Spiel ist gerade nicht in der Liste – bitte „Aktualisieren“ wählen.";
inline constexpr char kNotOwned[] = "Dieses Spiel gehört noch nicht zu deinem Konto.";
inline constexpr char kNoReleaseForSystem[] = "Für dieses Spiel gibt es keine Version für dieses System.";
inline constexpr char kEmptyPackage[] = "Das Paket ist leer.";
inline constexpr char kUpdateNextTime[] = "Das Spiel läuft – das Update wird beim nächsten Mal eingespielt.";
inline constexpr char kRemovedWhileUpdating[] = "Das Spiel wurde entfernt, während es aktualisiert wurde.";
std::string noReleaseYet(std::string_view title);
std::string unknownKey(std::string_view title);
std::string cannotMakeLibraryDir(std::string_view why);
std::string libraryDirNotWritable(std::string_view dir);
std::string tooLittleSpace(std::string_view free, std::string_view needed);
std::string cannotUnpack(std::string_view why);
std::string packageOfOtherGame(std::string_view product);

// --- checking and repairing a game's files ---
inline constexpr char kCheckRunning[] = "Die Dateien des Spiels werden gerade geprüft.";
inline constexpr char kCheckOnlyManaged[] =
    "Nur Spiele, die die App selbst installiert hat, lassen sich prüfen und reparieren.";
inline constexpr char kRepairNotOffered[] =
    "Die installierte Version gibt es beim Dienst nicht mehr – bitte das Spiel aktualisieren.";

// --- starting a game ---
inline constexpr char kGameFolderGone[] = "Der Spielordner fehlt – bitte neu installieren.";
inline constexpr char kAlreadyRunning[] = "Das Spiel läuft schon.";
inline constexpr char kWaitForUpdate[] = "Bitte warte, bis das Update fertig ist.";
inline constexpr char kRequiredUpdate[] = "Für dieses Spiel gibt es ein Pflicht-Update. Bitte erst aktualisieren.";
inline constexpr char kNoProgram[] = "Im Spielordner ist kein Programm zum Starten zu finden.";
std::string cannotStart(std::string_view why);
std::string programMissing(std::string_view rel);

// --- adopting a folder ---
inline constexpr char kNoInstallHere[] = "In diesem Ordner ist keine Installation zu finden (velkran.json fehlt).";
inline constexpr char kVersionUnreadable[] = "Die installierte Version lässt sich nicht lesen.";
std::string folderOfOtherGame(std::string_view product);

// --- removing a game ---
inline constexpr char kWaitForDownload[] = "Bitte warte, bis der Download fertig ist, oder brich ihn ab.";
std::string cannotDeleteFolder(std::string_view dir, std::string_view why);
std::string unsafeToDeleteByHand(std::string_view dir);
std::string unsafeToDelete(std::string_view dir);
std::string notOurFolder(std::string_view dir);

// --- the notice line and the service's state ---
inline constexpr char kOffline[] = "Keine Verbindung zu Velkran – installierte Spiele lassen sich trotzdem starten.";
inline constexpr char kSessionDropped[] =
    "Die Anmeldung gilt nicht mehr (z. B. im Konto abgemeldet). Bitte melde dich neu an.";
inline constexpr char kCanceled[] = "Abgebrochen.";
inline constexpr char kNoAnswer[] = "Velkran antwortet nicht. Bitte später noch einmal versuchen.";
std::string sessionNotSaved(std::string_view why);

}  // namespace library::msg
