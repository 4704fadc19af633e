// The words the library says to the page: what a job is, which step it is at,
// what a game's card shows, why downloads wait, and a game's update mode. The
// program holds and decides on these types; the words appear only where a record
// is written for the page or read from the player.
#pragma once

#include <optional>
#include <string_view>

namespace library {

// The first install of a game, or an update of an installed one.
enum class JobKind { install, update };

// The steps of a job, in the order they come.
enum class Phase { waiting, downloading, unpacking, applying };

// What a game's card shows; the Manager picks the first that applies, in this
// order.
enum class Status {
  running,    // its program, started by us, runs
  working,    // a job of it waits or runs
  missing,    // installed, but its folder or version is gone
  required,   // an update the service requires is out
  update,     // a newer release is out
  ready,      // installed and current
  signIn,     // nobody is signed in
  install,    // owned, with a release for this system
  noRelease,  // owned, without a release for this system
  buy,        // for sale
  soon,       // neither owned nor for sale yet
};

// Why the downloads wait: they run, the player paused them, or a game is played
// (with the setting that pauses them then).
enum class Hold { none, user, playing };

// A game's update mode: follow the settings, update by itself, or ask first.
enum class UpdateMode { follow, automatic, ask };

std::string_view toWire(JobKind kind);
std::string_view toWire(Phase phase);
std::string_view toWire(Status status);
std::string_view toWire(Hold hold);
std::string_view toWire(UpdateMode mode);

// The update mode a word names ("" names follow); none for any other word.
std::optional<UpdateMode> parseUpdateMode(std::string_view word);

}  // namespace library
