// The Linux system layer and the marks on a real file system.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <optional>

#include "checks/checks.h"
#include "probe/fd_report.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeText;

constexpr const char* kAttr = "user.DosStream.Zone.Identifier:$DATA";

void mark(const fs::path& p) {
  const char data[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  ASSERT_EQ(::setxattr(p.c_str(), kAttr, data, sizeof data - 1, 0), 0) << p << ": " << std::strerror(errno);
}
bool marked(const fs::path& p) { return ::getxattr(p.c_str(), kAttr, nullptr, 0) >= 0; }

// Root reads every folder; for as long as this lives, the calling thread lacks the
// capabilities that let it, so that folder permissions apply to it as to a user.
class FolderPermissionsApply {
 public:
  FolderPermissionsApply() {
    if (::geteuid() != 0) return;
    if (syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &hdr_, reduced) == 0;
  }
  ~FolderPermissionsApply() {
    if (active_) syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(LinuxSystem, MarkIsTheExtendedAttribute) {
  TempDir tmp;
  writeText(tmp / "spiel", "x");
  checks::System& sys = checks::hostSystem();
  EXPECT_FALSE(sys.streamExists((tmp / "spiel").string()));
  mark(tmp / "spiel");
  EXPECT_TRUE(sys.streamExists((tmp / "spiel").string()));
  EXPECT_EQ(checks::checks(sys, "s", "S", tmp.path().string(), (tmp / "spiel").string())[0].Status, "problem");
  ASSERT_TRUE(sys.removeStream((tmp / "spiel").string()));
  EXPECT_FALSE(marked(tmp / "spiel"));
  auto gone = sys.removeStream((tmp / "fehlt").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), base::Kind::not_found));
}

TEST(LinuxSystem, NoRegistryNoFirewallNoElevation) {
  checks::System& sys = checks::hostSystem();
  EXPECT_EQ(sys.regValue(checks::RegRoot::LocalMachine, checks::kMicrophoneKey), "");
  EXPECT_FALSE(checks::ruleExists(sys, "Velkran - Spiel"));
  auto r = checks::run(sys, "s", "S", "/s", "/s/x", "firewall_erlauben");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Start mit Administratorrechten fehlgeschlagen: ")) << r.error().message();
  auto open = checks::run(sys, "s", "S", "/s", "/s/x", "mikrofon_einstellungen");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("ms-settings:privacy-microphone"), std::string::npos);
}

TEST(LinuxSystem, RunWaitGivesTheExitCode) {
  checks::System& sys = checks::hostSystem();
  EXPECT_EQ(sys.runWait("true", {}), 0);
  EXPECT_EQ(sys.runWait("sh", {"-c", "exit 7", "a b"}), 7);
  EXPECT_FALSE(sys.runWait("velkran-gibt-es-nicht", {}));
}

// A program started to answer a check inherits nothing of ours but the standard
// streams, even a descriptor opened without close-on-exec.
TEST(LinuxSystem, RunWaitHandsOnOnlyTheStandardStreams) {
  TempDir tmp;
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC, as a library might open it
  auto code = checks::hostSystem().runWait(VELKRAN_FD_REPORT, {(tmp / "bericht").string()});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_EQ(code, 0);
  auto r = probe::readReport(tmp / "bericht");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.fds, probe::kStandardStreams) << probe::joined(r.fdLines);
}

using testsupport::ScopedEnv;

// There is no Windows firewall here: whatever "netsh.exe" comes first on the
// search path is never run, the check says that no rule exists, and its fixes
// fail without starting anything.
TEST(LinuxSystem, FirewallCheckRunsNothing) {
  TempDir tmp;
  const fs::path ran = tmp / "netsh-lief";
  writeText(tmp / "bin/netsh.exe", "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\nexit 0\n");
  fs::permissions(tmp / "bin/netsh.exe", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  checks::System& sys = checks::hostSystem();
  EXPECT_FALSE(sys.hasFirewall());
  EXPECT_FALSE(checks::ruleExists(sys, "Velkran - Spiel"));
  auto cs = checks::checks(sys, "spiel", "Spiel", tmp.path().string(), (tmp / "spiel").string());
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[2].ID, "firewall");
  EXPECT_EQ(cs[2].Status, "hinweis");
  ASSERT_TRUE(cs[2].Actions);
  EXPECT_EQ((*cs[2].Actions)[0].ID, "firewall_erlauben");
  for (const char* action : {"firewall_erlauben", "firewall_entfernen"}) {
    auto r = checks::run(sys, "spiel", "Spiel", tmp.path().string(), (tmp / "spiel").string(), action);
    ASSERT_FALSE(r) << action;
    EXPECT_TRUE(r.error().message().starts_with("Start mit Administratorrechten fehlgeschlagen: "))
        << r.error().message();
  }
  // The planted program works when it is run: it was not.
  EXPECT_EQ(sys.runWait("netsh.exe", {"probe"}), 0);
  EXPECT_EQ(testsupport::readText(ran), "probe\n");
}

TEST(LinuxMarks, AfterInstallTouchesOnlyThePackage) {
  TempDir tmp;
  fs::path game = tmp / "spiel";
  for (auto rel : {"bin/sub/spiel", "bin/lib.so", "daten.pak", "eigene.txt", "bin2/x"}) writeText(game / rel, rel);
  writeText(tmp / "draussen", "x");
  fs::create_symlink(tmp / "draussen", game / "bin/link");
  for (auto rel : {"bin/sub/spiel", "bin/lib.so", "daten.pak", "eigene.txt", "bin2/x"}) mark(game / rel);
  mark(tmp / "draussen");

  checks::AfterInstall(game.string(), {"bin", "daten.pak"});
  EXPECT_FALSE(marked(game / "bin/sub/spiel"));
  EXPECT_FALSE(marked(game / "bin/lib.so"));
  EXPECT_FALSE(marked(game / "daten.pak"));
  EXPECT_TRUE(marked(game / "eigene.txt"));   // the user's file beside the package
  EXPECT_TRUE(marked(game / "bin2/x"));       // a name that only begins like an entry
  EXPECT_TRUE(marked(tmp / "draussen"));      // links are not followed
}

TEST(LinuxMarks, RemoveStopsAtAnUnreadableFolder) {
  TempDir tmp;
  fs::path game = tmp / "spiel";
  for (auto rel : {"a/datei", "b.exe", "c/datei", "d.exe"}) {
    writeText(game / rel, rel);
    mark(game / rel);
  }
  fs::permissions(game / "c", fs::perms::none);
  base::Result<void> r;
  {
    FolderPermissionsApply guard;
    ASSERT_TRUE(guard.ok()) << "cannot drop the capabilities that bypass folder permissions";
    r = checks::run(checks::hostSystem(), "s", "S", game.string(), (game / "b.exe").string(), "motw_entfernen");
  }
  fs::permissions(game / "c", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::io)) << r.error().message();
  EXPECT_NE(r.error().message().find((game / "c").string()), std::string::npos) << r.error().message();
  EXPECT_FALSE(marked(game / "a/datei"));
  EXPECT_FALSE(marked(game / "b.exe"));
  EXPECT_TRUE(marked(game / "c/datei"));
  EXPECT_TRUE(marked(game / "d.exe"));
}

}  // namespace
