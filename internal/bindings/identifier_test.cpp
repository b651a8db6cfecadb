#include "bindings/identifier.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bindings {
namespace {

// The same table is read by the page's test, so both sides hash alike.
nlohmann::json Vectors() {
  std::ifstream in(QV_IDENTIFIER_VECTORS);
  return nlohmann::json::parse(in);
}

TEST(Identifier, SharedVectors) {
  auto vectors = Vectors();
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
  const std::uint32_t base = MethodID("m", "producthub", "Service", "State");
  EXPECT_NE(MethodID("n", "producthub", "Service", "State"), base);
  EXPECT_NE(MethodID("m", "producthubs", "Service", "State"), base);
  EXPECT_NE(MethodID("m", "producthub", "AppHub", "State"), base);
  EXPECT_NE(MethodID("m", "producthub", "Service", "Refresh"), base);
}

}  // namespace
}  // namespace bindings
