/*
 * Compresses text into BGZF: appended text is buffered, cut into blocks that end after a line end
 * where possible, and each block is compressed with libdeflate, inline or on a pool. The finished
 * blocks go to the sink strictly in submission order, and finish flushes the rest, then writes the
 * empty end member. Compressors are shared through a free list under mu_, and running_ counts
 * queued pool tasks so that destruction and compress_on(nullptr) wait until no task still uses a
 * block or a compressor.
 */
#include "common/bgzf_writer.hpp"

#include <cstdint>
#include <cstring>
#include <libdeflate.h>
#include <new>

namespace veskar {

namespace {

// A block's header is 18 bytes and its trailer is 8 (CRC-32 and text length); a whole block may
// not exceed 65536 bytes.
constexpr std::size_t kHeader = 18, kTrailer = 8, kMaxBlock = 65536;

// The empty member that ends every BGZF file.
constexpr unsigned char kEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0,    0,    0, 0, 0, 0xff, 0x06, 0x00, 0x42, 0x43,
                                         0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0, 0, 0, 0,    0,    0,    0,    0};

void put_le16(char* p, std::size_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
}

void put_le32(char* p, std::uint32_t v) {
  put_le16(p, v & 0xffff);
  put_le16(p + 2, v >> 16);
}

// Where the block starting at text ends: after its last line end, else at the block size.
std::size_t block_length(std::string_view text) {
  // A shorter remainder becomes one block.
  if (text.size() < kBgzfBlockText) return text.size();
  // Only the first kBgzfBlockText bytes are searched; a line longer than that is cut at the block
  // size.
  const void* nl = ::memrchr(text.data(), '\n', kBgzfBlockText);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : kBgzfBlockText;
}

}  // namespace

BgzfWriter::BgzfWriter(int level, std::function<void(std::string_view)> sink) : level_(level), sink_(std::move(sink)) {
  // One compressor at hand from the start, so that a failed allocation shows when opening.
  libdeflate_compressor* c = libdeflate_alloc_compressor(level_);
  if (!c) throw std::bad_alloc();
  compressors_.push_back(c);
}

BgzfWriter::~BgzfWriter() {
  wait_all();
  for (libdeflate_compressor* c : compressors_) libdeflate_free_compressor(c);
}

void BgzfWriter::compress_on(const Pool* pool) noexcept {
  if (!pool) {
    wait_all();
    pool_ = nullptr;
    max_in_flight_ = 1;
    return;
  }
  pool_ = pool;
  // A pool whose worker count cannot be read is taken as having one worker.
  std::size_t workers = 1;
  try {
    workers = pool->workers();
  } catch (...) {
  }
  // Enough blocks ahead that no worker waits for the writing thread.
  max_in_flight_ = 4 * workers + 4;
}

void BgzfWriter::append(std::string_view text) {
  pending_.append(text);
  cut_blocks(false);
}

void BgzfWriter::finish() {
  cut_blocks(true);
  while (!blocks_.empty()) write_ready(true);
  sink_(std::string_view(reinterpret_cast<const char*>(kEofBlock), sizeof kEofBlock));
}

void BgzfWriter::cut_blocks(bool all) {
  std::size_t at = 0;
  // Without `all`, only full-size blocks are cut and a shorter remainder waits for more text.
  while (pending_.size() - at >= kBgzfBlockText || (all && at < pending_.size())) {
    const std::size_t n = block_length(std::string_view(pending_).substr(at));
    submit(pending_.substr(at, n));
    at += n;
  }
  // The consumed prefix is erased once, after the loop, instead of once per block.
  pending_.erase(0, at);
}

void BgzfWriter::submit(std::string text) {
  blocks_.push_back(std::make_unique<Block>());
  Block* b = blocks_.back().get();
  b->text = std::move(text);
  // Compresses b, keeping its failure for the writing thread; pooled: one task less running.
  const auto run = [this, b](bool pooled) noexcept {
    try {
      compress(*b);
    } catch (...) {
      b->error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    b->done = true;
    if (pooled) --running_;
    cv_.notify_all();
  };
  bool queued = false;
  if (pool_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++running_;
    }
    try {
      pool_->enqueue([run] { run(true); });
      queued = true;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      // When enqueue throws, the block is compressed on this thread.
      --running_;  // compressed here instead
    }
  }
  if (!queued) run(false);
  // Writes every finished block at the front, and waits for the oldest one only once more than
  // max_in_flight_ blocks are queued.
  write_ready(blocks_.size() > max_in_flight_);
}

void BgzfWriter::compress(Block& b) {
  libdeflate_compressor* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!compressors_.empty()) {
      c = compressors_.back();
      compressors_.pop_back();
    }
  }
  // When every compressor is in use, a new one is allocated; it joins the free list afterwards, so
  // the list grows to the number of blocks compressed at once.
  if (!c) c = libdeflate_alloc_compressor(level_);
  if (!c) throw std::bad_alloc();
  const std::string_view text = b.text;
  b.bytes.resize(kMaxBlock);
  char* out = b.bytes.data();
  std::size_t n =
      libdeflate_deflate_compress(c, text.data(), text.size(), out + kHeader, kMaxBlock - kHeader - kTrailer);
  {
    std::lock_guard<std::mutex> lock(mu_);
    compressors_.push_back(c);
  }
  if (n == 0) {
    // Text that does not shrink: one stored deflate block (final, uncompressed), which fits.
    out[kHeader] = 1;
    // A stored deflate block holds the length, then its one's complement.
    put_le16(out + kHeader + 1, text.size());
    put_le16(out + kHeader + 3, ~text.size() & 0xffff);
    std::memcpy(out + kHeader + 5, text.data(), text.size());
    n = 5 + text.size();
  }
  const std::size_t total = kHeader + n + kTrailer;
  std::memcpy(out, kEofBlock, kHeader);  // the same header; its size is set below
  // The BGZF block size field (bytes 16-17) holds the total size less one.
  put_le16(out + 16, total - 1);
  put_le32(out + kHeader + n, libdeflate_crc32(0, text.data(), text.size()));
  put_le32(out + kHeader + n + 4, static_cast<std::uint32_t>(text.size()));
  b.bytes.resize(total);
  // The text's memory is released once it is compressed.
  std::string().swap(b.text);
}

void BgzfWriter::write_ready(bool wait) {
  while (!blocks_.empty()) {
    Block& b = *blocks_.front();
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!b.done) {
        // Without waiting, an unfinished front block stops the writing, even when later blocks are
        // done, so that output order is kept.
        if (!wait) return;
        cv_.wait(lock, [&] { return b.done; });
      }
    }
    // After the front block has been waited for, only blocks already done are written.
    wait = false;
    // A failure surfaces in block order, and the failed block stays in blocks_.
    if (b.error) std::rethrow_exception(b.error);
    sink_(b.bytes);
    blocks_.pop_front();
  }
}

void BgzfWriter::wait_all() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns once every queued pool task has finished with its block and compressor.
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace veskar
