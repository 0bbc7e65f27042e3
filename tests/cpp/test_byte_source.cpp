// Plain byte sources: the hook that runs when a signal interrupts an open or a read of a FIFO,
// and the mark that tells what the system refused from bytes found wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/text_input.hpp"

using namespace veskar::gfcore;

namespace {

struct Stopped {};

// A signal handler that does nothing, installed without SA_RESTART: a blocking call it lands in
// fails with EINTR, as under the interpreter's own handlers.
void install_interrupting_handler() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string();
}

// Runs blocking(hook) on a thread and signals it until it ends (a signal that comes before the
// call blocks is lost, so one is not enough); the hook throws Stopped. Returns whether it ended
// by the hook's exception, and how many times the hook ran.
std::pair<bool, int> interrupted_by_hook(const std::function<void(std::function<void()>)>& blocking) {
  std::atomic<bool> done{false}, stopped{false};
  std::atomic<int> calls{0};
  std::thread t([&] {
    try {
      blocking([&] {
        ++calls;
        throw Stopped{};
      });
    } catch (const Stopped&) {
      stopped = true;
    }
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i) {
    ::pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done.load()) << "the blocking call never ended";
  if (!done) std::abort();  // the thread cannot be joined
  t.join();
  return {stopped.load(), calls.load()};
}

}  // namespace

TEST(ByteSource, AnInterruptedReadRunsTheHook) {
  install_interrupting_handler();
  const std::string fifo = temp_path("read.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR);  // a writer end that never writes
  ASSERT_GE(writer, 0);
  const auto [stopped, calls] = interrupted_by_hook([&](std::function<void()> hook) {
    auto bytes = open_text_bytes(fifo, std::move(hook));
    char buf[16];
    bytes->read(buf, sizeof buf);
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 1);
  ::close(writer);
  std::filesystem::remove(fifo);
}

TEST(ByteSource, AnInterruptedOpenRunsTheHook) {
  install_interrupting_handler();
  const std::string fifo = temp_path("open.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it for reading waits
  const auto [stopped, calls] =
      interrupted_by_hook([&](std::function<void()> hook) { open_plain_bytes(fifo, std::move(hook)); });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 1);
  std::filesystem::remove(fifo);
}

TEST(ByteSource, AHookThatReturnsLetsTheReadGoOn) {
  // A hook that does not throw: the read is retried and gets the bytes written later.
  install_interrupting_handler();
  const std::string fifo = temp_path("retry.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  std::atomic<int> calls{0};
  std::string got;
  std::thread t([&] {
    LineReader r(open_plain_bytes(fifo, [&] { ++calls; }));
    r.read_line(got);
  });
  for (int i = 0; i < 300 && calls < 3; ++i) {
    ::pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::write(writer, "late\n", 5), 5);
  t.join();
  EXPECT_GE(calls.load(), 3);
  EXPECT_EQ(got, "late");
  ::close(writer);
  std::filesystem::remove(fifo);
}

TEST(ByteSource, SystemFailuresAreMarked) {
  // What the system refuses (a missing file, reading a folder) against bytes found wrong.
  try {
    open_plain_bytes(temp_path("absent.txt"));
    FAIL() << "no error";
  } catch (const TextReadError& e) {
    EXPECT_TRUE(e.system_failure());
  }
  const std::string folder = temp_path("folder");
  std::filesystem::create_directory(folder);
  try {
    char buf[4];
    open_text_bytes(folder)->read(buf, sizeof buf);
    FAIL() << "no error";
  } catch (const TextReadError& e) {
    EXPECT_TRUE(e.system_failure());
    EXPECT_EQ(e.message(), "Is a directory (os error 21)");
  }
  std::filesystem::remove(folder);
  const std::string damaged = temp_path("damaged.gz");
  std::ofstream(damaged, std::ios::binary) << std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) << "xyz";
  try {
    char buf[4];
    open_text_bytes(damaged)->read(buf, sizeof buf);
    FAIL() << "no error";
  } catch (const TextReadError& e) {
    EXPECT_FALSE(e.system_failure()) << e.message();
  }
  std::filesystem::remove(damaged);
}
