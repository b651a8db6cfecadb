// Loads and saves of one cache file from many threads: every save reads,
// applies the rules and replaces the file as one step, so no thread ever
// sees a partial file or loses another channel's mark.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hubupdate/cache.h"
#include "hubupdate/testing/fakes.h"

namespace hubupdate {
namespace {

TEST(CacheConcurrencyTest, SavesAndLoadsFromManyThreads) {
  testing::ScratchFolder dir;
  const std::string path = (dir / "catalog-check.json").string();
  constexpr int kChannels = 4;
  constexpr int kGenerations = 25;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  // Two writers per channel race each other through the same generations.
  for (int t = 0; t < 2 * kChannels; ++t) {
    threads.emplace_back([&, t] {
      std::string channel = "channel-" + std::to_string(t % kChannels);
      for (int g = 1; g <= kGenerations; ++g) {
        CachedValidator mark{g, "1.0." + std::to_string(g), "", "0.1.0", "2026-01-02T03:04:05Z"};
        auto saved = saveCachedValidator(path, channel, mark);
        // The other writer may be ahead: that is a rule refusal, nothing else.
        if (!saved && !errors::Is(saved.error(), ErrGenerationRegression)) ++unexpected;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        for (int c = 0; c < kChannels; ++c) {
          if (!loadCachedValidatorStrict(path, "channel-" + std::to_string(c))) ++unexpected;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  for (int c = 0; c < kChannels; ++c) {
    auto mark = loadCachedValidatorStrict(path, "channel-" + std::to_string(c));
    ASSERT_TRUE(mark && mark->has_value());
    EXPECT_EQ((*mark)->generation, kGenerations);
  }
}

}  // namespace
}  // namespace hubupdate
