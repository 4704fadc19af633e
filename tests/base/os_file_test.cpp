// The file side of the platform seam on the running system: names beyond ASCII,
// exclusive create, atomic replace while a reader holds the old file, plain files
// only, free space.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/os_disk.h"
#include "base/os_file.h"
#include "base/state_file.h"
#include "base/utf8_path.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;
using base::utf8;

struct Doc {
  std::string Name;
  static constexpr auto jsonFields() { return std::make_tuple(base::field("name", &Doc::Name)); }
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(utf8(e.path().filename()));
  return out;
}

// Folder and file names with umlaut, sharp s, accent and a CJK character are
// written, listed and read back as the same UTF-8, through every step of a state
// file: folders made, temporary file, replace.
TEST(OsFile, NamesBeyondAsciiSurviveEveryStep) {
  testsupport::TempDir tmp;
  for (std::string name : {"Spielstände", "Größe", "Café", "游戏", "Jörg ß é 中"}) {
    SCOPED_TRACE(name);
    fs::path dir = tmp.path() / pathFromUtf8(name) / pathFromUtf8("Daten " + name);
    fs::path file = dir / pathFromUtf8(name + ".json");
    ASSERT_TRUE(base::writeJSON(file, Doc{"erst " + name}, 0600));
    ASSERT_TRUE(base::writeJSON(file, Doc{"dann " + name}, 0600));
    Doc back;
    ASSERT_TRUE(base::readJSON(file, back));
    EXPECT_EQ(back.Name, "dann " + name);
    EXPECT_EQ(names(dir), std::vector<std::string>{name + ".json"});  // no temporary file left
    EXPECT_EQ(names(tmp.path() / pathFromUtf8(name)), std::vector<std::string>{"Daten " + name});
    EXPECT_EQ(utf8(file.filename()), name + ".json");
    EXPECT_EQ(pathFromUtf8(utf8(file)), file);
    // The error names the path as UTF-8 too.
    auto missing = base::readFile(dir / pathFromUtf8("fehlt-" + name));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::is(missing.error(), base::Kind::not_found));
    EXPECT_NE(missing.error().message().find("fehlt-" + name), std::string::npos) << missing.error().message();
  }
}

TEST(OsFile, CreateNewRefusesAnExistingFileAndLeavesIt) {
  testsupport::TempDir tmp;
  fs::path p = tmp.path() / pathFromUtf8("schon-da-ä");
  testsupport::writeText(p, "alt");
  auto again = base::File::createNew(p, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), base::Kind::exists)) << again.error().message();
  EXPECT_EQ(testsupport::readText(p), "alt");

  auto fresh = base::File::createNew(tmp.path() / pathFromUtf8("neu-中"), 0600);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(fresh->write("inhalt"));
  ASSERT_TRUE(fresh->flush());
  ASSERT_TRUE(fresh->close());
  EXPECT_EQ(testsupport::readText(tmp.path() / pathFromUtf8("neu-中")), "inhalt");
}

// A reader may hold the old file open during a replace. POSIX replaces it under
// the reader, who keeps reading the old contents. Windows may refuse to replace a
// file that is open (Wine does); then the old file stays whole and no temporary
// file is left, and the replace succeeds once the reader is gone.
TEST(OsFile, AtomicReplaceWhileTheOldFileIsOpen) {
  testsupport::TempDir tmp;
  fs::path p = tmp.path() / pathFromUtf8("zustand-é.json");
  std::string oldText(100000, 'a');
  ASSERT_TRUE(base::writeFileAtomic(p, oldText, 0600, ".zustand-"));
  auto reader = base::File::openRead(p, base::Links::follow);
  ASSERT_TRUE(reader) << reader.error().message();

  auto replaced = base::writeFileAtomic(p, "neu", 0600, ".zustand-");
  std::string seen;
  char buf[65536];
  for (;;) {
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_EQ(seen, oldText);
  reader->reset();
#ifdef _WIN32
  if (!replaced) {
    EXPECT_NE(replaced.error().message().find("rename"), std::string::npos) << replaced.error().message();
    EXPECT_EQ(testsupport::readText(p), oldText);
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"zustand-é.json"});
    replaced = base::writeFileAtomic(p, "neu", 0600, ".zustand-");
  }
#endif
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(testsupport::readText(p), "neu");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"zustand-é.json"});
}

TEST(OsFile, FailedReplaceLeavesTheTargetAndNoTemporary) {
  testsupport::TempDir tmp;
  // The target is a folder that is not empty: no system replaces it with a file.
  fs::path p = tmp.path() / pathFromUtf8("ordner-ß");
  fs::create_directories(p / "drin");
  auto r = base::writeFileAtomic(p, "x", 0600, ".ordner-");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_directory(p / "drin"));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"ordner-ß"});
}

TEST(OsFile, OnlyPlainFilesAreRead) {
  testsupport::TempDir tmp;
  fs::create_directory(tmp.path() / pathFromUtf8("ein-ordner-中"));
  auto folder = base::readFile(tmp.path() / pathFromUtf8("ein-ordner-中"));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("keine gewöhnliche Datei"), std::string::npos) << folder.error().message();
  testsupport::writeText(tmp.path() / pathFromUtf8("groß"), std::string(17, 'x'));
  auto big = base::readPlainFile(tmp.path() / pathFromUtf8("groß"), 16);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("größer als 16 Bytes"), std::string::npos) << big.error().message();
}

// What a download does with its partial file: reopened and continued at its end,
// read back at offsets through a second handle whose reads never move the
// writer, cut; and told apart from another file and from a file with two names.
TEST(OsFile, ReadWriteHandleAndWhatTheSystemSaysOfIt) {
  testsupport::TempDir tmp;
  const fs::path p = tmp.path() / pathFromUtf8("teil-ä中.part");
  auto missing = base::pathInfo(p);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->type, base::FileInfo::Type::missing);
  auto folder = base::pathInfo(tmp.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, base::FileInfo::Type::folder);

  auto w = base::File::openReadWrite(p);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->write("abc"));
  auto r = w->reopenRead();
  ASSERT_TRUE(r) << r.error().message();
  char buf[8] = {};
  auto got = r->readAt(buf, 1, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "a");
  ASSERT_TRUE(w->write("def"));  // after "abc", wherever the reader read
  got = r->readAt(buf, sizeof buf, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "cdef");
  got = r->readAt(buf, sizeof buf, 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u) << "nothing beyond the end";

  auto wi = w->info(), ri = r->info();
  ASSERT_TRUE(wi && ri);
  EXPECT_EQ(wi->type, base::FileInfo::Type::file);
  EXPECT_EQ(wi->size, 6);
  EXPECT_EQ(wi->links, 1u);
  EXPECT_EQ(std::make_pair(wi->volume, wi->index), std::make_pair(ri->volume, ri->index));
  ASSERT_TRUE(w->close());

  // Opened again: continued at its end, then cut.
  auto again = base::File::openReadWrite(p);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->seekToEnd());
  ASSERT_TRUE(again->write("g"));
  EXPECT_EQ(testsupport::readText(p), "abcdefg");
  ASSERT_TRUE(again->resize(2));
  EXPECT_EQ(testsupport::readText(p), "ab");
  auto byPath = base::pathInfo(p);
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->size, 2);
  EXPECT_EQ(byPath->index, wi->index);

  testsupport::writeText(tmp.path() / "andere", "ab");
  auto other = base::pathInfo(tmp.path() / "andere");
  ASSERT_TRUE(other);
  EXPECT_NE(other->index, wi->index);
  fs::create_hard_link(p, tmp.path() / "zweiter-name");
  auto twice = again->info();
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->links, 2u);
}

TEST(OsFile, MakeDirsStopsAtAFile) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(base::makeDirs(tmp.path() / pathFromUtf8("ä/ß/中"), 0700));
  EXPECT_TRUE(fs::is_directory(tmp.path() / pathFromUtf8("ä/ß/中")));
  testsupport::writeText(tmp.path() / "datei", "f");
  auto r = base::makeDirs(tmp.path() / "datei" / "x" / "y", 0700);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

// Free space is that of the nearest existing folder, the same figure the
// standard library reads for it; where nothing exists, nothing is free.
TEST(OsDisk, FreeBytesOfTheNearestExistingFolder) {
  testsupport::TempDir tmp;
  fs::path deep = tmp.path() / pathFromUtf8("gibt-es-nicht-ä") / "noch-tiefer";
  EXPECT_EQ(base::nearestExisting(utf8(deep)), utf8(tmp.path()));
  uint64_t free = base::freeBytes(utf8(deep));
  uint64_t reference = fs::space(tmp.path()).available;
  EXPECT_GT(free, 0u);
  // Others write to the same disk meanwhile: the two may differ a little.
  uint64_t diff = free > reference ? free - reference : reference - free;
  EXPECT_LT(diff, uint64_t{256} << 20) << free << " " << reference;
#ifdef _WIN32
  EXPECT_EQ(base::freeBytes("Q:\\gibt\\es\\nicht"), 0u);  // a drive letter Wine and the tests leave unmapped
#endif
}

}  // namespace
