// Block-compressed gzip output (BGZF): a series of gzip members of at most 65280 bytes of text
// each, every member carrying its own compressed size in the "BC" extra field, and the 28-byte
// empty member at the end. Any gzip reader reads the members as one text; indexers (tabix) and
// readers that seek need the sizes.
//
// Where blocks end depends on the text alone: a block ends after the last line end within its
// 65280 bytes (a line longer than that is cut at 65280). So the bytes written are the same
// whichever pieces the text arrives in and however many threads compress it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.hpp"

struct libdeflate_compressor;

namespace veskar {

inline constexpr std::size_t kBgzfBlockText = 65280;

class BgzfWriter {
 public:
  // sink writes compressed bytes in order; its exceptions pass through append and finish.
  // Throws std::bad_alloc when a compressor cannot be allocated.
  BgzfWriter(int level, std::function<void(std::string_view)> sink);
  // Waits for every block still being compressed.
  ~BgzfWriter();
  BgzfWriter(const BgzfWriter&) = delete;
  BgzfWriter& operator=(const BgzfWriter&) = delete;

  // Compresses the blocks that follow on pool's workers (a Private pool); null: on the calling
  // thread. Before the pool goes, call it with null: it waits for the blocks handed to the
  // pool (their bytes are written by the next append or finish). Never throws.
  void compress_on(const Pool* pool) noexcept;
  void append(std::string_view text);
  // The last block, then the empty one that marks the end; nothing may be appended after.
  void finish();

 private:
  struct Block {
    std::string text, bytes;
    bool done = false;
    std::exception_ptr error;
  };
  void cut_blocks(bool all);
  void submit(std::string text);
  void compress(Block& b);
  // Writes finished blocks from the front; with wait, waits for the front one first.
  void write_ready(bool wait);
  void wait_all() noexcept;

  int level_;
  std::function<void(std::string_view)> sink_;
  const Pool* pool_ = nullptr;
  std::string pending_;  // text not yet cut into blocks
  std::size_t max_in_flight_ = 1;
  std::deque<std::unique_ptr<Block>> blocks_;  // in output order
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;                          // tasks handed to the pool and not finished
  std::vector<libdeflate_compressor*> compressors_;  // idle ones, taken by the tasks
};

}  // namespace veskar
