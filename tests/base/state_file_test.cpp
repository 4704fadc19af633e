#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <cstdlib>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/state_file.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Doc {
  std::string Name;
  std::vector<int64_t> Values;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("name", &Doc::Name), base::field("values", &Doc::Values));
  }
};

size_t countEntries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) n++;
  return n;
}

TEST(StateFile, WritesIndentedWithModesAndCreatesFolders) {
  testsupport::TempDir tmp;
  fs::path p = tmp / "a" / "b" / "doc.json";
  ASSERT_TRUE(base::writeJSON(p, Doc{"x", {1, 2}}, 0600));
  EXPECT_EQ(testsupport::readText(p), "{\n  \"name\": \"x\",\n  \"values\": [\n    1,\n    2\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(countEntries(p.parent_path()), 1u);  // no temporary file left

  Doc back;
  ASSERT_TRUE(base::readJSON(p, back));
  EXPECT_EQ(back.Name, "x");
  Doc untouched{"keep", {}};
  ASSERT_TRUE(base::readJSON(tmp / "missing.json", untouched));
  EXPECT_EQ(untouched.Name, "keep");
}

TEST(StateFile, FailedWriteLeavesOldFileAndNoTemporary) {
  if (::geteuid() == 0) {
    // root ignores folder permissions; make the rename fail instead: the target is
    // a non-empty folder.
    testsupport::TempDir tmp;
    fs::path p = tmp / "doc.json";
    fs::create_directories(p / "inside");
    auto r = base::writeJSON(p, Doc{"new", {}}, 0600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(p / "inside"));
    EXPECT_EQ(countEntries(tmp.path()), 1u);
    return;
  }
  testsupport::TempDir tmp;
  fs::path p = tmp / "doc.json";
  ASSERT_TRUE(base::writeJSON(p, Doc{"old", {}}, 0600));
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(base::writeJSON(p, Doc{"new", {}}, 0600));
  fs::permissions(tmp.path(), fs::perms::owner_all);
  EXPECT_EQ(countEntries(tmp.path()), 1u);
  Doc back;
  ASSERT_TRUE(base::readJSON(p, back));
  EXPECT_EQ(back.Name, "old");
}

// Runs in a child process when VELKRAN_REWRITE_LOOP names a file: rewrites it for
// ever, with contents of changing length, until killed.
TEST(MakeDirs, MakesMissingFoldersAndStopsAtAFile) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(base::makeDirs(tmp / "x//y/z/", 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "x/y/z"));
  EXPECT_EQ(fs::status(tmp / "x/y").permissions(), fs::perms(0700));
  EXPECT_TRUE(base::makeDirs(tmp / "x/y", 0700));

  // Twenty thousand elements below a file: one loop up and one error, however
  // deep the path is.
  testsupport::writeText(tmp / "file", "f");
  std::string deep = (tmp / "file").string();
  for (int i = 0; i < 20'000; i++) deep += "/a";
  auto r = base::makeDirs(deep, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp / "file").string() + ": not a directory");
  EXPECT_EQ(testsupport::readText(tmp / "file"), "f");
}

TEST(StateFile, RewriteLoopChild) {
  const char* path = std::getenv("VELKRAN_REWRITE_LOOP");
  if (!path) GTEST_SKIP() << "only runs as the child of KilledWriterNeverLeavesABrokenFile";
  const char* ready = std::getenv("VELKRAN_REWRITE_READY_FD");
  for (int64_t i = 0;; i++) {
    Doc d{std::string(static_cast<size_t>(i % 5000), 'x'), std::vector<int64_t>(static_cast<size_t>(i % 300), i)};
    if (!base::writeJSON(path, d, 0600)) std::_Exit(3);
    if (i == 0 && ready) {
      // Tells the parent that the loop runs, so that its kills land in writes and
      // not in the start-up of the process.
      int fd = std::atoi(ready);
      (void)!::write(fd, "r", 1);
      ::close(fd);
    }
  }
}

TEST(StateFile, KilledWriterNeverLeavesABrokenFile) {
  testsupport::TempDir tmp;
  fs::path p = tmp / "state.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(200, 20000);
  std::string self = fs::read_symlink("/proc/self/exe");
  int parsed = 0;
  for (int round = 0; round < 60; round++) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::setenv("VELKRAN_REWRITE_LOOP", p.c_str(), 1);
      ::setenv("VELKRAN_REWRITE_READY_FD", std::to_string(ready[1]).c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=StateFile.RewriteLoopChild", (char*)nullptr);
      std::_Exit(127);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the child never started writing";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(fs::exists(p)) << "round " << round;  // written once before the kill, never removed
    Doc d;
    auto r = base::readJSON(p, d);
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    parsed++;
  }
  EXPECT_EQ(parsed, 60);
}

}  // namespace

// Whatever stands where a file is expected, the read ends at once: a FIFO or a
// folder is refused, a link to a plain file is read as before.
TEST(ReadFile, RefusesWhatIsNoPlainFileWithoutWaiting) {
  testsupport::TempDir tmp;
  const fs::path plain = tmp / "plain.json", fifo = tmp / "fifo.json", dir = tmp / "dir.json",
                 link = tmp / "link.json", linkToFifo = tmp / "link-fifo.json";
  testsupport::writeText(plain, "{}");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir);
  fs::create_symlink(plain, link);
  fs::create_symlink(fifo, linkToFifo);
  struct Case {
    fs::path path;
    bool ok;
  };
  for (const Case& c : {Case{plain, true}, Case{link, true}, Case{fifo, false}, Case{linkToFifo, false}, Case{dir, false}}) {
    auto read = std::async(std::launch::async, [&] { return base::readFile(c.path, 4096); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": the read waits";
      // A writer that comes and goes lets the waiting read end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      continue;
    }
    auto r = read.get();
    EXPECT_EQ(bool(r), c.ok) << c.path;
    if (c.ok && r) {
      EXPECT_EQ(*r, "{}") << c.path;
    }
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message().find("keine gewöhnliche Datei"), std::string::npos) << r.error().message();
    }
  }
}
