// Streaming a package into its file and its digest at once, with progress.
//
// One block at a time: what a read gave is written whole to the
// destination, counted, and reported; the package is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "seam/errors/errors.h"

namespace appupdate {

// Bytes written so far against the release's signed size.
struct Progress {
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFunc = std::function<void(const Progress&)>;

// Takes bytes; gives how many it wrote (fewer only with an error or a
// short write).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual errors::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Gives up to buffer.size() bytes; 0 at the end of the input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual errors::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

inline constexpr std::size_t kCopyBufferBytes = 65536;

inline const errors::Error ErrShortWrite = errors::New("short write");

// The running part of a copy, shared by the pull form below and by a body
// that arrives in blocks pushed by the transfer.
class ProgressCopy {
 public:
  ProgressCopy(ByteWriter& destination, std::int64_t total, ProgressFunc progress)
      : destination_(destination), total_(total), progress_(std::move(progress)) {}

  // Writes one block that came in; an error ends the copy.
  errors::Result<void> Deliver(std::string_view block);
  std::int64_t Written() const { return written_; }

 private:
  ByteWriter& destination_;
  std::int64_t total_;
  ProgressFunc progress_;
  std::int64_t written_ = 0;
};

struct CopyResult {
  std::int64_t written = 0;
  // Set when a read or a write failed; written still counts what went out.
  std::optional<errors::Error> error;
};

// Copies source to destination through one 64 KiB buffer until the end of
// the input, calling progress (when set) after each block written.
CopyResult copyWithProgress(ByteWriter& destination, ByteReader& source, std::int64_t total,
                            const ProgressFunc& progress);

}  // namespace appupdate
