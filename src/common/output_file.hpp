// Output files that appear under their name only when their writer says so.
//
// An OutputFile is written as an unnamed file in its target's directory where the file system
// has them (O_TMPFILE): a process killed before publishing leaves nothing behind. Elsewhere it
// is written under a unique temporary name, ".{name}.part-{unique}", created exclusively (never
// an existing file, never through a symbolic link). Creating an output first removes the
// temporaries of the same name left by processes of this machine that no longer run. Either
// has the permissions of a newly created file (0666 less the umask), or those of the regular
// file the target already is. publish() renames it onto the target (an unnamed file is first
// linked under a unique temporary name): the name is replaced whole (a symbolic link there is
// replaced, not written through). Until then the target is untouched, so a writer that fails
// or stops early leaves no partial file that could read as complete. A file never published is
// removed when the object dies; discard() removes it at once, or, once published, removes the
// target as long as that name still holds this file (never a file someone else put there).
//
// The directory must let the caller create files; an existing target must be writable, as
// when it was opened in place. A target that exists and is not a regular file, after any
// symbolic link (/dev/null, a pipe), cannot be renamed over: it is opened and written in
// place, publish() only flushes, and nothing is ever removed. So is a target without a file
// name ("", "dir/"), which then fails the way opening it fails.
//
// The directory is held open from creation on: publishing lands in the directory the target
// named then, even if the process changes its working directory meanwhile. Nothing is synced
// to the disk: the file is whole for every later reader, not across a crash of the machine.
//
// Every failure to create, write, close or rename throws BoundaryError(OSError) with the
// system's text ("No space left on device (os error 28)"); a failure to create the file is an
// OutputCreateError carrying the error number, for owners that have somewhere else to go. A
// failed write leaves the file in an unknown state: the owner then calls discard() (or drops
// the object).
//
// InPlace::Refused is for files the module writes beside the user's data on its own account
// (caches): a target that is not a regular file, or has no file name, is never opened; the
// constructor fails with OutputCreateError(EEXIST) instead.
//
// A private file (OutputFile(PrivateTemp{})) has no name at all: it is created in the
// temporary directory ($TMPDIR, else /tmp), readable and writable by this process only,
// publish() only flushes, and it vanishes when its last descriptor is closed. Its owner reads
// it back through fd() (dup it to keep it beyond the object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace veskar {

class OutputCreateError : public BoundaryError {
 public:
  OutputCreateError(int err, std::string message)
      : BoundaryError(ErrorKind::OSError, std::move(message)), error_number_(err) {}
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

enum class InPlace { Allowed, Refused };
struct PrivateTemp {};

class OutputFile {
 public:
  explicit OutputFile(const std::string& target, std::size_t buffer_bytes = 8192, InPlace in_place = InPlace::Allowed);
  explicit OutputFile(PrivateTemp, std::size_t buffer_bytes = 8192);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Through the buffer; bytes beyond its room go straight to the file.
  void write(std::string_view bytes);
  // The buffer out to the file.
  void flush();
  // Flushes, then writes bytes at the given offset (a header left blank at first); later
  // write() calls still append.
  void write_at(std::uint64_t offset, std::string_view bytes);
  // Flushes and forces the file's data to stable storage.
  void sync();
  // Flushes and releases the descriptor; the file keeps its temporary name until published.
  // A descriptor is released even when flushing or closing fails. An unnamed file keeps its
  // descriptor until publish() (or discard()), which then releases it.
  void close();
  // Flushes (unless closed), then renames the file onto the target, once: later calls only
  // flush. An open descriptor stays open, and later writes land in the published file.
  void publish();
  // Drops the buffer, releases the descriptor and removes what this object created.
  void discard() noexcept;

  bool published() const noexcept { return published_; }
  // The open descriptor, or -1 once closed (an unnamed file's once published) or discarded. A file created under a
  // temporary name, and a private one, is open for reading too.
  int fd() const noexcept { return fd_; }

 private:
  // At the end (at < 0) or at the given offset.
  void write_fd(const char* p, std::size_t n, std::int64_t at = -1);
  // Closes the descriptor, failures ignored.
  void release() noexcept;
  // Gives the unnamed file a unique temporary name in the directory.
  void link_unnamed();
  int fd_ = -1;
  int dir_fd_ = -1;   // -1: written in place
  std::string name_;  // the target's name in its directory
  std::string temp_;  // the temporary name in the same directory
  unsigned long long dev_ = 0, ino_ = 0;
  bool published_ = false;
  bool unnamed_ = false;             // O_TMPFILE, not linked yet
  bool release_at_publish_ = false;  // closed while unnamed: publish() releases the descriptor
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// Finishes a set of files that belong together (a PLINK .bed/.bim/.fam) or a single one:
// closes every file, then publishes them in order. On any failure every file of the set is
// discarded and the first failure is thrown.
void commit_files(std::initializer_list<OutputFile*> files);

// A writer's memory of its first failure, for writers that outlive one: run() performs a step
// over the writer's files; a step that throws BoundaryError discards them all, and every later
// run() throws that error again at once (a writer whose output is gone must not seem to write).
class WriteGuard {
 public:
  template <class Step>
  void run(std::initializer_list<OutputFile*> files, Step&& step) {
    if (failure_) fail(ErrorKind::OSError, *failure_);
    try {
      step();
    } catch (const BoundaryError& e) {
      failure_ = e.message();
      for (OutputFile* f : files) f->discard();
      throw;
    }
  }
  bool failed() const noexcept { return failure_.has_value(); }

 private:
  std::optional<std::string> failure_;
};

}  // namespace veskar
