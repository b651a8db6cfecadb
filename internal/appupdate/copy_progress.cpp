/*
 * Moves bytes block by block from a reader to a writer, ending at the first zero-byte read or the
 * first error. The count so far goes back in both cases.
 */
#include "appupdate/copy_progress.h"

#include <vector>

namespace appupdate {

errors::Result<void> ProgressCopy::Deliver(std::string_view block) {
  if (block.empty()) return errors::Ok();
  auto wrote = destination_.Write(block);
  if (!wrote) return wrote.error();
  // Counted before the short-write check, so a partly written block shows in Written() though
  // progress is not called for it.
  written_ += static_cast<std::int64_t>(*wrote);
  if (*wrote < block.size()) return ErrShortWrite;
  if (progress_) progress_(Progress{written_, total_});
  return errors::Ok();
}

CopyResult copyWithProgress(ByteWriter& destination, ByteReader& source, std::int64_t total,
                            const ProgressFunc& progress) {
  std::vector<char> buffer(kCopyBufferBytes);
  ProgressCopy copy(destination, total, progress);
  for (;;) {
    auto got = source.Read(buffer);
    if (!got) return CopyResult{copy.Written(), got.error()};
    if (*got == 0) return CopyResult{copy.Written(), std::nullopt};
    if (auto ok = copy.Deliver(std::string_view(buffer.data(), *got)); !ok) {
      return CopyResult{copy.Written(), ok.error()};
    }
  }
}

}  // namespace appupdate
