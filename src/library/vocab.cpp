#include "library/vocab.h"

namespace library {

std::string_view toWire(JobKind kind) {
  switch (kind) {
    case JobKind::install: return "install";
    case JobKind::update: return "update";
  }
  return "";
}

std::string_view toWire(Phase phase) {
  switch (phase) {
    case Phase::waiting: return "warten";
    case Phase::downloading: return "laden";
    case Phase::unpacking: return "auspacken";
    case Phase::applying: return "einspielen";
  }
  return "";
}

std::string_view toWire(Status status) {
  switch (status) {
    case Status::running: return "laeuft";
    case Status::working: return "arbeitet";
    case Status::missing: return "fehlt";
    case Status::required: return "pflicht";
    case Status::update: return "update";
    case Status::ready: return "bereit";
    case Status::signIn: return "anmelden";
    case Status::install: return "installieren";
    case Status::noRelease: return "kein_release";
    case Status::buy: return "kaufen";
    case Status::soon: return "bald";
  }
  return "";
}

std::string_view toWire(Hold hold) {
  switch (hold) {
    case Hold::none: return "";
    case Hold::user: return "user";
    case Hold::playing: return "spiel";
  }
  return "";
}

std::string_view toWire(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::follow: return "";
    case UpdateMode::automatic: return "auto";
    case UpdateMode::ask: return "ask";
  }
  return "";
}

std::optional<UpdateMode> parseUpdateMode(std::string_view word) {
  for (UpdateMode m : {UpdateMode::follow, UpdateMode::automatic, UpdateMode::ask})
    if (toWire(m) == word) return m;
  return std::nullopt;
}

}  // namespace library
