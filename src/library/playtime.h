// Play time: how long the player has played each game that this program started,
// and when they last played it. Kept in "playtime.json" in the data folder.
//
// A session is written when it begins, counted into the game's total every
// minute while it runs, and closed when the game ends. A program that is killed
// while a game runs therefore loses only what the running session played since
// its last count; the next start finds the session's start and its counted part
// in the file and closes it there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"

namespace library {

// One game's entry in "playtime.json".
struct PlayRecord {
  int64_t Seconds = 0;  // all sessions together
  std::string LastEnd;  // when the last session ended or was last counted (RFC 3339, UTC)
  std::string Since;    // the start of a session not yet closed (RFC 3339, UTC), else empty

  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("seconds", &PlayRecord::Seconds),
                           base::field("last_end", &PlayRecord::LastEnd, base::kOmitEmpty),
                           base::field("since", &PlayRecord::Since, base::kOmitEmpty));
  }
};

// The whole file: the games by product slug.
struct PlayFile {
  std::map<std::string, PlayRecord> Games;

  static constexpr auto jsonFields() { return std::make_tuple(base::field("games", &PlayFile::Games)); }
};

// What the page is told about one game.
struct PlayFigures {
  int64_t Seconds = 0;
  std::optional<std::chrono::system_clock::time_point> LastEnd;
};

// One running session, as begin hands it out.
struct PlaySession {
  std::string Product;
  uint64_t ID = 0;
};

// The play-time table and its file. All operations may be called from any task;
// Figures never waits for the disk (writes copy the table and write outside its
// lock), so a snapshot taken while a session is being written is not held up.
class PlayLog {
 public:
  using Steady = base::Clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  explicit PlayLog(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file at start. Sessions left open by a program that ended without
  // closing them are closed at their last count (at their start when they were
  // never counted). A file that cannot be read or decoded is renamed to
  // "<name>.defekt" (or "<name>.defekt-<n>" when that is taken) and the table
  // starts empty; the result is then the error to
  // log (never a reason to stop the start).
  [[nodiscard]] base::Result<void> Load();

  // A session of the game begins: its start is written at once. The session
  // counts from steadyNow; it is open also when the write failed.
  struct Begun {
    PlaySession Session;
    base::Result<void> Written;
  };
  Begun Begin(const std::string& product, Steady steadyNow, Wall wallNow);
  // Adds the session's time since its last count to the game's total and writes
  // the file. A session that has ended already changes nothing.
  [[nodiscard]] base::Result<void> Count(const PlaySession& s, Steady steadyNow, Wall wallNow);
  // Counts the session a last time and closes it.
  [[nodiscard]] base::Result<void> End(const PlaySession& s, Steady steadyNow, Wall wallNow);

  // The game's figures; none when it was never played.
  std::optional<PlayFigures> Figures(const std::string& product) const VK_EXCLUDES(mu_);

  // The file's path.
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    int64_t seconds = 0;
    std::optional<Wall> lastEnd;
    std::optional<Wall> since;
  };
  struct Open {
    uint64_t id = 0;
    Steady counted;  // the session's time is in the total up to here
  };

  // Adds the open session's whole seconds since its last count; false when the
  // session is not the open one of its game.
  bool countLocked(const PlaySession& s, Steady steadyNow, Wall wallNow) VK_REQUIRES(mu_);
  [[nodiscard]] base::Result<void> save() VK_EXCLUDES(mu_, saveMu_);

  const std::filesystem::path file_;
  // Held across taking the copy and writing it, so the file always ends as the
  // newest table.
  base::Mutex saveMu_ VK_ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::map<std::string, Entry> games_ VK_GUARDED_BY(mu_);
  std::map<std::string, Open> open_ VK_GUARDED_BY(mu_);
  uint64_t nextID_ VK_GUARDED_BY(mu_) = 0;
};

// How often a running session is counted into the file.
inline constexpr std::chrono::seconds kPlayCountEvery{60};

}  // namespace library
