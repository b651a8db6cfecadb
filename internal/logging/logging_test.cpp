/*
 * Checks that Printf formats its arguments, an error included, and that the sink receives the bare
 * line without date or line feed.
 */
#include "logging/logging.h"
#include "logging/testing/sink_seam.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Logging, SinkReceivesFormattedLines) {
  std::vector<std::string> lines;
  auto previous = logging::testing::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  logging::Printf("quorvantide: embedded catalog trust anchor %s invalid: %v", "k1",
                  errors::New("bad key"));
  // The sink refers to lines, so it is taken out before that vector goes away.
  logging::testing::SetSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quorvantide: embedded catalog trust anchor k1 invalid: bad key");
}

}  // namespace
