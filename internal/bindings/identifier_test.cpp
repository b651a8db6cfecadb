/*
 * Checks the hash and the name format in three ways: against a table of expected values read from
 * a file, by changing one part of a name at a time, and by hashing the program's own method names
 * to look for collisions. The last check uses the build's module path, so a new module path gives
 * a new set of identifiers to compare.
 */
#include "bindings/identifier.h"

#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"

namespace bindings {
namespace {

// The same table is read by the page's test, so both sides hash alike.
nlohmann::json Vectors() {
  // A file that cannot be opened reads as empty input, on which parse throws, so a missing table
  // fails the test.
  std::ifstream in(QV_IDENTIFIER_VECTORS);
  return nlohmann::json::parse(in);
}

TEST(Identifier, SharedVectors) {
  auto vectors = Vectors();
  // An empty table would skip the loop and let the test pass without checking anything.
  ASSERT_FALSE(vectors["texts"].empty());
  for (const auto& row : vectors["texts"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    EXPECT_EQ(FNV1a32(row["text"].get<std::string>()), row["id"].get<std::uint32_t>());
  }
  std::string module_path = vectors["modulePath"];
  ASSERT_FALSE(vectors["methods"].empty());
  for (const auto& row : vectors["methods"]) {
    std::string text = row["text"];
    SCOPED_TRACE(text);
    EXPECT_EQ(MethodText(module_path, row["package"].get<std::string>(),
                         row["type"].get<std::string>(), row["method"].get<std::string>()),
              text);
    EXPECT_EQ(MethodID(module_path, row["package"].get<std::string>(),
                       row["type"].get<std::string>(), row["method"].get<std::string>()),
              row["id"].get<std::uint32_t>());
  }
}

TEST(Identifier, EveryPartOfTheNameCounts) {
  // Each comparison below changes exactly one of the four parts and keeps the other three.
  const std::uint32_t base = MethodID("m", "producthub", "Service", "State");
  EXPECT_NE(MethodID("n", "producthub", "Service", "State"), base);
  EXPECT_NE(MethodID("m", "producthubs", "Service", "State"), base);
  EXPECT_NE(MethodID("m", "producthub", "AppHub", "State"), base);
  EXPECT_NE(MethodID("m", "producthub", "Service", "Refresh"), base);
}

}  // namespace
}  // namespace bindings

namespace bindings {
namespace {

// Every method the program binds (the services in their binding order, and
// the shell's own) has an identifier of its own under the build's module
// path, so none is refused as bound twice.
TEST(Identifier, TheProgramsMethodsDoNotCollide) {
  struct Service {
    const char* package;
    const char* type;
    std::vector<const char*> methods;
  };
  // Nothing derives this table from the binding code, so a newly bound method is covered only once
  // it is added here.
  const Service services[] = {
      {"producthub", "Service",
       {"State", "Refresh", "StartInstall", "RetryInstall", "CancelInstall", "Open",
        "CheckForUpdates", "InstallUpdate", "StartUninstall", "OpenDestination",
        "OpenCatalogDestination"}},
      {"producthub", "AppHub",
       {"Refresh", "InstallApp", "OpenApp", "CheckForUpdates", "UpdateApp", "UninstallApp"}},
      {"productcatalog", "Service", {"Load", "LaunchCheck", "State", "RefreshNow", "Refresh"}},
      {"journey", "Bridge",
       {"State", "Refresh", "StartInstallation", "RetryInstallation", "Reset", "Open"}},
      {"nodehealth", "Service", {"State", "Refresh", "RefreshContext"}},
      {"nodeactivity", "Service", {"State", "Refresh"}},
      {"guidance", "Service", {"State", "Refresh", "Dismiss", "Recall", "RecordEditorOpened"}},
      {"hubupdate", "Service", {"State", "CheckNow", "CheckLatestRelease", "Apply"}},
      {"appupdate", "Service",
       {"State", "StartStartupCheck", "CheckNow", "Retry", "InstallNow", "CancelDownload"}},
      {"shell", "Info", {"About"}},
  };
  std::map<std::uint32_t, std::string> seen;
  for (const Service& s : services) {
    for (const char* m : s.methods) {
      std::string text = MethodText(buildinfo::ModulePath, s.package, s.type, m);
      // emplace keeps the earlier entry when the identifier is taken, so it->second names the
      // method that came first. A method listed twice in the table fails here too, with the same
      // text on both sides.
      auto [it, fresh] = seen.emplace(FNV1a32(text), text);
      EXPECT_TRUE(fresh) << text << " collides with " << it->second;
    }
  }
}

}  // namespace
}  // namespace bindings
