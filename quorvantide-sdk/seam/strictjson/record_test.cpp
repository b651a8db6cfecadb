/*
 * Runs ReadRecord through a small decoder for one text field and checks which fault is told, in
 * whose words and in what order. The decoder fails with a sentinel of its own, so a decoding
 * failure can be told apart from the reader's faults and from trailing content. A second test
 * checks that the depth limit of the reading reaches the parser.
 */
#include "seam/strictjson/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "seam/strictjson/decode.h"

namespace strictjson = seam::strictjson;

namespace {

inline const errors::Error ErrDecoded = errors::New("record: state is not text");

// Reads {"state": "..."} as a record whose field must be text.
errors::Result<void> ReadState(std::string_view text, const strictjson::RecordReading& reading, std::string& state) {
  return strictjson::ReadRecord(text, reading, [&](const nlohmann::json& v) -> errors::Result<void> {
    const nlohmann::json* field = strictjson::Member(v, "state");
    // Checked before String() because that would accept null as an empty text; here {"state":
    // null} fails with ErrDecoded.
    if (field != nullptr && !field->is_string()) return ErrDecoded;
    state = TRY(strictjson::String(v, "state"));
    return errors::Ok();
  });
}

TEST(ReadRecord, FaultsInThePackagesWordsAndTheirOrder) {
  const strictjson::RecordReading keys_named{.package = "keeper", .name_non_string_key = true};
  const strictjson::RecordReading keys_unnamed{.package = "other"};
  // A row without message and sentinel must read and leave state at "on". A message must match
  // exactly, and a sentinel must be wrapped. The row with both shows that the decoder's error
  // comes back unchanged although a second value follows.
  struct Case {
    const char* name;
    const strictjson::RecordReading* reading;
    std::string text;
    std::optional<std::string> message;  // nullopt: read
    const errors::Error* sentinel = nullptr;
  } cases[] = {
      {"a record", &keys_named, R"({"state": "on", "future": [1]})", std::nullopt},
      {"white space after", &keys_unnamed, "{\"state\": \"on\"} \r\n", std::nullopt},
      {"a repeat deep inside", &keys_named, R"({"x": [{"a": 1, "a": 2}]})", "keeper: duplicate JSON key \"a\""},
      {"a repeat before a second value", &keys_unnamed, R"({"a": 1, "a": 2} {})", "other: duplicate JSON key \"a\""},
      {"a second value", &keys_named, "{} {}", "keeper: trailing JSON value"},
      {"garbage after", &keys_unnamed, "{} x", "other: trailing JSON value"},
      {"a decoding failure before a second value", &keys_named, R"({"state": 1} {})", "record: state is not text",
       &ErrDecoded},
      {"a number key, named", &keys_named, R"({"state": "on", 1: 2})", "keeper: non-string JSON key"},
      {"a number key, the reader's", &keys_unnamed, R"({1: 2})", std::nullopt, &strictjson::ErrSyntax},
      {"a malformed key", &keys_named, R"({a: 2})", std::nullopt, &strictjson::ErrSyntax},
      {"invalid UTF-8", &keys_named, "{\"state\": \"o\xff\"}", std::nullopt, &strictjson::ErrInvalidUTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state;
    auto read = ReadState(c.text, *c.reading, state);
    // Rows that succeed end here, so the checks below can rely on read holding an error.
    if (!c.message && c.sentinel == nullptr) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(state, "on");
      continue;
    }
    ASSERT_FALSE(read);
    if (c.message) {
      EXPECT_EQ(read.error().Message(), *c.message);
    }
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(read.error(), *c.sentinel)) << read.error().Message();
    }
    // The package's own words stand alone, as its callers have always had them.
    if (c.sentinel == nullptr) {
      // A reworded fault must not match a reader sentinel, or a caller testing for one would start
      // to take a different path.
      for (const errors::Error* reader : {&strictjson::ErrDuplicateKey, &strictjson::ErrTrailing, &strictjson::ErrSyntax}) {
        EXPECT_FALSE(errors::Is(read.error(), *reader)) << read.error().Message();
      }
    }
  }
}

TEST(ReadRecord, NestingBoundedByTheReading) {
  // nested(3) is "[[[]]]". The value is no object, so the decoder finds no "state" and succeeds; a
  // failure can then come only from the reader.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string state;
  // 64 levels pass and 65 fail under the default limit, which pins both sides of the boundary.
  EXPECT_TRUE(ReadState(nested(64), {.package = "keeper"}, state));
  auto deep = ReadState(nested(65), {.package = "keeper"}, state);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(errors::Is(deep.error(), strictjson::ErrDepth));
  auto shallow = ReadState(nested(3), {.package = "keeper", .max_depth = 2}, state);
  ASSERT_FALSE(shallow);
  EXPECT_TRUE(errors::Is(shallow.error(), strictjson::ErrDepth));
}

}  // namespace
