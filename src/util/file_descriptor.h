// FileDescriptor: the sole owner of one POSIX file descriptor, closed on destruction;
// and os_error_text, the message of an errno value for the errors built from it.
// Thread-compatible.
#pragma once

#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace korvane {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Closes now. Callers that need durability sync before closing; an error of close
  // itself after a successful sync has nothing left to lose and is not reported.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;  // -1 when closed
};

// The operating system's text for an errno value, such as "No such file or directory".
inline std::string os_error_text(int err) { return std::generic_category().message(err); }

}  // namespace korvane
