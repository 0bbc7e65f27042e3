#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/read_ahead.hpp"

using namespace veskar::gfcore;

namespace {

// Bytes i = 0, 1, ... of value i % 251, handed out in reads of at most `step`; after `fail_at`
// bytes (if set) every read throws.
class CountingSource final : public ByteSource {
 public:
  CountingSource(std::size_t total, std::size_t step, std::size_t fail_at, std::atomic<std::size_t>* given)
      : total_(total), step_(step), fail_at_(fail_at), given_(given) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (at_ == fail_at_) throw TextReadError("damaged at " + std::to_string(at_));
    std::size_t k = std::min({n, step_, total_ - at_, fail_at_ - at_});
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((at_ + i) % 251);
    at_ += k;
    if (given_) *given_ = at_;
    return k;
  }

 private:
  std::size_t total_, step_, fail_at_, at_ = 0;
  std::atomic<std::size_t>* given_;
};

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// Reads everything through take_buffered and read in turn; the count read before a failure.
std::size_t drain(ByteSource& s, std::string* error) {
  std::size_t got = 0;
  char buf[777];
  try {
    for (int turn = 0;; ++turn) {
      std::string_view lent = turn % 2 ? s.take_buffered() : std::string_view{};
      if (lent.empty()) {
        const std::size_t k = s.read(buf, sizeof buf);
        if (k == 0) return got;
        lent = std::string_view(buf, k);
      }
      for (char c : lent) {
        EXPECT_EQ(static_cast<unsigned char>(c), got % 251) << "at byte " << got;
        ++got;
      }
    }
  } catch (const TextReadError& e) {
    *error = e.message();
  }
  return got;
}

}  // namespace

TEST(ReadAhead, SameBytesInOrder) {
  for (std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{100000}}) {
    auto s = read_ahead_bytes(std::make_unique<CountingSource>(total, 1000, kNever, nullptr), 3, 4096);
    std::string error;
    EXPECT_EQ(drain(*s, &error), total);
    EXPECT_EQ(error, "");
    char c;
    EXPECT_EQ(s->read(&c, 1), 0u);  // the end stays the end
  }
}

// Damage in the first buffer, at a buffer's edge and deep into the data: every byte before it
// arrives, then the failure, again on every later call; never an end of the data.
TEST(ReadAhead, FailureComesAfterTheBytesBeforeItAndStays) {
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{10}, std::size_t{4096}, std::size_t{50001}}) {
    auto s = read_ahead_bytes(std::make_unique<CountingSource>(100000, 1000, fail_at, nullptr), 3, 4096);
    std::string error;
    EXPECT_EQ(drain(*s, &error), fail_at);
    EXPECT_EQ(error, "damaged at " + std::to_string(fail_at));
    char c;
    EXPECT_THROW(s->read(&c, 1), TextReadError);
    EXPECT_THROW(s->take_buffered(), TextReadError);
  }
}

// The ring bounds how far the second thread reads ahead; a reader that stops early ends it.
TEST(ReadAhead, BoundedAheadAndStopsWithTheReader) {
  std::atomic<std::size_t> given{0};
  auto s = read_ahead_bytes(std::make_unique<CountingSource>(std::size_t{1} << 30, 512, kNever, &given), 4, 4096);
  char buf[100];
  ASSERT_EQ(s->read(buf, sizeof buf), sizeof buf);
  // Up to 10 s for a producer a loaded machine starves; it stops waiting as soon as the ring is full.
  for (int i = 0; i < 2000 && given < 4 * 4096; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(given.load(), 4u * 4096);  // four buffers, the one being read included
  s.reset();                           // returns: the producer was waiting for room
}

TEST(ReadAhead, LinesAcrossBuffers) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::string(i % 37, 'x') + std::to_string(i) + "\n";
  class Text final : public ByteSource {
   public:
    explicit Text(std::string t) : t_(std::move(t)) {}
    std::size_t read(char* buf, std::size_t n) override {
      const std::size_t k = std::min(n, t_.size() - at_);
      std::copy_n(t_.data() + at_, k, buf);
      at_ += k;
      return k;
    }

   private:
    std::string t_;
    std::size_t at_ = 0;
  };
  LineReader r(read_ahead_bytes(std::make_unique<Text>(text), 2, 97), 64);
  std::string got, line;
  while (r.read_line(line)) got += line + "\n";
  EXPECT_EQ(got, text);
}
