// Writes the starting corpora of the fuzz targets: "fuzz_seeds DIR" makes one
// folder per target below DIR (extract, state, gameconfig, answers, url,
// signature) with one file per seed, laid out as each target reads its input.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "archive_builder.h"
#include "support/keys.h"

using namespace testarchive;
namespace fs = std::filesystem;

namespace {

constexpr char kSep = '\x1e';

class Corpus {
 public:
  Corpus(const fs::path& top, const std::string& target) : dir_(top / target) { fs::create_directories(dir_); }
  void add(const std::string& name, const std::string& bytes) const { writeBytes(dir_ / ("seed-" + name), bytes); }

 private:
  fs::path dir_;
};

std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (&p != parts.begin()) out += kSep;
    out += p;
  }
  return out;
}

// ---- extract ----

std::string tar(std::initializer_list<std::string> pieces) {
  std::string out;
  for (auto& p : pieces) out += p;
  return out + std::string(1024, '\0');
}

// A name of n "a/" elements and a file at the end: n + 1 elements.
std::string deepName(int n, char leaf = 'f') {
  std::string s;
  for (int i = 0; i < n; i++) s += "a/";
  return s + leaf;
}
// A name of exactly n bytes in two elements.
std::string longName(size_t n) { return std::string(16, 'n') + "/" + std::string(n - 17, 'm'); }

std::string tarLink(const std::string& name, const std::string& target) {
  return tarEntry({.name = name, .type = '2', .link = target});
}
ZipEntry zlink(const std::string& name, const std::string& target) {
  return {.name = name, .data = target, .unixMode = S_IFLNK | 0777};
}

void extractSeeds(const fs::path& top) {
  Corpus c(top, "extract");
  // The first byte picks the kind as the target reads it: 0 ZIP, 1 tar (gzipped by
  // the target), 2 .tgz as is, 3 a single file.
  auto zip = [&](const std::string& name, const std::vector<ZipEntry>& entries) { c.add(name, '\0' + buildZip(entries)); };
  auto tarSeed = [&](const std::string& name, std::initializer_list<std::string> pieces) { c.add(name, '\1' + tar(pieces)); };

  zip("zip", {{.name = "bin/", .data = "", .unixMode = S_IFDIR | 0755},
              {.name = "bin/game", .data = "#!/bin/sh\n", .unixMode = S_IFREG | 0755},
              {.name = "start", .data = "bin/game", .unixMode = S_IFLNK | 0777},
              {.name = "doc\\readme.txt", .data = "hello"}});
  zip("zip-links", {zlink("a/b/l", "../.."), zlink("esc", "a/b/l/../.."), {.name = "esc/x", .data = "x", .unixMode = S_IFREG | 0644}});
  tarSeed("tar", {tarEntry({.name = "./", .type = '5', .mode = 0755}), tarPax('g', {{"comment", "global"}}),
                  tarEntry({.name = "./bin/game", .data = "elf", .mode = 0755}),
                  tarPax('x', {{"path", std::string(120, 'p') + "/file"}}), tarEntry({.name = "short", .data = "pax"}),
                  tarGnuLongName(std::string(130, 'g')), tarEntry({.name = "cut", .data = "gnu"}),
                  tarLink("run", "bin/game"), tarEntry({.name = "hard", .type = '1', .link = "run"})});
  tarSeed("tar-links", {tarLink("esc", "a/b/l/../.."), tarLink("a/b/l", "../.."), tarLink("l", "a"), tarEntry({.name = "l/x", .data = "x"})});

  // Link chains: through earlier and later links that stay inside, a loop, chains
  // that leave at their end or half-way, and the bundle layout with lib64 -> lib.
  tarSeed("tar-chains", {tarLink("F/Engine", "Versions/Current/Engine"), tarEntry({.name = "F/Versions/A/Engine", .data = "e"}),
                         tarLink("F/Versions/Current", "A"), tarLink("lib64", "lib"), tarLink("bin/tool", "../lib64/tool"),
                         tarLink("x", "y"), tarLink("y", "x"), tarLink("d/e/up", "../.."), tarLink("esc", "d/e/up/..")});
  tarSeed("tar-bundle", {tarEntry({.name = "lib/libgame.so.1", .data = "elf", .mode = 0755}),
                         tarLink("lib/libgame.so", "libgame.so.1"), tarLink("lib64", "lib"),
                         tarLink("bin/libgame.so", "../lib64/libgame.so"), tarLink("bin/game", "../lib64/../lib/libgame.so.1"),
                         tarEntry({.name = "lib64/extra", .data = "below a link"})});
  zip("zip-bundle", {{.name = "lib/libgame.so.1", .data = "elf", .unixMode = S_IFREG | 0755},
                     zlink("lib/libgame.so", "libgame.so.1"), zlink("lib64", "lib"),
                     zlink("bin/libgame.so", "../lib64/libgame.so"), zlink("out", "lib64/../.."),
                     {.name = "lib64/extra", .data = "below a link", .unixMode = S_IFREG | 0644}});
  {
    // 40 links to the file (the most that is followed) and one more.
    std::vector<ZipEntry> entries{{.name = "file", .data = "end", .unixMode = S_IFREG | 0644}};
    for (int i = 0; i < 41; i++)
      entries.push_back(zlink("l" + std::to_string(i), i == 0 ? "file" : "l" + std::to_string(i - 1)));
    zip("zip-chain-41", entries);
    std::string pieces;
    for (int i = 0; i < 41; i++)
      pieces += tarLink("c/l" + std::to_string(i), i == 40 ? "../.." : "l" + std::to_string(i + 1));
    c.add("tar-chain-leaves", '\1' + pieces + std::string(1024, '\0'));
  }
  tarSeed("tar-loop", {tarLink("a", "b/c"), tarLink("b", "a/.."), tarLink("c", "c"), tarEntry({.name = "a/x", .data = "x"})});

  // Deep and long names and link targets at and just over the limits: 256 and
  // 257 elements, 4096 and 4097 bytes.
  zip("zip-deep", {{.name = deepName(255), .data = "deep"}, {.name = deepName(256, 'g'), .data = "too deep"}});
  zip("zip-long", {{.name = longName(4096), .data = "long"}, {.name = longName(4097), .data = "too long"}});
  zip("zip-deep-link", {zlink("l", std::string(deepName(255))), zlink("m", "../" + deepName(256)),
                        zlink("n", longName(4096)), zlink("o", longName(4097))});
  tarSeed("tar-deep", {tarPax('x', {{"path", deepName(255)}}), tarEntry({.name = "p", .data = "deep"}),
                       tarPax('x', {{"path", deepName(256, 'g')}}), tarEntry({.name = "q", .data = "too deep"})});
  tarSeed("tar-long", {tarGnuLongName(longName(4096)), tarEntry({.name = "cut", .data = "long"}),
                       tarPax('x', {{"path", longName(4097)}}), tarEntry({.name = "p", .data = "too long"})});
  tarSeed("tar-deep-link", {tarPax('x', {{"linkpath", deepName(255)}}), tarLink("l", "x"),
                            tarPax('x', {{"linkpath", deepName(256)}}), tarLink("m", "x"),
                            tarPax('x', {{"linkpath", longName(4097)}}), tarLink("n", "x")});
  {
    fs::path tmp = top / ".gz";
    writeTarGz(tmp, {tarEntry({.name = "f", .data = "data"})});
    std::ifstream in(tmp, std::ios::binary);
    c.add("tgz", '\2' + std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(tmp);
  }
  c.add("single", std::string("\3MZ"));
}

// ---- keys ----

struct Keys {
  std::string pkix, pkcs1, ec;
};

Keys makeKeys() {
  auto rsa = testsupport::RsaKey::generate(1024);
  return {rsa.publicPem(), rsa.publicPkcs1Pem(), testsupport::ecPublicPem()};
}

std::string jsonText(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// ---- state files, velkran.json, answers ----

const std::string kSettings =
    R"({"library_dir":"/home/spieler/Spiele","update_mode":"ask","auto_update":false,"beta":true,"check_minutes":30,)"
    R"("share_login":true,"limit_kbps":512,"pause_while_playing":true,"window_on":true,"window_from":22,"window_to":6})";
const std::string kInstalls =
    R"([{"product":"spiel","title":"Spiel","dir":"@ROOT@/spiel","managed":true,"entries":["bin","velkran.json"],)"
    R"("version":"1.2.3","platform":"linux","installed_at":"2026-12-16T08:14:22.5Z","update_mode":"auto"},null,)"
    R"({"product":"weg","title":"Weg","dir":"@ROOT@/weg","managed":false,"entries":[],"version":"","platform":"linux",)"
    R"("installed_at":"2026-01-02T03:04:05+01:00"}])";
const std::string kRelease =
    R"({"version":"1.3.0","channel":"stable","published":1765872000,"required":true,"notes":{"de":"Neu","en":"New"},)"
    R"("platform":"linux","file":"spiel-1.3.0.tar.gz","size":123456,)"
    R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","kid":"k1",)"
    R"("signature":"AAECAwQ","download_url":"https://cdn.velkran.de/spiel-1.3.0.tar.gz")";
const std::string kGames =
    R"({"games":[{"id":"g1","product":"spiel","title":"Spiel","code":"SP","pitch":{"de":"Ein Spiel"},)"
    R"("colors":{"a":"#fff","b":"#123456","bg1":"#00000080","bg2":"rot"},"cover":"https://cdn.velkran.de/c.png",)"
    R"("price":1299,"currency":"EUR","shop_url":"https://velkran.de/de/spiel","owns":true,"latest":)" +
    kRelease +
    R"(,"files":[{"platform":"windows","file":"spiel.zip","size":1,"sha256":"00","kid":"k1","signature":"AA","download_url":"https://cdn.velkran.de/s.zip"}]}},)"
    R"({"id":"g2","product":"bald","title":"Bald","price":999,"currency":"usd","owns":null,"latest":null},)"
    R"({"id":"g3","product":null,"title":"Ohne"}],"library_url":"https://velkran.de/de/bibliothek"})";
const std::string kSession =
    R"({"device_token":"tok","device_id":"d1","account":{"id":"a1","name":"Ana"},"shop_url":"https://velkran.de/",)"
    R"("latest_version":"1.0.0"})";
const std::string kPlayTime =
    R"({"games":{"spiel":{"seconds":43200,"last_end":"2026-12-15T21:30:00.25Z"},)"
    R"("weg":{"seconds":600,"last_end":"2026-12-01T10:00:00Z","since":"2026-12-02T18:00:00+01:00"},)"
    R"("Falsch":{"seconds":-5,"last_end":"gestern"}}})";

// Arrays nested depth deep around inner: a document that runs a recursive reader's
// stack out long before any size limit (80,000 levels are 160 KB).
std::string nestedArrays(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

void stateSeeds(const fs::path& top) {
  Corpus c(top, "state");
  c.add("all", joined({kSettings, kInstalls, kGames, kSession}));
  c.add("settings", kSettings);
  c.add("installs", joined({"", kInstalls}));
  c.add("games", joined({"", "", kGames}));
  c.add("session", joined({"", "", "", kSession}));
  c.add("playtime", joined({"", kInstalls, kGames, "", kPlayTime}));
  c.add("playtime-damaged", joined({"", "", "", "", R"({"games":{"spiel":{"seconds":"viel"}}})"}));
  c.add("damaged", joined({kSettings.substr(0, 40), "[{\"product\":\"spiel\",\"dir\":7}]", "{\"games\":{}}", "{"}));
  c.add("odd-values", joined({R"({"check_minutes":-9223372036854775808,"limit_kbps":18446744073709551615,"window_from":99,"update_mode":null,"library_dir":"rel/x"})",
                              R"([{"product":"spiel","dir":"@ROOT@/spiel","installed_at":"9999-12-31T23:59:60.999999999-23:59"}])",
                              R"({"games":[{"product":"spiel","title":"S","price":-9223372036854775807,"currency":"","cover":"http://velkran.de/x"}]})",
                              R"({"account":null,"device_token":"\u0000"})"}));
  // Deep in every file, at the nesting limit and far beyond it.
  c.add("deep", joined({R"({"x":)" + nestedArrays(80000) + R"(,"check_minutes":30})",
                        "[" + nestedArrays(255, "1") + R"(,{"product":"spiel","dir":"@ROOT@/spiel"}])",
                        R"({"games":)" + nestedArrays(256) + "}", R"({"account":)" + nestedArrays(100000) + "}"}));
}

void gameconfigSeeds(const fs::path& top, const Keys& keys) {
  Corpus c(top, "gameconfig");
  c.add("full", R"({"product":"spiel","version":"1.2.3","launch":{"linux":"bin/spiel","windows":"Spiel.exe","macos":"Spiel.app"},)"
                R"("update_keys":{"k1":")" + jsonText(keys.pkix) + R"(","k2":")" + jsonText(keys.pkcs1) + R"("}})");
  c.add("cases", R"({"Product":"spiel","VERSION":"1.0.0","Launch":{"linux":"bin\\spiel","windows":"..\\draussen"},"launch":{"macos":"/abs"}})");
  c.add("escapes", R"({"launch":{"linux":"bin/../../draussen","windows":"C:\\Windows\\x.exe","macos":"Spiel.app/../..","x":"a\u0000b"}})");
  c.add("wrong-types", R"({"product":1,"launch":[],"update_keys":{"k":")" + jsonText(keys.ec) + R"("}})");
  c.add("null", "null");
  c.add("deep", R"({"x":)" + nestedArrays(80000) + R"(,"product":"spiel","version":"1.0.0","launch":{"linux":"bin/spiel"}})");
  c.add("deep-at-limit", R"({"x":)" + nestedArrays(255) + R"(,"product":"spiel","version":"1.0.0"})");
}

void answerSeeds(const fs::path& top) {
  Corpus c(top, "answers");
  // call, status index (0: 200, 2: 204, 6: 400, 12: 429, 13: 500, 16: 507), piece size.
  auto answer = [&](const std::string& name, char call, char status, std::string body) {
    c.add(name, std::string{call, status, '\x10'} + body);
  };
  answer("code", 0, 0,
         R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://velkran.de/aktivieren",)"
         R"("verification_uri_complete":"https://velkran.de/aktivieren?code=ABCD-EFGH","expires_in":600,"interval":5})");
  answer("token", 1, 0, R"({"device_token":"t","device_id":"d","account":{"id":"a1","name":"Ana"}})");
  answer("pending", 1, 6, R"({"error":"authorization_pending","message":"Warte"})");
  answer("slow-down", 1, 6, R"({"error":"slow_down"})");
  answer("denied", 1, 6, R"({"error":"access_denied","message":"Nein"})");
  answer("games", 2, 0, kGames);
  answer("update", 3, 0,
         R"({"current":"1.0.0","update":true,"required":false,"owns":true,"latest":)" + kRelease +
             R"(,"download_page":"https://velkran.de/de/spiel"})");
  answer("handoff", 4, 0,
         R"({"handoff_code":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ_-","expires_in":5,"product":"spiel",)"
         R"("account":{"id":"a1","name":"Ana"}})");
  answer("logout", 5, 2, "");
  answer("rate-limited", 6, 12, std::string("30") + kSep + R"({"error":"rate_limited","message":"Zu viele Anfragen."})");
  answer("server-error", 6, 13, "<html>Bad Gateway</html>");
  answer("insufficient-storage", 6, 16, R"({"error":"storage","message":"Voll"})");
  answer("deep-games", 2, 0, R"({"games":[)" + nestedArrays(200000) + "]}");
  answer("deep-error", 1, 6, R"({"error":"slow_down","x":)" + nestedArrays(200000) + "}");
}

void urlSeeds(const fs::path& top) {
  Corpus c(top, "url");
  int n = 0;
  for (std::string address : {"https://velkran.de/de/spiel", "https://cdn.velkran.de/c.png?x=1#top",
                              "https://velkran.de.example.com/", "https://user@velkran.de/", "https://velkran.de:443/",
                              "HTTPS://VELKRAN.DE/", "https://xvelkran.de/", "https://[::1]/", "https:velkran.de/x", "https://velkran.de:/43/"})
    c.add("browser-" + std::to_string(n++), '\0' + address);
  // Accepted once: the check saw only the text before the NUL byte.
  c.add("browser-nul", std::string("\0https://velkran.de\0:443/", 25));
  // Accepted once: the parser decodes %-escapes in the host name.
  c.add("browser-escaped-host", std::string("\0HTTPS:/velk%2evelkran.de/", 26));
  n = 0;
  for (std::string call : {joined({"https://api.velkran.de/v1", "games", "platform\x1flinux", "channel\x1f" "beta"}),
                           joined({"http://127.0.0.1:8480/v1/", "/device/code"}),
                           joined({"http://[::1]:80/v1", "update", "product\x1f" "a b&c=d", "version\x1f" "1.0.0"}),
                           joined({"", "games", ""}), joined({"http://example.com/v1", "games"}),
                           joined({"https://api.velkran.de/v1?alt=1#frag", "../x", "k\x1fv"})})
    c.add("endpoint-" + std::to_string(n++), '\1' + call);
}

void signatureSeeds(const fs::path& top, const Keys& keys) {
  Corpus c(top, "signature");
  std::string bytes;
  for (int i = 0; i < 40; i++) bytes += static_cast<char>(i * 37);
  c.add("b64", '\0' + testsupport::base64url(bytes));
  c.add("b64-short", '\0' + testsupport::base64url("ab"));
  c.add("b64-fill", std::string("\0AAEC==", 7));
  c.add("b64-std", std::string("\0ab+/cd==", 9));
  c.add("pkix", '\1' + keys.pkix);
  c.add("pkcs1", '\1' + keys.pkcs1);
  c.add("ec", '\1' + keys.ec);
  c.add("two-blocks", '\1' + keys.pkcs1 + keys.pkix);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fs::path top = argv[1];
  Keys keys = makeKeys();
  extractSeeds(top);
  stateSeeds(top);
  gameconfigSeeds(top, keys);
  answerSeeds(top);
  urlSeeds(top);
  signatureSeeds(top, keys);
  return 0;
}
