/*
 * Turns a catalogue release into the flat form that download and verification take, and builds a
 * handoff's environment strings.
 */
#include "service/records.h"

namespace service {

// Platform and Files have no counterpart in Release and are dropped.
Release GameRelease::toRelease() const {
  Release r;
  r.Version = Version;
  r.Channel = Channel;
  r.Published = Published;
  r.Required = Required;
  r.Notes = Notes;
  r.File = File;
  r.Size = Size;
  r.SHA256 = SHA256;
  r.Kid = Kid;
  r.Signature = Signature;
  r.DownloadURL = DownloadURL;
  return r;
}

std::optional<Release> ReleaseOf(const std::optional<GameRelease>& g) {
  if (!g) return std::nullopt;
  return g->toRelease();
}

std::vector<std::string> Handoff::Env() const {
  return {"VELKRAN_HANDOFF=" + Code, "VELKRAN_HANDOFF_ACCOUNT=" + Acc.ID};
}

}  // namespace service
