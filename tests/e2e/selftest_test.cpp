// `velkran --selbsttest` against the running stand-in service with the demo data:
// every demo game with a package passes with the built-in demo keys.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/version.h"
#include "install/managed.h"
#include "service/client.h"
#include "support/programs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SelfTestAgainstTheStandIn, EveryDemoGameWithAPackagePasses) {
  const fs::path data = testsupport::program("demo-data");
  ASSERT_TRUE(fs::exists(data / "catalog.json")) << "build velkran-demo-data first";
  testsupport::ServiceProcess svc(data);
  testsupport::TempDir tmp;
  const std::string platform = service::DefaultPlatform();
  auto r = testsupport::run(testsupport::program("velkran"), {"--selbsttest", platform},
                            {"VELKRAN_API=" + svc.base(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                             "XDG_DATA_HOME=" + (tmp / "share").string()});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;

  // Which games have a stable package, read from the data the service serves.
  auto catalog = base::parseJson(testsupport::readText(data / "catalog.json"));
  ASSERT_TRUE(catalog);
  int withPackage = 0;
  for (const auto& g : (*catalog)["games"]) {
    std::string newest;
    for (const auto& rel : g["releases"]) {
      const std::string version = rel["version"];
      const bool hidden = rel.contains("hidden") && rel["hidden"].get<bool>();
      const std::string file = g["product"].get<std::string>() + "-" + version + "-" + platform;
      bool packaged = fs::exists(data / "packages" / (file + ".zip")) || fs::exists(data / "packages" / (file + ".tar.gz"));
      if (rel["channel"] == "stable" && !hidden && packaged && base::CompareVersions(version, newest) > 0) newest = version;
    }
    const std::string title = g["title"];
    if (newest.empty()) {
      EXPECT_THAT(r.Out, HasSubstr("  • " + title + ": noch kein Paket für " + platform + "\n"));
      continue;
    }
    withPackage++;
    EXPECT_THAT(r.Out, HasSubstr("  ✓ " + title + " " + newest + " für " + platform + ": "));
  }
  EXPECT_GE(withPackage, 4);
  EXPECT_THAT(r.Out, HasSubstr("erreichbar – 6 Spiel(e)"));
  EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("✗")));
}

}  // namespace
