/*
 * Checks copyWithProgress against an in-memory reader with scripted blocks and an in-memory writer
 * with limited room. A table of cases compares the byte count, the kept bytes, the progress
 * reports and the final error, and a second test looks at the buffer size and runs without a
 * progress function.
 */
#include "appupdate/copy_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace appupdate {
namespace {

// Gives its blocks in order, then its failure or the end.
class Blocks final : public ByteReader {
 public:
  Blocks(std::vector<std::string> blocks, std::optional<errors::Error> failure = std::nullopt)
      : blocks_(std::move(blocks)), failure_(std::move(failure)) {}
  errors::Result<std::size_t> Read(std::span<char> buffer) override {
    // Records the space offered, not the bytes given, so a test can see how large a buffer the
    // copy really uses.
    largest_ = std::max(largest_, buffer.size());
    if (next_ == blocks_.size()) {
      if (failure_) return *failure_;
      return std::size_t{0};
    }
    const std::string& block = blocks_[next_++];
    // Nothing is split here: a block must fit in the offered buffer, so a test block may hold at
    // most 65536 bytes.
    std::copy(block.begin(), block.end(), buffer.begin());
    return block.size();
  }
  std::size_t largest() const { return largest_; }

 private:
  std::vector<std::string> blocks_;
  std::optional<errors::Error> failure_;
  std::size_t next_ = 0;
  std::size_t largest_ = 0;
};

// Keeps what it takes, up to a room; past it writes only part, or fails.
class Into final : public ByteWriter {
 public:
  Into(std::size_t room, std::optional<errors::Error> failure) : room_(room), failure_(std::move(failure)) {}
  errors::Result<std::size_t> Write(std::string_view bytes) override {
    // The subtraction cannot wrap, since kept never grows past room_. With room 4 and "abc" kept,
    // "de" needs 2 where 1 is left: a set failure keeps nothing of it, otherwise "d" is taken and
    // 1 returned.
    if (bytes.size() <= room_ - kept.size()) {
      kept.append(bytes);
      return bytes.size();
    }
    if (failure_) return *failure_;
    const std::size_t part = room_ - kept.size();
    kept.append(bytes.substr(0, part));
    return part;
  }
  std::string kept;

 private:
  std::size_t room_;
  std::optional<errors::Error> failure_;
};

TEST(CopyWithProgress, WritesEachBlockWholeAndReportsTheRunningTotal) {
  const errors::Error readFailed = errors::New("connection reset");
  const errors::Error diskFull = errors::New("no space left on device");
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::optional<errors::Error> readFailure;
    std::size_t room;
    std::optional<errors::Error> writeFailure;
    std::int64_t written;
    std::string kept;
    std::vector<std::int64_t> reports;
    std::optional<errors::Error> error;  // ErrShortWrite, readFailed, diskFull or none
  };
  const Case cases[] = {
      {"to the end", {"abc", "de", "f"}, std::nullopt, 100, std::nullopt, 6, "abcdef", {3, 5, 6}, std::nullopt},
      {"empty input", {}, std::nullopt, 100, std::nullopt, 0, "", {}, std::nullopt},
      {"read failure after a block", {"abc"}, readFailed, 100, std::nullopt, 3, "abc", {3}, readFailed},
      {"write failure", {"abc", "de"}, std::nullopt, 4, diskFull, 3, "abc", {3}, diskFull},
      {"short write", {"abc", "de"}, std::nullopt, 4, std::nullopt, 4, "abcd", {3}, ErrShortWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocks source(c.blocks, c.readFailure);
    Into destination(c.room, c.writeFailure);
    std::vector<std::int64_t> reports;
    // The total stays 6 even where fewer bytes arrive, because the copy only passes it on and does
    // not end by it.
    auto got = copyWithProgress(destination, source, 6, [&](const Progress& p) {
      EXPECT_EQ(p.Total, 6);
      reports.push_back(p.Downloaded);
    });
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(destination.kept, c.kept);
    EXPECT_EQ(reports, c.reports);
    // Must stop the test on a mismatch, as the dereference of got.error below needs it to be set.
    ASSERT_EQ(got.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(*got.error, *c.error);
    }
  }
}

TEST(CopyWithProgress, ReadsThroughOne64KiBBufferAndNeedsNoProgress) {
  // The first block fills the buffer exactly, so "y" takes a second read and the count becomes
  // 65536 + 1.
  Blocks source({std::string(65536, 'x'), "y"});
  Into destination(1 << 20, std::nullopt);
  auto got = copyWithProgress(destination, source, 65537, {});
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.written, 65537);
  EXPECT_EQ(source.largest(), 65536u);
}

}  // namespace
}  // namespace appupdate
