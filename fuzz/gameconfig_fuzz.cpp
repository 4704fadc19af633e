// Fuzzes "velkran.json", the game folder's own configuration, read as launching
// and adopting read it. The input is the file, at the top of a small game folder.
//
// A file that reads must write out and read again to the same record, and be what
// the folder search finds. A file that does not read must say so in the German
// message with the file's name. Every program that the configuration picks for
// a system must lie inside the game folder, and every update key that it carries
// goes through the key reader as the Manager does.
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/json_record.h"
#include "fuzz_support.h"
#include "library/gamefiles.h"
#include "service/signature.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path work = freshDir("game");
  const fs::path dir = work / "Spiel";
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "Spiel.app" / "Contents" / "MacOS");
  writeText(dir / "bin" / "spiel", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "spiel", fs::perms::owner_all);
  writeText(dir / "Spiel.exe", "MZ");
  writeText(work / "draussen", "outside");
  const std::string file = (dir / library::kGameConfigName).string();
  writeText(file, std::string_view(reinterpret_cast<const char*>(data), size));

  auto cfg = library::readGameConfig(file);
  auto found = library::FindGameConfig(dir.string(), {});
  if (!cfg) {
    expect(!base::is(cfg.error(), base::Kind::not_found), "an existing file reads as missing");
    expect(cfg.error().message().starts_with("velkran.json ist beschädigt: ") || size > library::kMaxGameConfigBytes,
           "message of a damaged file", cfg.error().message());
    expect(!found, "the folder search reads a damaged file");
    return 0;
  }
  expect(found.has_value() && found->Config == *cfg && found->Path == file, "the folder search finds the file");

  const std::string again = (work / "again.json").string();
  writeText(again, base::dumpIndented(base::toJson(*cfg)));
  auto reread = library::readGameConfig(again);
  if (!reread) broken("written configuration does not read", reread.error().message());
  expect(*reread == *cfg, "configuration changes on a second round");

  for (std::string_view os : {"linux", "windows", "darwin", "macos"}) {
    auto target = library::LaunchTarget(dir.string(), &*cfg, {}, os);
    if (!target) {
      expect(!target.error().message().empty(), "launch refusal without a message");
      continue;
    }
    expect(below(*target, dir), "program outside the game folder", *target);
    expect(fs::exists(*target), "program that does not exist", *target);
  }
  for (const auto& [kid, pem] : cfg->UpdateKeys) {
    auto key = service::ParsePublicKey(pem);
    if (key) expect(EVP_PKEY_is_a(key->get(), "RSA") == 1, "update key that is not RSA", kid);
  }
  return 0;
}
