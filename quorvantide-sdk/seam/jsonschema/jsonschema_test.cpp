/*
 * Exercises schema compilation and validation from two sides: a table of cases read from disk, and
 * inline schemas for behaviour the table's true-or-false verdicts can't express. JSON text goes
 * through the strict parser, then Compile, then Validate, and the tests look at the verdict, the
 * error kind or the violation's locations. The case table is used twice, once against this
 * validator and once against Python's, so its expected verdicts are themselves checked. The tests
 * share no mutable state and can run in any order.
 */
#include "seam/jsonschema/jsonschema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "seam/strictjson/strictjson.h"

namespace jsonschema = seam::jsonschema;
namespace strictjson = seam::strictjson;
using nlohmann::json;

namespace {

// The build supplies this directory as a string literal. It goes unquoted into a shell command
// further down, so it must hold no spaces or shell characters.
const std::string kTestdata = QV_JSONSCHEMA_TESTDATA;

// A file that can't be opened gives an empty string and no error here; it is left to the caller to
// notice.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT because ASSERT needs a function returning void. After malformed text the test is
// marked failed and carries on with a null value.
json Parse(std::string_view text) {
  auto doc = strictjson::Read(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message());
  return doc ? doc->value : json();
}

json Cases() { return Parse(ReadFile(kTestdata + "/cases.json")); }

// A case holds its schema inline under "schema" or names a file under "schema_file", and the file
// wins if both are present. No resource name is passed, so a $ref in these schemas must resolve
// through "#" or the schema's own $id.
jsonschema::Schema CompileCase(const json& c) {
  json schema = c.contains("schema_file") ? Parse(ReadFile(kTestdata + "/" + c["schema_file"].get<std::string>()))
                                          : c["schema"];
  auto compiled = jsonschema::Schema::Compile(schema);
  EXPECT_TRUE(compiled) << c["name"] << ": " << (compiled ? "" : compiled.error().Message());
  return std::move(*compiled);
}

// Every case of the table gives the verdict written beside it.
TEST(Schema, GivesTheVerdictsOfTheCaseTable) {
  for (const json& c : Cases()) {
    auto schema = CompileCase(c);
    for (const json& t : c["tests"]) {
      auto result = schema.Validate(t["data"]);
      EXPECT_EQ(result.has_value(), t["valid"].get<bool>())
          << c["name"] << " / " << t["name"] << (result ? "" : ": " + result.error().Message());
      if (!result) {
        // A refusal must mean that the instance does not conform, not that validation failed for
        // some other reason.
        EXPECT_TRUE(errors::Is(result.error(), jsonschema::ErrInvalid));
      }
    }
  }
}

// The verdicts of the table are those of Python's jsonschema, except where
// a row names a known difference of the regular-expression dialect.
TEST(Schema, CaseTableAgreesWithPythonJsonschema) {
  // The import is tried only when the interpreter is executable. A machine lacking either skips
  // the comparison instead of failing it.
  if (::access("/usr/bin/python3", X_OK) != 0 || std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not installed";
  }
  std::string command = "/usr/bin/python3 " + kTestdata + "/oracle.py " + kTestdata + "/cases.json";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe is read to its end before closing, so the script can finish writing. A nonzero status
  // stops the test before partial output is parsed as verdicts.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  json verdicts = Parse(output);
  json cases = Cases();
  // Verdicts are matched to cases by position alone, so both array sizes must agree before
  // indexing; otherwise results would be compared with the wrong rows.
  ASSERT_EQ(verdicts.size(), cases.size());
  int compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& tests = cases[i]["tests"];
    ASSERT_EQ(verdicts[i].size(), tests.size()) << cases[i]["name"];
    for (std::size_t k = 0; k < tests.size(); ++k) {
      // Rows marked "differs" are left out only here; the table test above still holds this
      // validator to their verdicts.
      if (tests[k].value("oracle", "") == "differs") continue;
      EXPECT_EQ(verdicts[i][k].get<bool>(), tests[k]["valid"].get<bool>())
          << cases[i]["name"] << " / " << tests[k]["name"];
      ++compared;
    }
  }
  // Keeps the test from passing on nothing: an emptied table, or one mostly marked "differs",
  // would otherwise raise no mismatch.
  EXPECT_GT(compared, 100);
}

// The misspelt keyword sits under a property, so Compile must descend into subschemas to refuse
// it. In "ref to a keyword value" the pointer does resolve, but to a map of property names and not
// to a schema.
TEST(Schema, RefusesWhatItDoesNotImplement) {
  struct Case {
    const char* name;
    const char* schema;
  } cases[] = {
      {"oneOf", R"({"oneOf":[{"type":"string"}]})"},
      {"patternProperties", R"({"patternProperties":{"^x":{}}})"},
      {"old definitions", R"({"definitions":{"a":{}}})"},
      {"anchor", R"({"$anchor":"a"})"},
      {"unknown keyword", R"({"properties":{"a":{"typo":"string"}}})"},
      {"bad pattern", R"({"pattern":"("})"},
      {"unknown type", R"({"type":"int"})"},
      {"empty type list", R"({"type":[]})"},
      {"ref to nothing", R"({"$ref":"#/$defs/none"})"},
      {"ref to a keyword value", R"({"properties":{"a":{}},"$ref":"#/properties"})"},
      {"ref to another resource", R"({"$ref":"other.json#/x"})"},
      {"ref anchor", R"({"$ref":"#frag"})"},
      {"draft 7", R"({"$schema":"http://json-schema.org/draft-07/schema#"})"},
      {"negative length", R"({"minLength":-1})"},
      {"fractional length", R"({"maxItems":1.5})"},
      {"repeated required", R"({"required":["a","a"]})"},
      {"nested id", R"({"properties":{"a":{"$id":"https://x/y"}}})"},
      {"number as schema", R"({"items":5})"},
      {"non-boolean uniqueItems", R"({"uniqueItems":1})"},
      {"string minimum", R"({"minimum":"1"})"},
  };
  for (const auto& c : cases) {
    auto schema = jsonschema::Schema::Compile(Parse(c.schema));
    ASSERT_FALSE(schema) << c.name;
    EXPECT_TRUE(errors::Is(schema.error(), jsonschema::ErrCompile)) << c.name;
  }
  // The empty fragment "#" at the end of the draft's URI is accepted.
  EXPECT_TRUE(jsonschema::Schema::Compile(Parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema#"})")));
  // A bare boolean is a whole schema in this draft.
  EXPECT_TRUE(jsonschema::Schema::Compile(json(true)));
}

// Behind a $ref, the keyword location is that of the definition reached, such as
// "/$defs/product/required", not the path through the reference.
TEST(Schema, ReportsTheFirstViolationWithItsLocations) {
  auto schema = jsonschema::Schema::Compile(Parse(ReadFile(kTestdata + "/product-catalog.v1.json")));
  ASSERT_TRUE(schema);
  struct Case {
    const char* instance;
    const char* instance_location;
    const char* keyword_location;
  } cases[] = {
      {R"({"catalog_version":"1.0","revision":1})", "", "/required"},
      {R"({"catalog_version":"1.0","revision":1,"products":[],"extra":1})", "", "/additionalProperties"},
      {R"({"catalog_version":"1.0","revision":0,"products":[]})", "/revision", "/properties/revision/minimum"},
      {R"({"catalog_version":"1.0","revision":1,"products":[{"app":"A"}]})", "/products/0",
       "/$defs/product/required"},
  };
  for (const auto& c : cases) {
    auto result = schema->Validate(Parse(c.instance));
    ASSERT_FALSE(result) << c.instance;
    const auto* v = errors::As<jsonschema::Violation>(result.error());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->instance_location, c.instance_location) << c.instance;
    EXPECT_EQ(v->keyword_location, c.keyword_location) << c.instance;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For revision 0 the message must begin with: jsonschema: at "/revision":
    EXPECT_EQ(result.error().Message().rfind("jsonschema: at \"" + std::string(c.instance_location) + "\": ", 0), 0u)
        << result.error().Message();
  }
  // The same "app":"A" as in the last case above, now with the other members present. There the
  // missing members were reported first; here the report reaches the pattern on the value itself.
  auto app = schema->Validate(Parse(
      R"({"catalog_version":"1.0","revision":1,"products":[{"app":"A","lifecycle":"available","name":"n",)"
      R"("summary":"s","platforms":["windows"],"required_capabilities":[],"min_quorvantide_version":"1.0.0","actions":[]}]})"));
  ASSERT_FALSE(app);
  const auto* v = errors::As<jsonschema::Violation>(app.error());
  EXPECT_EQ(v->instance_location, "/products/0/app");
  EXPECT_EQ(v->keyword_location, "/$defs/id/pattern");
}

TEST(Schema, RefsNameTheSchemaByItsResourceName) {
  const char* text = R"({"$defs":{"a":{"type":"integer"}},"properties":{"x":{"$ref":"feed.json#/$defs/a"}}})";
  // Without the resource name, "feed.json" is an unknown resource and the same text is refused.
  EXPECT_FALSE(jsonschema::Schema::Compile(Parse(text)));
  auto schema = jsonschema::Schema::Compile(Parse(text), "feed.json");
  ASSERT_TRUE(schema) << schema.error().Message();
  EXPECT_TRUE(schema->Validate(Parse(R"({"x":1})")));
  // Shows that the reference is followed and not merely accepted: the string "1" fails the integer
  // type found in $defs.
  EXPECT_FALSE(schema->Validate(Parse(R"({"x":"1"})")));
}

TEST(Schema, OrderedValuesAreValidatedAlike) {
  auto doc = strictjson::ReadOrdered(ReadFile(kTestdata + "/catalog.v1.json"));
  ASSERT_TRUE(doc);
  auto schema = jsonschema::Schema::Compile(doc->value, "catalog.v1.json");
  ASSERT_TRUE(schema);
  auto good = strictjson::ReadOrdered(R"({"catalog_version":"1.0","apps":[]})");
  // The members are also in the opposite order, which has no bearing on validity; the version "1"
  // is what fails.
  auto bad = strictjson::ReadOrdered(R"({"apps":[],"catalog_version":"1"})");
  EXPECT_TRUE(schema->Validate(good->value));
  EXPECT_FALSE(schema->Validate(bad->value));
}

TEST(Schema, HostileInputsEndInAVerdict) {
  // A reference loop that consumes nothing of the instance.
  auto loop = jsonschema::Schema::Compile(Parse(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})"));
  // Both references resolve, so the loop compiles. Validation must then stop by itself, since a to
  // b to a never moves deeper into the instance.
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_TRUE(errors::Is(loop->Validate(json(1)).error(), jsonschema::ErrInvalid));

  // A long string meets a pattern and a length limit.
  auto pattern = jsonschema::Schema::Compile(Parse(R"({"pattern":"^[a-z][a-z0-9-]*$","maxLength":100})"));
  // 1,048,576 letters that match the pattern, so the first schema can refuse them only for
  // exceeding 100 characters.
  std::string long_text(1 << 20, 'a');
  EXPECT_FALSE(pattern->Validate(json(long_text)));
  auto pattern_only = jsonschema::Schema::Compile(Parse(R"({"pattern":"^[a-z][a-z0-9-]*$"})"));
  EXPECT_TRUE(pattern_only->Validate(json(long_text)));

  // Deep nesting through a recursive schema.
  auto tree = jsonschema::Schema::Compile(Parse(R"({"type":"array","items":{"$ref":"#"}})"));
  json deep = json::array();
  // Gives 501 nested arrays. "#" is followed again at each level, but each time on a smaller part
  // of the instance, so this must not be taken for a loop.
  for (int i = 0; i < 500; ++i) deep = json::array({deep});
  EXPECT_TRUE(tree->Validate(deep));

  // Uniqueness of many items without comparing every pair.
  auto unique = jsonschema::Schema::Compile(Parse(R"({"uniqueItems":true})"));
  json many = json::array();
  // Comparing all pairs of 100,000 items would take about five billion comparisons.
  for (int i = 0; i < 100000; ++i) many.push_back(i);
  EXPECT_TRUE(unique->Validate(many));
  // Numbers are equal by value and not by storage type, so 5.0 duplicates the integer 5 already in
  // the array.
  many.push_back(5.0);
  EXPECT_FALSE(unique->Validate(many));
}

TEST(Schema, OneCompiledSchemaServesManyThreads) {
  auto schema = jsonschema::Schema::Compile(Parse(ReadFile(kTestdata + "/catalog.v1.json")));
  ASSERT_TRUE(schema);
  json good = Parse(R"({"catalog_version":"1.0","apps":[]})");
  json bad = Parse(R"({"catalog_version":"x","apps":[]})");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread has its own Schema, but the copies share one immutable compiled form. The
    // instances are captured by reference and only read.
    threads.emplace_back([&, copy = *schema] {
      for (int k = 0; k < 200; ++k) {
        if (copy.Validate(good) && !copy.Validate(bad)) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 200 rounds. A round counts only when both verdicts are right, so a single
  // wrong one leaves the total below 800.
  EXPECT_EQ(right.load(), 800);
}

}  // namespace
