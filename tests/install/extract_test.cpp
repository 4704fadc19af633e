/*
 * Unpacks packages built byte by byte, or by the system's own archive tools, into a fresh folder
 * and looks at the error text, at the files left behind and at everything around the destination.
 * Most of the hostile input sits in one table of cases, which tarOf and zipOf turn into both
 * formats, so that one row tests both readers. Further tests cover size and count limits, names
 * and modes, and the choice of reader by file name. The last group runs several writing threads
 * and relies on noise, filesBelow and ProgressLog to show that files are whole, errors come in
 * package order and cancelling works. The destination is emptied before each new run, because
 * leftovers would turn into "File exists" errors.
 */
#include "install/extract.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "base/context.h"
#include "base/utf8_path.h"
#include "support/system_bits.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testarchive;
using testsupport::readText;
using testsupport::TempDir;

// The destination sits two levels below the test folder, so that "../" and
// "../../" escapes land somewhere the test can see.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = tmp / "a" / "dest";
    fs::create_directories(dest);
    fs::create_directories(tmp / "pkg");
  }
  fs::path pkg(const std::string& name) const { return tmp / "pkg" / name; }

  // Everything the unpacking made outside the destination.
  std::vector<std::string> outside() const {
    // The walk goes down into "a" but not into the destination or the package folder, whose
    // contents are expected. Paths are compared as text, which works because they are all built
    // from the same root. An empty result means that nothing escaped.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
      fs::path p = it->path();
      if (p == tmp / "a" || p == dest || p == tmp / "pkg") {
        if (p != tmp / "a") it.disable_recursion_pending();
        continue;
      }
      if (p.parent_path() == tmp / "pkg") continue;
      out.push_back(p.string());
    }
    return out;
  }

  // Every link in the destination must lead to a place inside it.
  void expectLinksInside() const {
    // Both sides are resolved, since the temporary folder may itself lie behind a link, and an
    // unresolved prefix would make every comparison fail. A place outside shows as a relative path
    // starting with "..", while the destination itself gives ".".
    fs::path realDest = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      // The weak form accepts a link whose target does not exist, where canonical would throw.
      fs::path resolved = fs::weakly_canonical(it->path());
      auto rel = resolved.lexically_relative(realDest);
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << it->path() << " -> " << resolved;
    }
  }

  // A mask of 022 takes no bit from 0755 or 0644, the two file modes the tests expect. As the
  // first member it is built before the temporary folder and destroyed after it.
  testsupport::FileMask mask_{022};
  TempDir tmp;
  fs::path dest;
};

// The search starts again from the front after each replacement, so value must not contain key, or
// the loop would not end. With key "{dest}/" and value "/t/a/dest/", "open {dest}/f" becomes "open
// /t/a/dest/f".
std::string fill(std::string s, const std::string& key, const std::string& value) {
  for (size_t i; (i = s.find(key)) != std::string::npos;) s.replace(i, key.size(), value);
  return s;
}

// ---- a table of hostile and awkward packages, in both formats ----

// contiguous, sparse and odd are tar types that the reader hands out as data.
enum class Kind { file, dir, link, hard, fifo, chr, blk, sock, contiguous, sparse, odd };
// Bits, so that a case can name one format or both: kBoth is 1 | 2, and a run is left out when its
// bit is not set.
enum Formats : unsigned { kTar = 1, kZip = 2, kBoth = 3 };

// The order of the fields matters, as the table fills them by position: {"../up.txt"} alone is a
// regular file with the content "x". A value in declared is the size the header claims when it
// should differ from the data; without one the real size is used.
struct E {
  std::string name;
  Kind kind = Kind::file;
  std::string data = "x";
  std::optional<int64_t> declared;
  std::string link;
};

// The error is compared as a whole text, not searched for. Presence and absence are judged without
// following the last link, so a link whose target is missing still counts as present. The defaults
// at the end let a row stop after present.
struct Case {
  const char* title;
  std::vector<E> entries;
  std::string err;                   // "" for success; {dest}/ and {root} are filled in
  std::vector<std::string> present;  // paths below dest that must exist afterwards
  unsigned formats = kBoth;
  std::vector<std::string> absent = {};
};

// A name of n "a/" elements and a file at the end.
std::string deepName(int n) {
  // The result has n + 1 elements and 2n + 1 bytes: 255 gives 256 elements in 511 bytes, the
  // deepest name the table accepts, and 256 gives one more, which is refused. At 32,000 it has
  // 64,001 bytes and still fits the 16-bit name length of a ZIP.
  std::string s;
  s.reserve(2 * static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; i++) s += "a/";
  return s + "f";
}
// The name goes in unescaped, so this suits names without control characters; the row that has
// some spells out its message.
std::string badPathOf(const std::string& name) { return "velkran: unzulässiger Pfad im Paket: \"" + name + "\""; }

// A plain pointer, so the rows wrap it in std::string before adding to it; two C strings cannot be
// joined with +.
constexpr const char* kFw = "Game.app/Contents/Frameworks/Engine.framework/";

const Case kCases[] = {
    {"absolute", {{"{root}/abs.txt"}}, "velkran: unzulässiger Pfad im Paket: \"{root}/abs.txt\"", {}},
    {"drive letter", {{"C:/x.txt"}}, "velkran: unzulässiger Pfad im Paket: \"C:/x.txt\"", {}},
    {"drive relative", {{"C:x.txt"}}, "velkran: unzulässiger Pfad im Paket: \"C:x.txt\"", {}},
    {"parent", {{"../up.txt"}}, "velkran: unzulässiger Pfad im Paket: \"../up.txt\"", {}},
    {"parent inside the name", {{"sub/../../up.txt"}}, "velkran: unzulässiger Pfad im Paket: \"sub/../../up.txt\"", {}},
    {"harmless parent is still refused", {{"sub/../x.txt"}}, "velkran: unzulässiger Pfad im Paket: \"sub/../x.txt\"", {}},
    {"parent with backslashes", {{"..\\..\\up.txt"}}, "velkran: unzulässiger Pfad im Paket: \"../../up.txt\"", {}},
    {"empty name", {{""}}, "velkran: unzulässiger Pfad im Paket: \"\"", {}, kZip},
    {"control characters are quoted", {{"/x\n\x01"}}, "velkran: unzulässiger Pfad im Paket: \"/x\\n\\x01\"", {}},
    {"dot dot b is a name", {{"..b/file.txt"}, {"a..b"}}, "", {"..b/file.txt", "a..b"}},
    {"backslashes are folders", {{"dir\\sub\\file.txt"}}, "", {"dir/sub/file.txt"}},
    {"link to a sibling folder", {{"sub/f.txt"}, {"other/l", Kind::link, "", {}, "../sub"}}, "", {"other/l/f.txt"}},
    {"link chain inside", {{"lib.so.1.2"}, {"lib.so.1", Kind::link, "", {}, "lib.so.1.2"}, {"lib.so", Kind::link, "", {}, "lib.so.1"}},
     "", {"lib.so"}},
    {"link two levels up", {{"l", Kind::link, "", {}, "../../x"}}, "velkran: Link zeigt aus dem Paket heraus: \"../../x\"", {}},
    {"link out from a folder", {{"s/t/l", Kind::link, "", {}, "../../.."}}, "velkran: Link zeigt aus dem Paket heraus: \"../../..\"", {}},
    {"absolute link", {{"l", Kind::link, "", {}, "/etc"}}, "velkran: absoluter Link im Paket: \"/etc\"", {}},
    // The package's own links must not lead it out: lexically "esc" stays inside,
    // physically it climbs through l to two levels above the destination.
    {"link through a package link", {{"a/b/l", Kind::link, "", {}, "../.."}, {"esc", Kind::link, "", {}, "a/b/l/../.."}},
     "velkran: Link zeigt aus dem Paket heraus: \"a/b/l/../..\"", {"a/b/l"}, kBoth, {"esc"}},
    {"link through a package link made later", {{"esc", Kind::link, "", {}, "a/b/l/../.."}, {"a/b/l", Kind::link, "", {}, "../.."}},
     "velkran: Link zeigt aus dem Paket heraus: \"a/b/l/../..\"", {"esc"}, kBoth, {"a/b/l"}},
    {"file written through a package link", {{"sub/keep"}, {"l", Kind::link, "", {}, "sub"}, {"l/x.txt"}},
     "velkran: unzulässiger Pfad im Paket: \"l/x.txt\"", {"l"}, kBoth, {"sub/x.txt"}},
    {"folder made through a package link", {{"sub/keep"}, {"l", Kind::link, "", {}, "sub"}, {"l/d/", Kind::dir}},
     "velkran: unzulässiger Pfad im Paket: \"l/d/\"", {"l"}, kBoth, {"sub/d"}},
    {"link made through a package link", {{"sub/keep"}, {"l", Kind::link, "", {}, "sub"}, {"l/m", Kind::link, "", {}, "keep"}},
     "velkran: unzulässiger Pfad im Paket: \"l/m\"", {"l"}, kBoth, {"sub/m"}},
    {"link leaving and coming back by the folder's name", {{"l", Kind::link, "", {}, "../dest/x"}},
     "velkran: Link zeigt aus dem Paket heraus: \"../dest/x\"", {}},
    // Links that pass through the package's own links and stay inside are ordinary:
    // every application bundle with a framework has this layout, in either order.
    {"bundle with a framework, links first",
     {{std::string(kFw) + "Engine", Kind::link, "", {}, "Versions/Current/Engine"},
      {std::string(kFw) + "Resources", Kind::link, "", {}, "Versions/Current/Resources"},
      {std::string(kFw) + "Versions/A/Engine", Kind::file, "engine"},
      {std::string(kFw) + "Versions/A/Resources/Info.plist", Kind::file, "plist"},
      {std::string(kFw) + "Versions/Current", Kind::link, "", {}, "A"}},
     "", {std::string(kFw) + "Engine", std::string(kFw) + "Resources/Info.plist"}},
    {"bundle with a framework, version link first",
     {{std::string(kFw) + "Versions/A/Engine", Kind::file, "engine"},
      {std::string(kFw) + "Versions/Current", Kind::link, "", {}, "A"},
      {std::string(kFw) + "Engine", Kind::link, "", {}, "Versions/Current/Engine"},
      {std::string(kFw) + "Resources", Kind::link, "", {}, "Versions/Current/Resources"}},
     "", {std::string(kFw) + "Engine"}},
    {"library folder link",
     {{"lib/tool", Kind::file, "elf"}, {"lib64", Kind::link, "", {}, "lib"}, {"bin/tool", Kind::link, "", {}, "../lib64/tool"}},
     "", {"bin/tool"}},
    {"library folder link made last",
     {{"bin/tool", Kind::link, "", {}, "../lib64/tool"}, {"lib/tool", Kind::file, "elf"}, {"lib64", Kind::link, "", {}, "lib"}},
     "", {"bin/tool"}},
    // Chains that do leave, although every target stays inside on paper.
    {"chain of two links leaving",
     {{"d1/d2/up", Kind::link, "", {}, "../.."}, {"hop", Kind::link, "", {}, "d1/d2/up"}, {"esc", Kind::link, "", {}, "hop/.."}},
     "velkran: Link zeigt aus dem Paket heraus: \"hop/..\"", {"d1/d2/up", "hop"}, kBoth, {"esc"}},
    {"chain leaving once a later link is made",
     {{"esc", Kind::link, "", {}, "p/q/r/../../.."}, {"p/q/r", Kind::link, "", {}, "../.."}},
     "velkran: Link zeigt aus dem Paket heraus: \"p/q/r/../../..\"", {"esc"}, kBoth, {"p/q/r"}},
    {"loop of two links", {{"x", Kind::link, "", {}, "y"}, {"y", Kind::link, "", {}, "x"}},
     "velkran: Link zeigt aus dem Paket heraus: \"x\"", {"x"}, kBoth, {"y"}},
    {"link to itself", {{"s", Kind::link, "", {}, "s/t"}}, "velkran: Link zeigt aus dem Paket heraus: \"s/t\"", {}, kBoth, {"s"}},
    // Names are bounded in length and depth, whatever the format can carry.
    {"deep but allowed", {{deepName(255)}}, "", {deepName(255)}},
    {"one element too deep", {{deepName(256)}}, badPathOf(deepName(256)), {}, kBoth, {"a"}},
    {"pax name of 20,000 elements", {{deepName(20'000)}}, badPathOf(deepName(20'000)), {}, kTar, {"a"}},
    {"zip name of 32,000 elements", {{deepName(32'000)}}, badPathOf(deepName(32'000)), {}, kZip, {"a"}},
    {"name over 4096 bytes", {{std::string(16, 'n') + "/" + std::string(4080, 'm')}},
     badPathOf(std::string(16, 'n') + "/" + std::string(4080, 'm')), {}, kBoth, {std::string(16, 'n')}},
    {"hard link", {{"f"}, {"h", Kind::hard, "", {}, "f"}}, "velkran: unzulässiger Dateityp im Paket: \"h\"", {"f"}, kTar},
    {"hard link out", {{"h", Kind::hard, "", {}, "../../x"}}, "velkran: unzulässiger Dateityp im Paket: \"h\"", {}, kTar},
    {"fifo", {{"p", Kind::fifo, ""}}, "velkran: unzulässiger Dateityp im Paket: \"p\"", {}, kTar},
    // libarchive hands out a ZIP pipe entry as a regular file: it is written as a
    // plain file, never as a pipe.
    {"fifo in a zip", {{"p", Kind::fifo, "data"}}, "", {"p"}, kZip},
    // Deliberately kept: the reader hands these out as regular data, and they are
    // written as plain files, never as anything special.
    {"contiguous file in a tar", {{"c7", Kind::contiguous, "data"}}, "", {"c7"}, kTar},
    {"sparse file in a tar", {{"sp", Kind::sparse, "data"}}, "", {"sp"}, kTar},
    {"unknown tar type", {{"q", Kind::odd, "data"}}, "", {"q"}, kTar},
    {"character device", {{"c", Kind::chr, ""}}, "velkran: unzulässiger Dateityp im Paket: \"c\"", {}},
    {"block device", {{"b", Kind::blk, ""}}, "velkran: unzulässiger Dateityp im Paket: \"b\"", {}},
    {"socket", {{"s", Kind::sock, ""}}, "velkran: unzulässiger Dateityp im Paket: \"s\"", {}, kZip},
    {"same file twice", {{"f", Kind::file, "one"}, {"f", Kind::file, "two"}}, "open {dest}/f: File exists", {"f"}},
    {"file over a link", {{"l", Kind::link, "", {}, "t"}, {"l", Kind::file, "two"}}, "open {dest}/l: File exists", {}},
    // A later link can take neither a file's place nor that of a folder made for a
    // file, even while that file's data is still being written.
    {"link over a file", {{"f", Kind::file, "one"}, {"f", Kind::link, "", {}, "x"}}, "symlink {dest}/f: File exists", {"f"}},
    {"link over a file's folder", {{"sub/keep"}, {"f/x.txt"}, {"f", Kind::link, "", {}, "sub"}},
     "symlink {dest}/f: File exists", {"f/x.txt"}, kBoth, {"sub/x.txt"}},
    {"one byte too many", {{"f", Kind::file, "abcd", 3}}, "velkran: Datei im Paket hat die falsche Größe: f", {}, kZip, {"f"}},
    // libarchive notices a short stored entry itself.
    {"one byte too few", {{"f", Kind::file, "ab", 3}}, "ZIP uncompressed data is wrong size (read 2, expected 3)", {}, kZip, {"f"}},
    {"tar data ends early", {{"f", Kind::file, "ab", 5000}}, "Truncated tar archive", {}, kTar, {"f"}},
};

// Joins all entries into one string, with each pax header directly before the entry it describes,
// since it applies to the next entry. A size of -1 means that no other size was declared.
std::string tarOf(const std::vector<E>& entries) {
  std::string out;
  for (const auto& e : entries) {
    TarEntry t{.name = e.name, .data = e.data, .size = e.declared.value_or(-1), .link = e.link};
    // Longer names and targets travel in a pax header, as the usual tools do it.
    std::vector<std::pair<std::string, std::string>> pax;
    // The name field of a tar header holds 100 bytes, and so does the link field. A name of
    // exactly 100 still fits without a pax header.
    if (e.name.size() > 100) pax.emplace_back("path", e.name);
    if (e.link.size() > 100) pax.emplace_back("linkpath", e.link);
    if (!pax.empty()) out += tarPax('x', pax);
    switch (e.kind) {
      case Kind::file: t.type = '0'; break;
      case Kind::dir: t.type = '5'; break;
      case Kind::link: t.type = '2'; break;
      case Kind::hard: t.type = '1'; break;
      case Kind::fifo: t.type = '6'; break;
      case Kind::chr: t.type = '3'; break;
      case Kind::blk: t.type = '4'; break;
      case Kind::contiguous: t.type = '7'; break;
      case Kind::sparse: t.type = 'S'; break;
      case Kind::odd: t.type = 'Q'; break;
      // The failure is recorded and the loop goes on. Rows with a socket are marked kZip, so they
      // do not come here.
      case Kind::sock: ADD_FAILURE() << "no sockets in tar"; break;
    }
    out += tarEntry(t);
  }
  return out;
}

// The kind travels in the Unix mode of each entry, as ZIP has no type field like that of a tar.
// Kinds that exist in tar alone record a failure; their rows are marked kTar.
std::vector<ZipEntry> zipOf(const std::vector<E>& entries) {
  std::vector<ZipEntry> out;
  for (const auto& e : entries) {
    ZipEntry z{.name = e.name, .data = e.data};
    if (e.declared) z.declared = static_cast<uint64_t>(*e.declared);
    switch (e.kind) {
      case Kind::file: z.unixMode = kUnixFile | 0644; break;
      case Kind::dir: z.unixMode = kUnixDir | 0755; break;
      // The target replaces whatever data the row gave, because a ZIP link stores its target as
      // content.
      case Kind::link: z.unixMode = kUnixLink | 0777, z.data = e.link; break;
      case Kind::fifo: z.unixMode = kUnixFifo | 0644; break;
      case Kind::chr: z.unixMode = kUnixChar | 0644; break;
      case Kind::blk: z.unixMode = kUnixBlock | 0644; break;
      case Kind::sock: z.unixMode = kUnixSocket | 0644; break;
      case Kind::hard:
      case Kind::contiguous:
      case Kind::sparse:
      case Kind::odd: ADD_FAILURE() << "a tar type in zip"; break;
    }
    out.push_back(z);
  }
  return out;
}

TEST_F(Unpack, HostileAndAwkwardEntries) {
  // A ZIP runs once on the calling thread alone and once with more writing threads
  // than its files, so that every entry meets a different thread.
  struct Run {
    unsigned format;
    int workers;
    const char* name;
  };
  for (const auto& c : kCases) {
    for (auto [format, workers, how] : {Run{kTar, 0, "tar.gz"}, Run{kZip, 1, "zip, 1 thread"}, Run{kZip, 4, "zip, 4 threads"}}) {
      if (!(c.formats & format)) continue;
      // A case that should succeed is later walked in full, which needs paths short enough for the
      // system. Cases that should fail are not skipped, however long their names. The added 1 is
      // the separator between destination and name.
      if (c.err.empty() && std::ranges::any_of(c.entries, [&](const E& e) {
            return base::utf8(dest).size() + 1 + e.name.size() > testsupport::kWalkablePath;
          })) {
        std::printf("skipped \"%s\": %s\n", c.title, testsupport::kLongPaths);
        // Leaves the loop over the runs, not just this run: the length of the path is the same in
        // each format.
        break;
      }
      SCOPED_TRACE(std::string(c.title) + " (" + how + ")");
      fs::remove_all(dest);
      fs::create_directories(dest);
      auto entries = c.entries;
      // Entry names get the root with forward slashes, as archives write them. The table entries
      // are copied first, because kCases is constant and serves several runs.
      const std::string root = base::utf8Generic(tmp.path());
      for (auto& e : entries) e.name = fill(e.name, "{root}", root);
      fs::path p;
      if (format == kTar) {
        p = pkg("case.tar.gz");
        writeTarGz(p, {tarOf(entries)});
      } else {
        p = pkg("case.zip");
        writeBytes(p, buildZip(zipOf(entries)));
      }
      auto r = install::Extract(p, dest, {.workers = workers});
      // The placeholder includes its slash, so the native separator comes from dest / "" and the
      // text matches the path in the system's error, for example "open /t/a/dest/f: File exists".
      std::string want = fill(fill(c.err, "{dest}/", base::utf8(dest / "")), "{root}", root);
      // Where the system makes no links, a case runs until its first link, which
      // must fail on its own, with nothing written elsewhere.
      if (!testsupport::symlinksWork() && !r && r.error().message().starts_with("symlink ")) {
        std::printf("stopped at its first link \"%s\" (%s): %s\n", c.title, how, testsupport::kNoSymlinks);
        EXPECT_EQ(outside(), std::vector<std::string>{});
        continue;
      }
      // An empty text stands for success. In the other branch an unexpected success is compared as
      // the word "success", since a result that holds a value has no error to ask for its message.
      if (want.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      }
      else EXPECT_EQ(r ? std::string("success") : r.error().message(), want);
      EXPECT_EQ(outside(), std::vector<std::string>{});
      expectLinksInside();
      // The status of the link itself is asked for, so a link made before its target counts.
      // Folders earlier in the path are still followed: "other/l/f.txt" is found through the link
      // l.
      for (const auto& rel : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(dest / rel))) << rel;
      for (const auto& rel : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dest / rel))) << rel;
      // Whatever a package says, nothing but files, folders and links is made.
      for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        auto type = it->symlink_status().type();
        EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory || type == fs::file_type::symlink)
            << it->path();
      }
    }
  }
}

// Beyond the text compared in the table, callers can rely on the error kind. The content shows
// that the second entry neither overwrote the first nor caused it to be removed.
TEST_F(Unpack, DuplicateKeepsTheFirstAndReportsExistence) {
  writeTarGz(pkg("dup.tgz"), {tarOf({{"f", Kind::file, "one"}, {"f", Kind::file, "two"}})});
  auto r = install::Extract(pkg("dup.tgz"), dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::Kind::exists));
  EXPECT_EQ(readText(dest / "f"), "one");
}

TEST_F(Unpack, OverlongEntryStopsAfterOneExtraByte) {
  // A stored entry that claims 10 bytes but carries 8 MiB: the copy must stop at
  // once rather than read the rest.
  struct Counting : install::Source {
    std::string block = std::string(65536, 'z');
    int64_t handed = 0;
    // There is no end of data here: each call hands out the same 64 KiB again, so a writer that
    // read on until the source ran dry would not return. The span points into block, which stays
    // unchanged.
    base::Result<std::span<const char>> next() override {
      handed += static_cast<int64_t>(block.size());
      return std::span<const char>(block);
    }
  } src;
  auto r = install::writeFile(dest / "f", src, 10, 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: Datei im Paket hat die falsche Größe: f");
  // One block already holds more than the 10 allowed bytes, so the source is asked once; all of 8
  // MiB would have taken 128 calls. The file begun for it must be gone as well.
  EXPECT_EQ(src.handed, 65536);
  EXPECT_FALSE(fs::exists(dest / "f"));
}

TEST_F(Unpack, DeclaredSizesUpToExactly32GiB) {
  constexpr int64_t kLimit = 34'359'738'368;
  // Only the headers claim the size: the small file uses one byte of the budget
  // and the big one the rest, so the limit is reached exactly.
  for (unsigned format : {kTar, kZip}) {
    for (int64_t extra : {0, 1}) {
      SCOPED_TRACE(fmt::format("{} +{}", format == kTar ? "tar" : "zip", extra));
      fs::remove_all(dest);
      fs::create_directories(dest);
      // With extra 0 the sum is 1 + (34,359,738,368 - 1), exactly the limit, and the size check
      // lets it pass; with extra 1 it is one byte above. Both runs fail, so the error text is what
      // tells them apart.
      std::vector<E> entries = {{"small", Kind::file, "s"}, {"huge", Kind::file, "", kLimit - 1 + extra}};
      fs::path p = pkg(format == kTar ? "big.tar.gz" : "big.zip");
      if (format == kTar) writeTarGz(p, {tarOf(entries)});
      else writeBytes(p, buildZip(zipOf(entries)));
      auto r = install::Extract(p, dest);
      ASSERT_FALSE(r);
      if (extra) {
        EXPECT_EQ(r.error().message(), "velkran: Paket ist ausgepackt zu groß");
      } else {
        // Past the size check, the missing data is what stops it.
        EXPECT_EQ(r.error().message(), format == kTar ? "Truncated tar archive"
                                                      : "velkran: Datei im Paket hat die falsche Größe: huge");
      }
      // In both runs the small file comes first and is finished before the big one is refused.
      EXPECT_EQ(readText(dest / "small"), "s");
      EXPECT_FALSE(fs::exists(dest / "huge"));
    }
  }
}

TEST_F(Unpack, ZipEntryCountIsCheckedBeforeWriting) {
  std::vector<ZipEntry> entries;
  // One file and 200,000 folder entries. The file stands first, so an unpacking that wrote entries
  // while counting them would leave it behind, and the destination would not be empty.
  entries.reserve(200'001);
  entries.push_back({.name = "first.txt", .data = "1", .unixMode = kUnixFile | 0644});
  while (entries.size() < 200'001) entries.push_back({.name = "d/", .data = "", .unixMode = kUnixDir | 0755});
  writeBytes(pkg("many.zip"), buildZip(entries));
  auto r = install::Extract(pkg("many.zip"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "velkran: Paket hat zu viele Dateien");
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(Unpack, TarEntryCountIncludesSkippedEntries) {
  // "./" entries are skipped but still counted: 200,001 entries pass, and the
  // archive is refused when the 200,002nd is read.
  for (int n : {200'001, 200'002}) {
    SCOPED_TRACE(n);
    fs::remove_all(dest);
    fs::create_directories(dest);
    {
      GzWriter gz(pkg("many.tar.gz"));
      std::string dot = tarEntry({.name = "./", .type = '5'});
      // Two real entries follow, which makes n in all. With n = 200,002 "before-last" is number
      // 200,001 and gets written, while "last" is the one refused. Unlike the ZIP case, earlier
      // files stay, because the count grows as the stream is read.
      for (int i = 0; i < n - 2; i++) gz.write(dot);
      gz.write(tarEntry({.name = "before-last", .data = "b"}));
      gz.write(tarEntry({.name = "last", .data = "l"}));
      // Two zero blocks of 512 bytes mark the end of a tar.
      gz.write(std::string(1024, '\0'));
      gz.close();
    }
    auto r = install::Extract(pkg("many.tar.gz"), dest);
    EXPECT_TRUE(fs::exists(dest / "before-last"));
    if (n == 200'001) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(fs::exists(dest / "last"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "velkran: Paket hat zu viele Dateien");
      EXPECT_FALSE(fs::exists(dest / "last"));
    }
  }
}

TEST_F(Unpack, TarNamesModesAndExtendedHeaders) {
  // 90 + 1 + 80 = 171 bytes, so the names below it do not fit the 100-byte field and depend on the
  // extended headers.
  std::string longDir = std::string(90, 'd') + "/" + std::string(80, 'e');
  std::string paxName = longDir + "/pax.txt";
  std::string gnuName = longDir + "/gnu.txt";
  // The link and its long target only where the system makes links.
  const bool links = testsupport::symlinksWork();
  // Each long name is followed by an entry with a short name of its own, and the long one must
  // win. The modes 0750 and 0640 are there to be normalised to 0755 and 0644.
  std::vector<std::string> pieces{tarEntry({.name = "./", .type = '5', .mode = 0755}),
                                  tarPax('g', {{"comment", "a global header is skipped"}}),
                                  tarEntry({.name = "./bin/game", .data = "#!", .mode = 0750}),
                                  tarEntry({.name = "./readme", .data = "r", .mode = 0640}),
                                  tarPax('x', {{"path", paxName}}),
                                  tarEntry({.name = "cut-pax-name", .data = "pax"}),
                                  tarGnuLongName(gnuName),
                                  tarEntry({.name = "cut-gnu-name", .data = "gnu"})};
  if (links) {
    // The target in the pax header replaces the one in the entry's own header, so "ignored" must
    // not show up in the link.
    pieces.push_back(tarPax('x', {{"linkpath", "bin/game"}}));
    pieces.push_back(tarEntry({.name = "run", .type = '2', .link = "ignored"}));
  }
  pieces.push_back(tarEntry({.name = "empty/", .type = '5'}));
  writeTarGz(pkg("game.tar.gz"), pieces);
  auto r = install::Extract(pkg("game.tar.gz"), dest);
  ASSERT_TRUE(r) << r.error().message();
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(dest / "bin/game").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dest / "readme").permissions(), fs::perms(0644));
    // No entry describes this folder; it was made on the way to bin/game and gets 0755 all the
    // same.
    EXPECT_EQ(fs::status(dest / "bin").permissions(), fs::perms(0755));
  }
  EXPECT_EQ(readText(dest / paxName), "pax");
  EXPECT_EQ(readText(dest / gnuName), "gnu");
  if (links) {
    EXPECT_EQ(fs::read_symlink(dest / "run"), "bin/game");
  }
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  EXPECT_FALSE(fs::exists(dest / "cut-pax-name"));
  EXPECT_FALSE(fs::exists(dest / "cut-gnu-name"));
  EXPECT_FALSE(fs::exists(dest / "GlobalHead"));
}

TEST_F(Unpack, ZipModes) {
  if (!testsupport::modeBitsKept()) GTEST_SKIP() << testsupport::kNoModeBits;
  // The last two entries carry no Unix mode. The file then gets 0644, and the folder is recognised
  // by the slash at the end of its name.
  writeBytes(pkg("modes.zip"), buildZip({{.name = "exe", .data = "#!", .unixMode = kUnixFile | 0750},
                                         {.name = "doc", .data = "d", .unixMode = kUnixFile | 0640},
                                         {.name = "dos.txt", .data = "no mode"},
                                         {.name = "dosdir/", .data = ""}}));
  auto r = install::Extract(pkg("modes.zip"), dest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::status(dest / "exe").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest / "doc").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dest / "dos.txt").permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::is_directory(dest / "dosdir"));
}

// Four packages go into the same destination one after another, so their names must differ.
// Upper-case endings select the archive readers too, while a plain .tar is not unpacked: like the
// executable it is copied whole under its own name.
TEST_F(Unpack, KindFollowsTheFileName) {
  writeBytes(pkg("Game.ZIP"), buildZip({{.name = "in-zip", .data = "z"}}));
  writeTarGz(pkg("GAME.TGZ"), {tarEntry({.name = "in-tgz", .data = "t"})});
  testsupport::writeText(pkg("plain.tar"), tarEntry({.name = "in-tar", .data = "t"}));
  testsupport::writeText(pkg("game.exe"), "MZ");
  // The source has no execute bit, so the 0755 expected below cannot have been copied from it.
  fs::permissions(pkg("game.exe"), fs::perms(0600));
  for (auto name : {"Game.ZIP", "GAME.TGZ", "plain.tar", "game.exe"}) ASSERT_TRUE(install::Extract(pkg(name), dest)) << name;
  EXPECT_EQ(readText(dest / "in-zip"), "z");
  EXPECT_EQ(readText(dest / "in-tgz"), "t");
  EXPECT_FALSE(fs::exists(dest / "in-tar"));
  EXPECT_EQ(readText(dest / "plain.tar"), readText(pkg("plain.tar")));
  EXPECT_EQ(readText(dest / "game.exe"), "MZ");
  if (testsupport::modeBitsKept()) {
    EXPECT_EQ(fs::status(dest / "game.exe").permissions(), fs::perms(0755));
  }
}

TEST_F(Unpack, BrokenPackagesReportTheReadersError) {
  // Garbage in a ZIP gives the reader's own words, so the text just has to be non-empty. The
  // second file is a well-formed tar that lacks the compression its ending promises. All three
  // attempts share one destination, which must still be empty at the end.
  testsupport::writeText(pkg("garbage.zip"), "not a zip at all");
  testsupport::writeText(pkg("plain.tgz"), tarEntry({.name = "f", .data = "x"}) + std::string(1024, '\0'));
  auto zip = install::Extract(pkg("garbage.zip"), dest);
  ASSERT_FALSE(zip);
  EXPECT_FALSE(zip.error().message().empty());
  auto tgz = install::Extract(pkg("plain.tgz"), dest);
  ASSERT_FALSE(tgz);
  EXPECT_EQ(tgz.error().message(), "velkran: Paket ist nicht gzip-komprimiert");
  auto missing = install::Extract(pkg("missing.zip"), dest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::Kind::not_found)) << missing.error().message();
  EXPECT_TRUE(fs::is_empty(dest));
}

// Archives made by the usual tools, with real compression, links and folders.
TEST_F(Unpack, ArchivesFromTheUsualTools) {
  if (!testsupport::unixToolsHere()) GTEST_SKIP() << testsupport::kNoUnixTools;
  fs::path src = tmp / "src";
  testsupport::writeText(src / "bin/game", std::string(300000, 'g'));
  fs::permissions(src / "bin/game", fs::perms(0755));
  testsupport::writeText(src / "data/levels/1.txt", "level one");
  fs::create_directories(src / "data/empty");
  fs::create_symlink("bin/game", src / "start");
  // 5 + 70 + 1 + 70 + 4 = 150 bytes, more than the 100-byte name field, so the tar tools have to
  // split the name or extend the header.
  const std::string longName = "data/" + std::string(70, 'l') + "/" + std::string(70, 'm') + ".txt";
  testsupport::writeText(src / longName, "long");
  // The parts are joined with &&, so one failing tool makes the whole command fail and the test
  // stops below. The -y of zip stores links as links; without it "start" would arrive as a copy of
  // the game file.
  std::string cmd = fmt::format(
      "cd {0} && bsdtar -czf {1}/bsd.tar.gz bin data start && tar --format=gnu -czf {1}/gnu.tgz bin data start && "
      "tar --format=pax -czf {1}/pax.tgz bin data start && zip -qry {1}/z.zip bin data start",
      src.string(), (tmp / "pkg").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (auto name : {"bsd.tar.gz", "gnu.tgz", "pax.tgz", "z.zip"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto r = install::Extract(pkg(name), dest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readText(dest / "bin/game"), std::string(300000, 'g'));
    EXPECT_EQ(fs::status(dest / "bin/game").permissions(), fs::perms(0755));
    EXPECT_EQ(readText(dest / "data/levels/1.txt"), "level one");
    EXPECT_TRUE(fs::is_directory(dest / "data/empty"));
    EXPECT_EQ(fs::read_symlink(dest / "start"), "bin/game");
    EXPECT_EQ(readText(dest / longName), "long");
  }
}

// ---- several writing threads ----

// Data that does not repeat: a shifted, mixed-up or cut copy does not pass for it.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  // A xorshift generator stays at zero once its state is zero; adding 1 gives seed 0 the state 1.
  // The same size and seed give the same bytes again, so a failing run can be repeated.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Every regular file below dir (links not followed), by its path below dir.
std::map<std::string, std::string> filesBelow(const fs::path& dir) {
  // Keys use forward slashes and leave out the root, so the maps of two different folders can be
  // compared directly. Links and empty folders do not appear; a test that cares about them has to
  // look for itself.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->symlink_status().type() == fs::file_type::regular)
      out[base::utf8Generic(it->path().lexically_relative(dir))] = readText(it->path());
  return out;
}

// Records the progress calls and checks them as they come.
struct ProgressLog {
  // Starting at -1 lets a first call with 0 done pass the strict comparison. After that each call
  // must advance, so reporting the same amount twice is a failure. Nothing here is locked, so the
  // calls must not overlap.
  int64_t last = -1;
  int64_t total = -1;
  int calls = 0;
  void operator()(int64_t done, int64_t all) {
    EXPECT_GT(done, last);
    EXPECT_LE(done, all);
    if (total >= 0) {
      EXPECT_EQ(all, total);
    }
    last = done;
    total = all;
    calls++;
  }
};

TEST_F(Unpack, ManySmallAndSomeLargeFilesComeOutWhole) {
  if (!testsupport::unixToolsHere()) GTEST_SKIP() << testsupport::kNoUnixTools;
  // Compressed by the usual tool, so that every thread inflates and checks sums.
  fs::path src = tmp / "src";
  // Odd numbers give noise, which hardly compresses, even ones a run of one letter, which shrinks
  // to almost nothing. File 0 is empty. The remainders by 7 and 3 spread the files over 21 folders
  // that several threads may need at the same time.
  for (int i = 0; i < 400; i++) {
    std::string data = i % 2 ? noise(static_cast<size_t>(i * 7 % 3000), static_cast<uint64_t>(i))
                             : std::string(static_cast<size_t>(i * 13 % 5000), static_cast<char>('a' + i % 26));
    testsupport::writeText(src / fmt::format("d{}/s{}/f{}", i % 7, i % 3, i), data);
  }
  for (int i = 0; i < 3; i++)
    testsupport::writeText(src / fmt::format("big{}", i), noise(1 << 20, 1000 + static_cast<uint64_t>(i)) +
                                                              std::string(1 << 19, 'z'));
  fs::create_symlink("big0", src / "current");
  ASSERT_EQ(std::system(fmt::format("cd {} && zip -qry {} .", src.string(), pkg("game.zip").string()).c_str()), 0);
  const auto want = filesBelow(src);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    fs::remove_all(dest);
    fs::create_directories(dest);
    ProgressLog log;
    // Passed by reference: a callback that held a copy would leave this log at -1.
    auto r = install::Extract(pkg("game.zip"), dest, {.progress = std::ref(log), .workers = workers});
    ASSERT_TRUE(r) << r.error().message();
    // Compared inside EXPECT_TRUE, so that a difference does not print megabytes of data.
    EXPECT_TRUE(filesBelow(dest) == want);
    EXPECT_EQ(fs::read_symlink(dest / "current"), "big0");
    EXPECT_EQ(log.last, log.total);
    // Each big file has 1 MiB of noise and 512 KiB of "z", which is 3 << 19 bytes, so three make 9
    // << 19. The small files bring the total above that.
    EXPECT_GT(log.total, 9 << 19);
  }
}

TEST_F(Unpack, EarliestEntryErrorWinsWhicheverThreadMeetsItFirst) {
  // The first file is large and turns out one byte too long only at its end; a
  // later entry fails at once, on the walk or on another thread. The first one's
  // error is the one reported, every time.
  std::vector<ZipEntry> head = {{.name = "big", .data = noise(4 << 20, 1), .declared = (4u << 20) - 1}};
  for (int i = 0; i < 30; i++) head.push_back({.name = fmt::format("s{}", i), .data = noise(1024, 10 + i)});
  struct Later {
    const char* title;
    ZipEntry entry;
  };
  // The bad path can be refused from the name alone, the other entry after its second byte. The
  // destination may hold any number of the small files by then.
  for (const auto& later : {Later{"bad path", {.name = "../up"}},
                            Later{"too long", {.name = "short", .data = "ab", .declared = 1}}}) {
    auto entries = head;
    entries.push_back(later.entry);
    for (int i = 0; i < 20; i++) entries.push_back({.name = fmt::format("t{}", i), .data = noise(1024, 50 + i)});
    writeBytes(pkg("bad.zip"), buildZip(entries));
    for (int workers : {2, 4}) {
      // Which thread gets ahead differs from run to run, so each setting is tried three times.
      for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(fmt::format("{}, {} threads, round {}", later.title, workers, round));
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto r = install::Extract(pkg("bad.zip"), dest, {.workers = workers});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "velkran: Datei im Paket hat die falsche Größe: big");
        // Whatever stays behind is whole: no cut-off or still empty file.
        auto got = filesBelow(dest);
        EXPECT_FALSE(got.contains("big"));
        for (const auto& [name, data] : got) {
          // Names within a package are unique here, so the first match is the right entry. The end
          // is ruled out before the iterator is used, because a file that belongs to no entry
          // would otherwise be read through it.
          auto e = std::find_if(entries.begin(), entries.end(), [&](const ZipEntry& z) { return z.name == name; });
          ASSERT_NE(e, entries.end()) << name;
          EXPECT_TRUE(data == e->data) << name;
        }
      }
    }
  }
}

TEST_F(Unpack, CancelStopsMidWayAndLeavesOnlyWholeFiles) {
  constexpr int kFiles = 800;
  std::vector<ZipEntry> zip;
  std::string tar;
  std::map<std::string, std::string> all;
  // The same 800 files go into both packages, each with its own seed, so a file holding another
  // one's data is noticed. The map keeps the expected content by name.
  for (int i = 0; i < kFiles; i++) {
    std::string name = fmt::format("d{}/f{}", i % 10, i), data = noise(4096, static_cast<uint64_t>(i));
    zip.push_back({.name = name, .data = data});
    tar += tarEntry({.name = name, .data = data});
    all[name] = data;
  }
  writeBytes(pkg("many.zip"), buildZip(zip));
  writeTarGz(pkg("many.tar.gz"), {tar});
  struct Run {
    const char* pkg;
    int workers;
  };
  for (auto [name, workers] : {Run{"many.tar.gz", 0}, Run{"many.zip", 1}, Run{"many.zip", 3}}) {
    SCOPED_TRACE(fmt::format("{}, {} threads", name, workers));
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    ProgressLog log;
    // Cancelled from the progress, a quarter of the way in: the unpacking tells it
    // on its own thread while later entries still wait to be read.
    auto progress = [&](int64_t done, int64_t total) {
      log(done, total);
      // Each later call meets this condition again and cancels once more. The log comes first, so
      // the call that cancels is checked too. Comparing against total keeps this independent of
      // what the total counts in each format.
      if (done >= total / 4) cancel();
    };
    auto r = install::Extract(pkg(name), dest, {.ctx = ctx, .progress = progress, .workers = workers});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), base::Kind::canceled)) << r.error().message();
    auto got = filesBelow(dest);
    // Reaching all 800 files would mean that the cancelling had no effect. How many remain depends
    // on the threads, so no exact number is asked for.
    EXPECT_LT(got.size(), static_cast<size_t>(kFiles));
    for (const auto& [file, data] : got) EXPECT_TRUE(data == all[file]) << file;
  }
}

// One execute bit for anyone is enough: 0001 grants it to others alone and still becomes 0755.
// Without such a bit the result is 0644, even for mode 0, so an unpacked file can be read by its
// owner.
TEST(FilePerm, ExecuteBitDecides) {
  EXPECT_EQ(install::filePerm(0750), 0755u);
  EXPECT_EQ(install::filePerm(0640), 0644u);
  EXPECT_EQ(install::filePerm(0001), 0755u);
  EXPECT_EQ(install::filePerm(0), 0644u);
}

}  // namespace
