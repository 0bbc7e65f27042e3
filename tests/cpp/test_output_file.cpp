/*
 * Tests OutputFile, which writes through a buffer to a temporary file and leaves the target
 * untouched until commit_files or publish puts the new content under the target's name. The
 * temporary is either an unnamed file or a hidden ".name.part-" file in the target's directory;
 * dropping or discarding the object removes it. Further tests cover kept permissions, replaced
 * symlinks, devices written in place, errors that mirror open's, and a set of files that fails as
 * a whole and takes back renames already done. The fixture gives each test a fresh directory and
 * checks which names remain in it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/output_file.hpp"

using veskar::BoundaryError;
using veskar::ErrorKind;
using veskar::OutputFile;
namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed with everything in it.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart. remove_all first clears anything
    // left from an earlier crash.
    dir_ = fs::temp_directory_path() / ("veskar_out_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Sorted, so each check can compare against a literal vector in a fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path dir_;
};

// Runs f and returns the message of the BoundaryError it throws, which must be of kind OSError. If
// nothing is thrown, the test fails and this returns an empty string.
std::string os_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace

TEST_F(OutputFileTest, AppearsWholeAtCommitAndNotBefore) {
  put(path("out.txt"), "old");
  {
    // A buffer of 4 bytes forces the writes through to the temporary before commit, so the check
    // at 840 shows the target still holds its old content.
    OutputFile f(path("out.txt"), 4);  // a tiny buffer: the bytes reach the file early
    f.write("new ");
    f.write("content, longer than the buffer");
    f.flush();
    EXPECT_EQ(read(path("out.txt")), "old");
    // Unnamed where the file system has such files, else under a hidden temporary name.
    const auto n = names();
    ASSERT_TRUE(n.size() == 1u || n.size() == 2u);
    if (n.size() == 2u) {
      EXPECT_EQ(n[0].rfind(".out.txt.part-", 0), 0u) << n[0];
    }
    // An unnamed temporary can only be read back through its descriptor, reached here by its /proc
    // path.
    const std::string temp = n.size() == 1u ? "/proc/self/fd/" + std::to_string(f.fd()) : path(n[0]);
    EXPECT_EQ(read(temp), "new content, longer than the buffer");
    veskar::commit_files({&f});
    EXPECT_TRUE(f.published());
  }
  EXPECT_EQ(read(path("out.txt")), "new content, longer than the buffer");
  EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFileTest, DroppedOrDiscardedLeavesTheTargetAsItWas) {
  put(path("kept.txt"), "old");
  {
    OutputFile f(path("kept.txt"));
    f.write("partial");
    f.flush();
  }
  {
    OutputFile f(path("fresh.txt"));
    f.write("partial");
    f.discard();
    f.discard();  // twice is harmless
    // After discard the descriptor is closed, so a later write reports EBADF as an OSError.
    EXPECT_EQ(os_message([&] { f.write(std::string(10000, 'x')); }), "Bad file descriptor (os error 9)");
  }
  // A dropped object behaves like discard: fresh.txt never appears and kept.txt keeps its content.
  EXPECT_EQ(names(), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(read(path("kept.txt")), "old");
}

TEST_F(OutputFileTest, PublishedFileStaysOpenAndDiscardRemovesOnlyItsOwnFile) {
  OutputFile f(path("a.txt"));
  f.write("first");
  // publish makes the bytes visible under the name but keeps the file open for more writes; a
  // second publish only flushes them. A discard after publishing removes the published file.
  f.publish();
  EXPECT_EQ(read(path("a.txt")), "first");
  f.write(" second");
  f.publish();  // again: only flushes
  EXPECT_EQ(read(path("a.txt")), "first second");
  f.discard();
  EXPECT_EQ(names(), std::vector<std::string>{});

  // Someone else's file under the name is never removed.
  OutputFile g(path("b.txt"));
  g.publish();
  put(path("other"), "theirs");
  // Replaces b.txt with a different file after publish, so discard must notice that the name no
  // longer refers to its own file.
  fs::rename(path("other"), path("b.txt"));
  g.discard();
  EXPECT_EQ(read(path("b.txt")), "theirs");
}

TEST_F(OutputFileTest, PermissionsOfANewFileOrOfTheReplacedOne) {
  // With umask 022 a new file gets 0666 & ~022 = 0644. A replaced file instead keeps its own 0600.
  // The umask is restored before the checks below.
  const mode_t mask = ::umask(022);
  {
    OutputFile f(path("new.txt"));
    veskar::commit_files({&f});
  }
  put(path("private.txt"), "secret");
  ::chmod(path("private.txt").c_str(), 0600);
  {
    OutputFile f(path("private.txt"));
    f.write("still secret");
    veskar::commit_files({&f});
  }
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path("private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(path("private.txt")), "still secret");
}

TEST_F(OutputFileTest, ReadOnlyTargetIsRefusedAsWhenOpenedInPlace) {
  put(path("ro.txt"), "keep");
  ::chmod(path("ro.txt").c_str(), 0444);
  // The directory lets anyone create files: only the target's own permission can refuse.
  ::chmod(dir_.c_str(), 0777);
  auto attempt = [&]() -> std::string {
    try {
      OutputFile f(path("ro.txt"));
      f.write("overwritten");
      veskar::commit_files({&f});
    } catch (const BoundaryError& e) {
      return e.message();
    }
    return "no error";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), "Permission denied (os error 13)");
  } else {
    // Root may write any file: try as an unprivileged user in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group id is dropped before the user id, because once the user id is dropped the group
      // can no longer be changed. Exit code 2 marks a failure to drop privileges, which leads to a
      // skip at 944.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(attempt() == "Permission denied (os error 13)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"ro.txt"});
  EXPECT_EQ(read(path("ro.txt")), "keep");
}

TEST_F(OutputFileTest, SymbolicLinkIsReplacedAndItsFileUntouched) {
  put(path("real.txt"), "linked");
  fs::create_symlink(path("real.txt"), path("link.txt"));
  OutputFile f(path("link.txt"));
  f.write("replacement");
  veskar::commit_files({&f});
  // The link itself is replaced by a regular file, and the file it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ(read(path("link.txt")), "replacement");
  EXPECT_EQ(read(path("real.txt")), "linked");
}

TEST_F(OutputFileTest, DevicesAreWrittenInPlace) {
  // A character device is written in place and stays a device.
  OutputFile f("/dev/null");
  f.write("gone");
  veskar::commit_files({&f});
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", path("full"));
    OutputFile g(path("full"));
    g.write("x");
    // /dev/full, reached through a symlink, fails with ENOSPC at commit, and the symlink is left
    // as it was.
    EXPECT_EQ(os_message([&] { veskar::commit_files({&g}); }), "No space left on device (os error 28)");
    EXPECT_TRUE(fs::is_symlink(path("full")));  // nothing of the caller's removed
  }
}

TEST_F(OutputFileTest, PublishesInTheDirectoryNamedAtCreation) {
  const fs::path before = fs::current_path();
  fs::create_directories(dir_ / "sub");
  fs::current_path(dir_);
  {
    OutputFile f("rel.txt");
    f.write("here");
    // The directory is changed after creation but before commit, and the file must still land in
    // the directory that was current at creation.
    fs::current_path(dir_ / "sub");
    veskar::commit_files({&f});
  }
  fs::current_path(before);
  EXPECT_EQ(read(path("rel.txt")), "here");
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "rel.txt"));
}

TEST_F(OutputFileTest, TargetsThatCannotBeCreatedFailAsOpenWould) {
  // The target's directory must exist and the target must not be a directory, so each of these
  // fails at construction with the errno an open would give. An embedded NUL is a ValueError, and
  // no temporaries are left behind (1005).
  EXPECT_EQ(os_message([&] { OutputFile f(path("missing/x.txt")); }), "No such file or directory (os error 2)");
  EXPECT_EQ(os_message([&] { OutputFile f(""); }), "No such file or directory (os error 2)");
  EXPECT_EQ(os_message([&] { OutputFile f(dir_.string() + "/"); }), "Is a directory (os error 21)");
  fs::create_directories(dir_ / "d");
  EXPECT_EQ(os_message([&] { OutputFile f(path("d")); }), "Is a directory (os error 21)");
  put(path("file"), "");
  EXPECT_EQ(os_message([&] { OutputFile f(path("file/x")); }), "Not a directory (os error 20)");
  try {
    OutputFile f(std::string("a\0b", 3));
    ADD_FAILURE();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "file"}));
}

TEST_F(OutputFileTest, LongestNameStillGetsATemporaryName) {
  // The name is 255 bytes, the usual limit for one path component, so a prefixed ".name.part-"
  // form of it could not exist. Commit must still succeed.
  const std::string name(255, 'n');
  OutputFile f(path(name));
  f.write("long");
  veskar::commit_files({&f});
  EXPECT_EQ(read(path(name)), "long");
}

TEST_F(OutputFileTest, SetIsCommittedWholeOrNotAtAll) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  put(path("s.bed"), "old bed");
  // s.bim points to /dev/full, so its in-place write fails with ENOSPC. The commit then publishes
  // none of the three: s.fam never appears and s.bed keeps its old content.
  fs::create_symlink("/dev/full", path("s.bim"));
  {
    OutputFile fam(path("s.fam")), bim(path("s.bim")), bed(path("s.bed"));
    fam.write("fam");
    bim.write("bim");
    bed.write("bed");
    EXPECT_EQ(os_message([&] { veskar::commit_files({&fam, &bim, &bed}); }), "No space left on device (os error 28)");
    EXPECT_FALSE(fam.published());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"s.bed", "s.bim"}));
  EXPECT_EQ(read(path("s.bed")), "old bed");

  // A rename that fails after others succeeded takes the published ones back.
  fs::create_directories(dir_ / "t");
  {
    OutputFile a(path("t/a")), b(path("t/b"));
    // a's rename succeeds before b's fails with EISDIR, and commit must take a back, leaving only
    // the directory b in t.
    fs::create_directories(dir_ / "t" / "b");  // b's name becomes a directory: its rename fails
    EXPECT_EQ(os_message([&] { veskar::commit_files({&a, &b}); }), "Is a directory (os error 21)");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "t"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "t" / "b"));
}

TEST_F(OutputFileTest, HeaderWrittenLastAndSynced) {
  {
    OutputFile f(path("m.npy"), 8);
    f.write("........");  // room for the header
    f.write("payload, longer than the buffer");
    // Overwrites the first 8 bytes even though the 8-byte buffer has already pushed them out. The
    // next write still appends at the end.
    f.write_at(0, "HEADER:!");
    f.write(" tail");  // still appended
    f.sync();
    veskar::commit_files({&f});
  }
  EXPECT_EQ(read(path("m.npy")), "HEADER:!payload, longer than the buffer tail");
}

TEST_F(OutputFileTest, RefusedInPlaceLeavesSpecialFilesAlone) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  fs::create_directories(dir_ / "d");
  // With InPlace::Refused, a FIFO or a directory is not opened in place; construction throws an
  // OutputCreateError carrying EEXIST or EISDIR, and the FIFO is left as it was.
  for (const std::string& target : {path("pipe"), path("d"), dir_.string() + "/"}) {
    try {
      veskar::OutputFile f(target, 8192, veskar::InPlace::Refused);
      ADD_FAILURE() << target;
    } catch (const veskar::OutputCreateError& e) {
      EXPECT_TRUE(e.error_number() == EEXIST || e.error_number() == EISDIR) << e.message();
      EXPECT_EQ(e.kind(), ErrorKind::OSError);
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "pipe"}));
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  // A regular target is replaced as usual.
  put(path("r"), "old");
  {
    veskar::OutputFile f(path("r"), 8192, veskar::InPlace::Refused);
    f.write("new");
    veskar::commit_files({&f});
  }
  EXPECT_EQ(read(path("r")), "new");
}

TEST_F(OutputFileTest, CreateFailureCarriesItsErrorNumber) {
  try {
    OutputFile f(path("missing/x"));
    ADD_FAILURE();
  } catch (const veskar::OutputCreateError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

TEST(OsErrorNumber, ReadsBackTheNumberOfEveryOsErrorText) {
  // Each os_error_text must read back to its own number. Texts with no suffix, extra characters or
  // a number that is missing, negative or zero all give 0.
  for (int err : {EACCES, ENOSPC, EFBIG, EBADF, EISDIR, 133})
    EXPECT_EQ(veskar::os_error_number(veskar::os_error_text(err)), err) << err;
  for (const char* other : {"", "gzip encoder failed", "(os error 28)x", " (os error )", " (os error 2x)",
                            " (os error -4)", " (os error 0)", "os error 28)"})
    EXPECT_EQ(veskar::os_error_number(other), 0) << other;
}

TEST_F(OutputFileTest, PrivateFileHasNoNameAndReadsBack) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  int fd = -1;
  {
    OutputFile f(veskar::PrivateTemp{}, 4);
    f.write("private bytes");
    f.write_at(0, "P");
    f.sync();
    // The duplicate keeps the file readable after commit closes f. Its link count of 0 and mode
    // 0600 show it never had a name, and write_at turned the first 'p' into 'P' across a 4-byte
    // buffer.
    fd = ::dup(f.fd());
    veskar::commit_files({&f});  // nothing to rename: only closes
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 13);
  EXPECT_EQ(std::string(buf), "Private bytes");
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(fd);
}
