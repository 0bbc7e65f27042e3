#include "common/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace veskar {

namespace {

// Far below NAME_MAX once the prefix and suffix are added.
constexpr std::size_t kMaxNameInTemp = 200;

// This kernel boot and process-id namespace, hashed: a temporary whose name carries it was made
// by a process that kill() here can ask about (not one on another machine sharing the folder,
// in another container, or before a restart). Empty when either cannot be read.
const std::string& process_space_tag() {
  static const std::string tag = [] {
    std::string id;
    if (const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) id.assign(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    char ns[128];
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
    if (id.empty() || n <= 0) return std::string();
    id.append(ns, static_cast<std::size_t>(n));
    unsigned long long h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", h);
    return std::string(buf);
  }();
  return tag;
}

std::string unique_suffix() {
  static std::atomic<unsigned long long> counter{0};
  const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lx-%llx-%llx-", static_cast<unsigned long>(::getpid()),
                counter.fetch_add(1, std::memory_order_relaxed), ticks & 0xffffffffull);
  return buf + process_space_tag();
}

std::string temp_prefix(const std::string& name) {
  return std::string(1, '.').append(name, 0, kMaxNameInTemp).append(".part-");
}

// The process that made a temporary "{prefix}{pid}-{n}-{t}-{tag}" of this process space, or 0.
pid_t temp_owner(std::string_view rest) {
  const std::string& tag = process_space_tag();
  if (tag.empty() || rest.size() <= tag.size() + 1 || !rest.ends_with(tag) || rest[rest.size() - tag.size() - 1] != '-')
    return 0;
  rest.remove_suffix(tag.size() + 1);
  unsigned long long pid = 0;
  int dashes = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (c == '-' && i > 0 && rest[i - 1] != '-') {
      ++dashes;
    } else if (!hex) {
      return 0;
    } else if (dashes == 0) {
      if (pid > 0xfffffffull) return 0;
      pid = pid * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
  }
  if (dashes != 2 || rest.back() == '-' || pid == 0 || pid > 0x7fffffffull) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of this output name left by processes that died before finishing
// them (killed, or crashed before their first flush): files of this user, made in this process
// space by a process that no longer exists. Anything else is left alone.
void remove_stale_temporaries(int dir_fd, const std::string& name) {
  const std::string prefix = temp_prefix(name);
  if (process_space_tag().empty()) return;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry(e->d_name);
    if (!entry.starts_with(prefix)) continue;
    const pid_t owner = temp_owner(entry.substr(prefix.size()));
    if (owner == 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(dir);
}

[[noreturn]] void create_error(int err) { throw OutputCreateError(err, os_error_text(err)); }
// A missing folder on the way to target names target.
[[noreturn]] void create_error(int err, const std::string& target) {
  OutputCreateError e(err, os_error_text(err));
  if (err == ENOENT) e.set_missing_path(target);
  throw e;
}

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

OutputFile::OutputFile(const std::string& target, std::size_t buffer_bytes, InPlace in_place_mode)
    : buf_(buffer_bytes) {
  const char* path = os_path(target);
  const std::size_t slash = target.rfind('/');
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  auto in_place = [&](int refused_err) {
    if (in_place_mode == InPlace::Refused) create_error(refused_err, target);
    published_ = true;
    fd_ = open_retrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) create_error(errno, target);
  };
  if (name_.empty() || name_ == "." || name_ == "..") {
    in_place(EISDIR);
    return;
  }

  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  dir_fd_ = open_retrying(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) create_error(errno, target);
  // The constructor may throw from here on: the directory must not stay open then.
  auto close_dir = [&] {
    ::close(dir_fd_);
    dir_fd_ = -1;
  };
  auto fail = [&](int err) {
    close_dir();
    create_error(err, target);
  };
  struct stat st {};
  bool keep_mode = false;
  if (::fstatat(dir_fd_, name_.c_str(), &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) {
      close_dir();
      in_place(EEXIST);
      return;
    }
    if (::faccessat(dir_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    keep_mode = true;
  } else if (errno != ENOENT) {
    // Whatever stops the look-up (a file where a directory should be, a loop) stops the open too.
    const int err = errno;
    close_dir();
    in_place(err);
    return;
  }

  remove_stale_temporaries(dir_fd_, name_);
  // Unnamed where the file system allows: a process killed before publishing leaves nothing.
  fd_ = open_retrying(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    fail(errno);
  } else {
    for (int attempt = 0;; ++attempt) {
      temp_ = temp_prefix(name_) + unique_suffix();
      fd_ = open_retrying(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ >= 0) break;
      if (errno != EEXIST || attempt == 100) fail(errno);
    }
  }
  // The file that replaces a private file stays private; a failure here (a file system without
  // permissions) leaves the usual ones.
  if (keep_mode) (void)::fchmod(fd_, st.st_mode & 0777);
  struct stat own {};
  if (::fstat(fd_, &own) != 0) {
    const int err = errno;
    discard();
    create_error(err, target);
  }
  dev_ = static_cast<unsigned long long>(own.st_dev);
  ino_ = static_cast<unsigned long long>(own.st_ino);
}

OutputFile::OutputFile(PrivateTemp, std::size_t buffer_bytes) : buf_(buffer_bytes) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env ? env : "/tmp";
  published_ = true;  // nothing to publish: it has no name
  fd_ = open_retrying(AT_FDCWD, os_path(dir), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) create_error(errno);
  // A file system without unnamed files: a unique name, removed at once.
  std::string name = dir + "/.veskar-private-XXXXXX";
  do {
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) create_error(errno);
  ::unlink(name.c_str());
}

OutputFile::~OutputFile() {
  if (!published_) {
    discard();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void OutputFile::write_fd(const char* p, std::size_t n, std::int64_t at) {
  if (fd_ < 0 || release_at_publish_) os_error(os_error_text(EBADF));
  while (n > 0) {
    const ssize_t r = at < 0 ? ::write(fd_, p, n) : ::pwrite(fd_, p, n, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      os_error(os_error_text(errno));
    }
    if (r == 0) os_error(os_error_text(EIO));
    p += r;
    n -= static_cast<std::size_t>(r);
    if (at >= 0) at += r;
  }
}

void OutputFile::write(std::string_view bytes) {
  if (used_ + bytes.size() > buf_.size()) {
    flush();
    if (bytes.size() >= buf_.size()) {
      write_fd(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void OutputFile::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  used_ = 0;
  write_fd(buf_.data(), n);
}

void OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  flush();
  write_fd(bytes.data(), bytes.size(), static_cast<std::int64_t>(offset));
}

void OutputFile::sync() {
  flush();
  if (fd_ < 0) os_error(os_error_text(EBADF));
  int r;
  do {
    r = ::fdatasync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) os_error(os_error_text(errno));
}

void OutputFile::close() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    release();
    throw;
  }
  // An unnamed file lives only through its descriptor: publish() releases it.
  if (unnamed_ && !published_) {
    release_at_publish_ = true;
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) os_error(os_error_text(errno));
}

void OutputFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  release_at_publish_ = false;
}

void OutputFile::link_unnamed() {
  if (fd_ < 0) os_error(os_error_text(EBADF));
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  // linkat never replaces a name: link under a unique one, then rename that over the target.
  for (int attempt = 0;; ++attempt) {
    temp_ = temp_prefix(name_) + unique_suffix();
    if (::linkat(AT_FDCWD, proc, dir_fd_, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    int err = errno;
    // Without /proc, the descriptor itself (a privilege some systems grant).
    if (err == ENOENT && ::linkat(fd_, "", dir_fd_, temp_.c_str(), AT_EMPTY_PATH) == 0) break;
    if (err == ENOENT && errno != EPERM && errno != EACCES) err = errno;
    if (err != EEXIST || attempt == 100) os_error(os_error_text(err));
  }
  unnamed_ = false;
}

void OutputFile::publish() {
  if (fd_ >= 0) flush();
  if (published_) return;
  if (dir_fd_ < 0) os_error(os_error_text(EBADF));  // discarded
  if (unnamed_) link_unnamed();
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) os_error(os_error_text(errno));
  published_ = true;
  if (release_at_publish_) {
    release_at_publish_ = false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) os_error(os_error_text(errno));
  }
}

void OutputFile::discard() noexcept {
  used_ = 0;
  release();
  if (dir_fd_ < 0) return;  // written in place, or already discarded
  if (!published_) {
    // An unnamed file is gone with its descriptor; a named one (or one linked when its rename
    // failed) goes by its name.
    if (!unnamed_) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  } else {
    struct stat st {};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<unsigned long long>(st.st_dev) == dev_ && static_cast<unsigned long long>(st.st_ino) == ino_)
      ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  ::close(dir_fd_);
  dir_fd_ = -1;
}

void commit_files(std::initializer_list<OutputFile*> files) {
  std::optional<BoundaryError> first;
  for (OutputFile* f : files) {
    try {
      f->close();
    } catch (const BoundaryError& e) {
      if (!first) first = e;
    }
  }
  if (!first) {
    for (OutputFile* f : files) {
      try {
        f->publish();
      } catch (const BoundaryError& e) {
        first = e;
        break;
      }
    }
  }
  if (first) {
    for (OutputFile* f : files) f->discard();
    throw *first;
  }
}

}  // namespace veskar
