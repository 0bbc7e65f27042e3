#include "io/gfcore/read_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "common/threads.hpp"

namespace veskar::gfcore {

namespace {

class ReadAheadBytes final : public ByteSource {
 public:
  ReadAheadBytes(std::unique_ptr<ByteSource> source, std::size_t buffers, std::size_t buffer_size)
      : source_(std::move(source)), ring_(buffers), buffer_size_(buffer_size) {
    for (Slot& s : ring_) s.data.reset(new char[buffer_size_]);
  }

  // Starts the second thread; PoolError when there is none to be had.
  void start() {
    thread_ = std::make_unique<SideThread>([this] { produce(); });
  }

  // The source goes back to the caller when the thread never started.
  std::unique_ptr<ByteSource> give_back() { return std::move(source_); }

  ~ReadAheadBytes() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.reset();  // joins
  }

  std::string_view take_buffered() override {
    Slot* s = current();
    if (s->pos < s->size) {
      const std::string_view out(s->data.get() + s->pos, s->size - s->pos);
      s->pos = s->size;  // lent until the next call, which releases the slot
      return out;
    }
    if (s->error) std::rethrow_exception(s->error);
    return {};
  }

  std::size_t read(char* buf, std::size_t n) override {
    Slot* s = current();
    if (s->pos < s->size) {
      const std::size_t k = std::min(n, s->size - s->pos);
      std::memcpy(buf, s->data.get() + s->pos, k);
      s->pos += k;
      return k;
    }
    if (s->error) std::rethrow_exception(s->error);
    return 0;
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, pos = 0;
    bool last = false;         // the source ended, or failed, with this slot
    std::exception_ptr error;  // its failure, after the slot's bytes
  };

  // The slot the reader is on: a spent one (not the last) goes back to the producer and the
  // next is waited for.
  Slot* current() {
    if (holding_) {
      Slot& s = ring_[taken_ % ring_.size()];
      if (s.pos < s.size || s.last) return &s;
      std::lock_guard<std::mutex> lock(mu_);
      ++taken_;
      holding_ = false;
      cv_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return filled_ > taken_; });
    holding_ = true;
    return &ring_[taken_ % ring_.size()];
  }

  // On the second thread: fills slot after slot, never more than the ring ahead of the reader.
  void produce() noexcept {
    for (std::size_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || k - taken_ < ring_.size(); });
        if (stop_) return;
      }
      Slot& s = ring_[k % ring_.size()];
      s.size = s.pos = 0;
      try {
        while (s.size < buffer_size_) {
          const std::size_t got = source_->read(s.data.get() + s.size, buffer_size_ - s.size);
          if (got == 0) {
            s.last = true;
            break;
          }
          s.size += got;
        }
      } catch (...) {
        s.error = std::current_exception();
        s.last = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      filled_ = k + 1;
      cv_.notify_all();
      if (s.last) return;
    }
  }

  std::unique_ptr<ByteSource> source_;  // touched by the producer alone
  std::vector<Slot> ring_;
  const std::size_t buffer_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t filled_ = 0;  // slots produced so far
  std::size_t taken_ = 0;   // slots handed back by the reader
  bool holding_ = false;    // the reader is on slot taken_
  bool stop_ = false;
  std::unique_ptr<SideThread> thread_;  // last: joined before the rest goes
};

}  // namespace

std::unique_ptr<ByteSource> read_ahead_bytes(std::unique_ptr<ByteSource> source, std::size_t buffers,
                                             std::size_t buffer_size) {
  // A thread scope of 1 promises the calling thread alone.
  if (thread_scope() == 1) return source;
  auto ahead = std::make_unique<ReadAheadBytes>(std::move(source), std::max<std::size_t>(buffers, 2),
                                                std::max<std::size_t>(buffer_size, 1));
  try {
    ahead->start();
  } catch (const PoolError&) {
    return ahead->give_back();
  }
  return ahead;
}

}  // namespace veskar::gfcore
