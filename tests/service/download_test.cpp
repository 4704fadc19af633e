#include "service/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "service/ratelimit.h"
#include "support/bytes.h"
#include "support/fake_service.h"
#include "support/keys.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::makeBytes;

// What one answer of the package server does.
struct Answer {
  bool ignoreRange = false;  // 200 with the whole file even to a range request
  bool refuseRange = false;  // 416 to a range request
  int64_t rangeFrom = -1;    // 206 starting here instead of where asked
  int64_t cutAfter = -1;     // drop the connection after this many body bytes
  int64_t shortBy = 0;       // announce and send this many bytes less, then end cleanly
  std::string extra;         // bytes sent after the package
  int64_t quietAfter = -1;   // stop sending after this many body bytes and keep the connection
  int64_t flipAt = -1;       // send the package's byte at this position changed
};
using Plan = std::function<Answer(int n)>;  // n counts the answers from 0

// Serves one package from memory. The server library would apply a Range header
// on its own; these answers apply it by hand, so that they can also get it wrong.
testsupport::FakeService::Handler packageHandler(std::shared_ptr<const std::string> data, Plan plan) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const httplib::Request& req, httplib::Response& res) {
    Answer a = plan ? plan((*count)++) : Answer{};
    const int64_t size = static_cast<int64_t>(data->size());
    int64_t start = 0;
    auto from = testsupport::takeRange(req);
    if (from && !a.ignoreRange) {
      start = *from;
      if (a.refuseRange || start >= size) {
        res.status = 416;
        return;
      }
      if (a.rangeFrom >= 0) start = a.rangeFrom;
      testsupport::answerPart(res, start, size);
    } else {
      res.status = 200;
    }
    auto body = std::make_shared<std::string>(a.extra);
    const int64_t length = size - start - a.shortBy + static_cast<int64_t>(a.extra.size());
    const int64_t cut = a.cutAfter >= 0 ? a.cutAfter : length;
    res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [=](size_t offset, size_t, httplib::DataSink& sink) {
          int64_t off = static_cast<int64_t>(offset);
          if (a.quietAfter >= 0 && off >= a.quietAfter) {
            // Connected and silent, until the client gives up (or 20 s pass).
            for (int i = 0; i < 2000 && sink.is_writable(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          }
          if (off >= cut) return false;  // drops the connection
          int64_t n = std::min<int64_t>(65536, cut - off);
          int64_t fromData = std::clamp<int64_t>(size - start - off, 0, n);
          if (fromData > 0) {
            std::string piece = data->substr(static_cast<size_t>(start + off), static_cast<size_t>(fromData));
            if (a.flipAt >= start + off && a.flipAt < start + off + fromData) piece[a.flipAt - start - off] ^= 1;
            sink.write(piece.data(), piece.size());
          }
          if (n > fromData) sink.write(body->data() + (off + fromData - (size - start)), static_cast<size_t>(n - fromData));
          return true;
        });
  };
}

const char* kSizeRefused = "Das Update ist größer als angekündigt.";
const char* kInvalid = "Velkran hat kein gültiges Update beschrieben.";

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // More than one copy buffer, and not a multiple of anything.
    setPackage(makeBytes(300 * 1024 + 123, 1));
    client.API = svc.base();
    client.Product = "spiel";
    client.Version = "1.0.0";
    client.Token = "tok";
    keys = testsupport::keySetOf();
    dir = tmp / "downloads";
  }

  void setPackage(std::string bytes, std::string version = "1.2.0") {
    data = std::make_shared<const std::string>(std::move(bytes));
    rel = signedRelease(*data, version);
  }

  Release signedRelease(std::string_view bytes, std::string version, std::string_view platform = "linux",
                        const testsupport::RsaKey& key = testsupport::sharedRsaKey()) {
    return testsupport::signedRelease(key, "spiel", version, platform, "game.zip", bytes);
  }

  void serve(Plan plan = nullptr) { svc.on("GET", "download", packageHandler(data, std::move(plan))); }

  base::Result<fs::path> download(const std::optional<Release>& r, std::string_view platform = "linux") {
    return Download(client, ctx, r, platform, dir, keys, [this](int64_t done, int64_t total) {
      progress.emplace_back(done, total);
    }, [this](const base::Context& c, base::Clock::duration d) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return c.check();
    });
  }

  fs::path partialPath() const { return dir / base::pathFromUtf8(partialName(rel)); }
  fs::path finalPath() const { return dir / base::pathFromUtf8(rel.File); }

  // The Range header of each download request, "" when it had none.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests())
      if (r.Path == "/v1/download") out.push_back(r.header("Range"));
    return out;
  }

  // A download folder and a service of its own for one case of a table, serving
  // the package by plan; download() uses them while the case lasts.
  struct Fresh {
    testsupport::TempDir tmp;
    testsupport::FakeService svc;
    // The Range header of every request this service got, "" when it had none.
    std::vector<std::string> ranges() const {
      std::vector<std::string> out;
      for (const auto& r : svc.requests()) out.push_back(r.header("Range"));
      return out;
    }
  };
  std::unique_ptr<Fresh> fresh(Plan plan) {
    auto f = std::make_unique<Fresh>();
    dir = f->tmp / "downloads";
    client.API = f->svc.base();
    f->svc.on("GET", "download", packageHandler(data, std::move(plan)));
    sleeps.clear();
    return f;
  }

  std::set<std::string> entries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(base::utf8(e.path().filename()));
    return out;
  }

  testsupport::TempDir tmp;
  testsupport::FakeService svc;
  base::Context ctx;
  Client client;
  KeySet keys;
  fs::path dir;
  std::shared_ptr<const std::string> data;
  Release rel;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<std::chrono::seconds> sleeps;
};

const base::ApiError& apiOf(const base::Error& e) {
  static const base::ApiError none{.Code = "(kein APIError)"};
  const base::ApiError* api = base::asApi(e);
  return api ? *api : none;
}

TEST_F(DownloadTest, FetchesVerifiesAndRenames) {
  serve();
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, finalPath());
  EXPECT_EQ(testsupport::readText(*got), *data);
  EXPECT_EQ(entries(), std::set<std::string>{"game.zip"});

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query(), "platform=linux&product=spiel&version=1.2.0");
  EXPECT_EQ(reqs[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[0].has("Range"));

  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(rel.Size, rel.Size));
  int64_t prev = 0;
  for (auto [done, total] : progress) {
    EXPECT_EQ(total, rel.Size);
    EXPECT_GT(done, prev);
    EXPECT_LE(done - prev, kDownloadBuffer);
    prev = done;
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DownloadTest, EmptyPlatformMeansTheBuildsOwn) {
  rel = signedRelease(*data, "1.2.0", DefaultPlatform());
  serve();
  ASSERT_TRUE(download(rel, ""));
  EXPECT_THAT(svc.requests().at(0).query(), HasSubstr("platform=" + DefaultPlatform() + "&"));
}

TEST_F(DownloadTest, CompleteValidFileMakesNoRequest) {
  serve();
  testsupport::writeText(finalPath(), *data);
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, finalPath());
  EXPECT_TRUE(svc.requests().empty());

  // A file of that name that does not pass is fetched anew and replaced.
  testsupport::writeText(finalPath(), "kaputt");
  ASSERT_TRUE(download(rel));
  EXPECT_EQ(svc.count("download"), 1u);
  EXPECT_EQ(testsupport::readText(finalPath()), *data);
}

TEST_F(DownloadTest, ResumesItsOwnPartialAndRemovesOthers) {
  serve();
  testsupport::writeText(partialPath(), data->substr(0, 100000));
  Release older = signedRelease(*data, "1.1.0");
  testsupport::writeText(dir / partialName(older), "alt");
  testsupport::writeText(dir / "anderes.zip.0123456789ab.part", "alt");
  testsupport::writeText(dir / "notiz.txt", "bleibt");

  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(ranges(), ElementsAre("bytes=100000-"));
  EXPECT_EQ(testsupport::readText(*got), *data);
  EXPECT_EQ(entries(), (std::set<std::string>{"game.zip", "notiz.txt"}));
  // Progress counts from the start of the file.
  EXPECT_GT(progress.front().first, 100000);
}

TEST_F(DownloadTest, PartialAsLongAsTheReleaseStartsOver) {
  serve();
  for (int64_t extra : {0, 7}) {
    testsupport::writeText(partialPath(), std::string(static_cast<size_t>(rel.Size + extra), 'x'));
    auto got = download(rel);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ranges().back(), "") << "extra " << extra;
    EXPECT_EQ(testsupport::readText(*got), *data);
    fs::remove(*got);
  }
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRewritesFromTheStart) {
  serve([](int) { return Answer{.ignoreRange = true}; });
  testsupport::writeText(partialPath(), std::string(100000, 'x'));
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(ranges(), ElementsAre("bytes=100000-"));
  EXPECT_EQ(testsupport::readText(*got), *data);
  EXPECT_LT(progress.front().first, 100000) << "progress must restart at zero";
}

TEST_F(DownloadTest, RefusedOrMisplacedRangeStartsOverFromZero) {
  struct Case {
    const char* name;
    Answer first;
  };
  for (const Case& c : {Case{"416", Answer{.refuseRange = true}},
                        // A 206 for another range must not be appended.
                        Case{"206 ab 0", Answer{.rangeFrom = 0}}}) {
    SCOPED_TRACE(c.name);
    auto own = fresh([&](int n) { return n == 0 ? c.first : Answer{}; });
    testsupport::writeText(partialPath(), data->substr(0, 5000));

    auto got = download(rel);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(own->ranges(), ElementsAre("bytes=5000-", ""));
    EXPECT_THAT(sleeps, ElementsAre(2s));
    EXPECT_EQ(testsupport::readText(*got), *data);
  }
}

TEST_F(DownloadTest, InterruptedTransfersResume) {
  struct Case {
    const char* name;
    Plan plan;
    std::vector<std::string> ranges;
  };
  const int64_t size = static_cast<int64_t>(data->size());
  for (const Case& c : {
           Case{"connection dropped three times",
                [](int n) { return n < 3 ? Answer{.cutAfter = 70000} : Answer{}; },
                {"", "bytes=70000-", "bytes=140000-", "bytes=210000-"}},
           Case{"body ends early",
                [](int n) { return n == 0 ? Answer{.shortBy = 5000} : Answer{}; },
                {"", "bytes=" + std::to_string(size - 5000) + "-"}},
       }) {
    SCOPED_TRACE(c.name);
    auto own = fresh(c.plan);

    auto got = download(rel);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(own->ranges(), c.ranges);
    std::vector<std::chrono::seconds> pauses;
    for (size_t i = 1; i < c.ranges.size(); i++) pauses.push_back(std::chrono::seconds(2 * i));
    EXPECT_EQ(sleeps, pauses);
    EXPECT_EQ(testsupport::readText(*got), *data);
  }
}

TEST_F(DownloadTest, BodyEndingEarlySaysIncomplete) {
  serve([](int) { return Answer{.shortBy = 1}; });
  auto got = download(rel);
  ASSERT_FALSE(got);
  EXPECT_EQ(apiOf(got.error()).Message, "Download unvollständig.");
  EXPECT_EQ(apiOf(got.error()).Code, "unreachable");
  // The first attempt left all but one byte; the others asked for the last one.
  EXPECT_EQ(ranges().size(), 5u);
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(rel.Size - 1) + "-");
  EXPECT_FALSE(fs::exists(finalPath()));
}

TEST_F(DownloadTest, GivesUpAfterFiveUnreachableFailures) {
  struct Case {
    const char* name;
    testsupport::FakeService::Handler handler;  // none: nobody answers at all
    std::string message;                        // prefix of the last error's message
  };
  auto attempt = std::make_shared<std::atomic<int>>(0);
  for (const Case& c : {
           Case{"503", testsupport::FakeService::json(503, R"({"error":"x","message":"y"})"),
                "Velkran antwortet mit HTTP 503."},
           Case{"coded unreachable",
                [attempt](const httplib::Request&, httplib::Response& res) {
                  res.status = 400;
                  res.set_content(R"({"error":"unreachable","message":"Versuch )" + std::to_string(++*attempt) +
                                      R"("})",
                                  "application/json");
                },
                "Versuch 5"},
           Case{"connection closed", nullptr, "Download unterbrochen: "},
       }) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    testsupport::FakeService own;
    testsupport::RawServer raw(testsupport::RawServer::Mode::close);
    client.API = c.handler ? own.base() : raw.base();
    if (c.handler) own.on("GET", "download", c.handler);

    auto got = download(rel);
    ASSERT_FALSE(got);
    EXPECT_EQ(apiOf(got.error()).Code, "unreachable");
    EXPECT_THAT(apiOf(got.error()).Message, StartsWith(c.message));
    EXPECT_EQ(c.handler ? static_cast<int>(own.count("download")) : raw.accepted(), 5);
    EXPECT_THAT(sleeps, ElementsAre(2s, 4s, 6s, 8s));
  }
}

TEST_F(DownloadTest, FinalErrorsReturnAtOnce) {
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string code, message;
    size_t requests;
  };
  svc.on("GET", "download",
         testsupport::FakeService::json(404, R"({"error":"not_found","message":"Dieses Paket gibt es nicht."})"));
  for (const Case& c : {
           Case{"404 with a code", "tok", 404, "not_found", "Dieses Paket gibt es nicht.", 1},
           Case{"signed out", "", 401, "unauthorized", "Dieses Gerät ist nicht angemeldet. Bitte melde dich an.", 0},
       }) {
    SCOPED_TRACE(c.name);
    size_t before = svc.count("download");
    client.Token = c.token;
    auto got = download(rel);
    ASSERT_FALSE(got);
    EXPECT_EQ(apiOf(got.error()).Status, c.status);
    EXPECT_EQ(apiOf(got.error()).Code, c.code);
    EXPECT_EQ(apiOf(got.error()).Message, c.message);
    EXPECT_EQ(svc.count("download") - before, c.requests);
    EXPECT_TRUE(sleeps.empty());
  }
}

TEST_F(DownloadTest, OneByteTooManyIsRefusedUnwritten) {
  serve([](int) { return Answer{.extra = "!"}; });
  auto got = download(rel);
  ASSERT_FALSE(got);
  EXPECT_EQ(apiOf(got.error()).Code, "bad_signature");
  EXPECT_EQ(apiOf(got.error()).Message, kSizeRefused);
  EXPECT_EQ(svc.count("download"), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(fs::exists(finalPath()));
  // Whatever reached the disk is the package's own beginning, never the extra byte.
  std::string part = testsupport::readText(partialPath());
  EXPECT_LE(part.size(), data->size());
  EXPECT_EQ(part, data->substr(0, part.size()));
  EXPECT_LE(progress.back().first, rel.Size);
}

TEST_F(DownloadTest, RefusedReleasesWriteNothing) {
  auto with = [&](auto change) {
    std::optional<Release> r = rel;
    change(*r);
    return r;
  };
  std::vector<std::pair<std::string, std::optional<Release>>> cases = {
      {"missing", std::nullopt},
      {"slash", with([](Release& r) { r.File = "../game.zip"; })},
      {"backslash", with([](Release& r) { r.File = "a\\game.zip"; })},
      {"dot", with([](Release& r) { r.File = "."; })},
      {"dot dot", with([](Release& r) { r.File = ".."; })},
      {"empty name", with([](Release& r) { r.File = ""; })},
      {"NUL", with([](Release& r) { r.File = std::string("game.zip\0.exe", 13); })},
      {"size 0", with([](Release& r) { r.Size = 0; })},
      {"negative size", with([](Release& r) { r.Size = -1; })},
      {"bad version", with([](Release& r) { r.Version = "1.2"; })},
  };
  serve();
  for (const auto& [name, r] : cases) {
    auto got = download(r);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(apiOf(got.error()).Code, "unreachable") << name;
    EXPECT_EQ(apiOf(got.error()).Message, kInvalid) << name;
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(tmp / "game.zip"));
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(DownloadTest, NotNewerThanInstalledIsRefusedBeforeWriting) {
  serve();
  for (const char* installed : {"1.2.0", "001.002.000", "1.10.0"}) {
    client.Version = installed;
    auto got = download(rel);
    ASSERT_FALSE(got) << installed;
    EXPECT_EQ(apiOf(got.error()).Code, "not_newer");
    EXPECT_EQ(apiOf(got.error()).Message, std::string("Das angebotene Update (1.2.0) ist nicht neuer als die "
                                                      "installierte Version ") +
                                              installed + ".");
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(svc.requests().empty());

  // An installed version that is not a version at all does not block the update.
  client.Version = "unbekannt";
  EXPECT_TRUE(download(rel));
}

TEST_F(DownloadTest, FailedVerificationRemovesThePartial) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  for (const Case& c : {
           Case{"digest",
                [&] {
                  std::string bad = *data;
                  bad[1000] ^= 1;
                  svc.on("GET", "download", packageHandler(std::make_shared<const std::string>(bad), nullptr));
                },
                "Das Update hält der Prüfung nicht stand (SHA-256)."},
           Case{"signature by another key",
                [&] {
                  serve();
                  keys = testsupport::keySetOf(testsupport::otherRsaKey());
                },
                "Das Update hält der Prüfung nicht stand (Signatur)."},
       }) {
    SCOPED_TRACE(c.name);
    size_t before = svc.count("download");
    c.arrange();
    auto got = download(rel);
    ASSERT_FALSE(got);
    EXPECT_EQ(apiOf(got.error()).Code, "bad_signature");
    EXPECT_EQ(apiOf(got.error()).Message, c.message);
    EXPECT_EQ(svc.count("download") - before, 1u) << "verification failures are final";
    EXPECT_TRUE(entries().empty());
  }
}

// The digest checked at the end is that of exactly the bytes in the file: a part
// left by an earlier run counts from its first byte, a part the server makes us
// throw away counts not at all, and so do bytes that never reached the disk.
TEST_F(DownloadTest, DigestCoversExactlyTheBytesOnDisk) {
  struct Case {
    const char* name;
    int64_t flipInPart;  // the part of 100,000 bytes on disk before the start, with this byte changed; -1: no part
    Plan plan;
    std::vector<std::string> ranges;
    bool passes;
  };
  auto first = [](Answer a) { return [a](int n) { return n == 0 ? a : Answer{}; }; };
  for (const Case& c : {
           Case{"changed first byte of the part, resumed", 0, nullptr, {"bytes=100000-"}, false},
           Case{"changed last byte of the part, resumed", 99999, nullptr, {"bytes=100000-"}, false},
           Case{"changed part, server ignores the range", 50000, first(Answer{.ignoreRange = true}),
                {"bytes=100000-"}, true},
           Case{"changed part, range refused", 50000, first(Answer{.refuseRange = true}), {"bytes=100000-", ""},
                true},
           Case{"changed part, range from elsewhere", 50000, first(Answer{.rangeFrom = 0}), {"bytes=100000-", ""},
                true},
           Case{"byte changed in transit before the connection drops", -1,
                first(Answer{.cutAfter = 70000, .flipAt = 1000}), {"", "bytes=70000-"}, false},
           Case{"byte changed in transit after the connection drops", -1,
                first(Answer{.cutAfter = 70000, .flipAt = 100000}), {"", "bytes=70000-"}, true},
           Case{"byte changed before the drop, then the whole file anew", -1,
                [](int n) {
                  return n == 0 ? Answer{.cutAfter = 70000, .flipAt = 1000}
                                : Answer{.ignoreRange = true};
                },
                {"", "bytes=70000-"}, true},
       }) {
    SCOPED_TRACE(c.name);
    auto own = fresh(c.plan);
    if (c.flipInPart >= 0) {
      std::string part = data->substr(0, 100000);
      part[static_cast<size_t>(c.flipInPart)] ^= 1;
      testsupport::writeText(partialPath(), part);
    }

    auto got = download(rel);
    EXPECT_EQ(own->ranges(), c.ranges);
    if (c.passes) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(testsupport::readText(*got), *data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(apiOf(got.error()).Message, "Das Update hält der Prüfung nicht stand (SHA-256).");
      EXPECT_TRUE(entries().empty());
    }
  }
}

TEST_F(DownloadTest, LimiterPacesTheCopy) {
  setPackage(makeBytes(40000, 2));
  serve();
  client.Limiter = std::make_shared<RateLimiter>();
  client.Limiter->SetLimit(102400);
  auto start = base::Clock::now();
  ASSERT_TRUE(download(rel));
  // 40,000 bytes from an empty balance at 100 KiB/s need about 0.39 s.
  EXPECT_GE(base::Clock::now() - start, 300ms);
  int64_t prev = 0;
  for (auto [done, total] : progress) {
    EXPECT_LE(done - prev, 12800);
    prev = done;
  }
  EXPECT_EQ(prev, 40000);
}

// A client whose stall limit is short enough for a test.
std::shared_ptr<HttpClient> quickStallClient() {
  CurlOptions o = DownloadClientOptions();
  o.StallTimeout = 300ms;
  return NewCurlClient(o);
}

TEST_F(DownloadTest, ServerGoingQuietIsAnInterruption) {
  EXPECT_EQ(DownloadClientOptions().StallTimeout, 60s);
  client.DownloadHTTP = quickStallClient();
  // The first answer sends its head and two pieces, then nothing; the next one
  // sends the rest.
  serve([](int n) { return n == 0 ? Answer{.quietAfter = 131072} : Answer{}; });
  // Without a stall limit the first attempt would wait for the server until this
  // deadline.
  ctx = base::withTimeout(base::Context::background(), 10s).first;
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testsupport::readText(*got), *data);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=131072-"}));
  EXPECT_THAT(sleeps, ElementsAre(2s));

  // A server that never sends more ends as an interruption after every attempt.
  fs::remove_all(dir);
  sleeps.clear();
  serve([](int) { return Answer{.quietAfter = 0}; });
  got = download(rel);
  ASSERT_FALSE(got);
  EXPECT_EQ(apiOf(got.error()).Code, "unreachable");
  EXPECT_EQ(apiOf(got.error()).Message, "Download unterbrochen: seit 0.3 s kommen keine Daten mehr");
  EXPECT_THAT(sleeps, ElementsAre(2s, 4s, 6s, 8s));
}

TEST_F(DownloadTest, LimiterHoldingBackIsNoStall) {
  // Each 4 KiB waits about a second for the limiter: far longer than the stall
  // limit, without a byte arriving meanwhile.
  setPackage(makeBytes(8 * 1024, 3));
  client.DownloadHTTP = quickStallClient();
  client.Limiter = std::make_shared<RateLimiter>();
  client.Limiter->SetLimit(4096);
  serve();
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(svc.count("download"), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DownloadTest, CancelStopsTheCopyAndKeepsWhatWasWritten) {
  serve();
  client.Limiter = std::make_shared<RateLimiter>();
  client.Limiter->SetLimit(65536);
  auto [c, cancel] = base::withCancel(base::Context::background());
  ctx = c;
  std::atomic<int64_t> written{0};
  auto got = Download(client, ctx, rel, "linux", dir, keys,
                      [&](int64_t done, int64_t) {
                        written = done;
                        if (done >= 16384) cancel();
                      },
                      base::sleepFor);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::Kind::canceled)) << got.error().message();
  EXPECT_EQ(svc.count("download"), 1u);
  // Every byte reported is on disk, and nothing more.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(partialPath())), written.load());
  EXPECT_LT(written.load(), rel.Size);
}

TEST_F(DownloadTest, CancelInterruptsThePauseBetweenAttempts) {
  svc.on("GET", "download", testsupport::FakeService::json(503, "{}"));
  auto [c, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> pausing{false};
  std::jthread canceller([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return pausing.load(); }));
    cancel();
  });
  auto got = Download(client, c, rel, "linux", dir, keys, nullptr,
                      [&](const base::Context& ctx, base::Clock::duration d) {
                        pausing = true;
                        return base::sleepFor(ctx, d);
                      });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::Kind::canceled)) << got.error().message();
  // The first pause is two seconds; an uninterrupted one would lead to a second request.
  EXPECT_EQ(svc.count("download"), 1u);
}

// The partial file's name can be guessed from public release data, so someone
// may put a link (or a second name of another file) there. The download never
// writes through it: the file it points to stays as it was, and the download
// still completes from the start.
TEST_F(DownloadTest, LinkAtThePartialNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::string outside;  // the other file's content; empty: it does not exist
    bool hardLink;        // a second name of the other file instead of a symbolic link
    bool whileAsking;     // put there while the request is out, over our own part
  };
  const std::string longer(static_cast<size_t>(rel.Size) + 10, 'L');
  for (const Case& c : {
           Case{"link to a shorter file (would be appended to)", "fremde Daten", false, false},
           Case{"link to a longer file (would be cut and rewritten)", longer, false, false},
           Case{"link to nothing (would be created)", "", false, false},
           Case{"second name of another file", "fremde Daten", true, false},
           Case{"link put there while the request is out", "fremde Daten", false, true},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.hardLink && !testsupport::symlinksWork()) {
      std::printf("skipped \"%s\": %s\n", c.name, testsupport::kNoSymlinks);
      continue;
    }
    fs::path outside;  // set once the case's folder exists
    auto plant = [&] {
      std::error_code ec;
      fs::remove(partialPath(), ec);
      if (c.hardLink) fs::create_hard_link(outside, partialPath());
      else fs::create_symlink(outside, partialPath());
    };
    std::atomic<bool> asked{false};
    auto own = fresh([&](int n) {
      if (n == 0 && c.whileAsking) {
        plant();
        asked = true;
      }
      return Answer{};
    });
    outside = own->tmp / "anderswo" / "datei";
    fs::create_directories(outside.parent_path());
    fs::create_directories(dir);
    if (!c.outside.empty()) testsupport::writeText(outside, c.outside);
    if (c.whileAsking) testsupport::writeText(partialPath(), data->substr(0, 5000));
    else plant();

    auto got = download(rel);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      EXPECT_EQ(testsupport::readText(*got), *data);
      EXPECT_FALSE(fs::is_symlink(*got));
    }
    EXPECT_EQ(fs::exists(outside), !c.outside.empty());
    EXPECT_EQ(testsupport::readText(outside), c.outside);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partialPath())));
    if (c.whileAsking) {
      EXPECT_TRUE(asked.load());
    }
  }
}

// Folder and file names beyond ASCII through every step: the partial file found
// again after a dropped connection, continued, verified and put in place.
TEST_F(DownloadTest, NamesBeyondAsciiThroughResumeAndVerify) {
  dir = tmp.path() / base::pathFromUtf8("Spiele äß é 游戏");
  rel = testsupport::signedRelease(testsupport::sharedRsaKey(), "spiel", "1.2.0", "linux", "spiel-é中.zip", *data);
  serve([](int n) { return n == 0 ? Answer{.cutAfter = 100000} : Answer{}; });
  auto got = download(rel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::utf8(got->filename()), "spiel-é中.zip");
  EXPECT_EQ(testsupport::readText(*got), *data);
  EXPECT_THAT(ranges(), ElementsAre("", "bytes=100000-"));
  EXPECT_EQ(entries(), std::set<std::string>{"spiel-é中.zip"}) << "no partial file left";
}

TEST(DownloadNames, PartialNameBindsVersionAndDigest) {
  Release r;
  r.File = "game.zip";
  r.Version = "1.2.0";
  r.SHA256 = "ABCdef";
  // The first 6 bytes of SHA-256("1.2.0\nABCdef"), the digest text exactly as received.
  EXPECT_EQ(partialName(r), "game.zip.bbc764df49a6.part");
  Release other = r;
  other.SHA256 = "abcdef";
  EXPECT_NE(partialName(other), partialName(r));
  other = r;
  other.Version = "1.2.1";
  EXPECT_NE(partialName(other), partialName(r));
}

}  // namespace
}  // namespace service
