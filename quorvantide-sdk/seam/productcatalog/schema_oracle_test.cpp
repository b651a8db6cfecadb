// The embedded schema, read by our validator, against Python's jsonschema on
// the same documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/schema.h"

namespace seam::productcatalog {
namespace {

const std::string kTestdata = PRODUCTCATALOG_TESTDATA;

// Collects the script's standard output in pieces of up to 4096 bytes until the pipe ends. If the
// pipe can't be opened the result is empty, which the test reports as missing Python support.
std::string RunOracle(const std::string& cases) {
  std::string command = "/usr/bin/python3 " + kTestdata + "/oracle.py " + cases;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(SchemaOracle, EmbeddedSchemaAgreesWithPythonJsonschema) {
  std::ifstream in(kTestdata + "/../product-catalog.v1.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // Compares byte for byte, so a change of white space in the file counts too.
  EXPECT_EQ(file, detail::EmbeddedSchema) << "the compiled schema is the file's bytes";

  const std::string path = kTestdata + "/schema-cases.json";
  std::ifstream cases_in(path);
  nlohmann::json cases = nlohmann::json::parse(cases_in);
  std::string oracle = RunOracle(path);
  ASSERT_FALSE(oracle.empty()) << "python3 with jsonschema is needed";
  nlohmann::json verdicts = nlohmann::json::parse(oracle);
  // The verdicts mirror the cases, a list of groups each holding one boolean per test, so the
  // group counts must match before both are read with the same index.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tests = cases[i]["tests"];
    for (std::size_t j = 0; j < tests.size(); ++j) {
      // Just acceptance is compared; the wording of our errors plays no part.
      bool ours = detail::validateCatalogSchema(tests[j]["data"]).has_value();
      EXPECT_EQ(ours, verdicts[i][j].get<bool>()) << tests[j]["description"].get<std::string>();
    }
  }
}

}  // namespace
}  // namespace seam::productcatalog
