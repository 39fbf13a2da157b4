// FileDescriptor: the sole owner of one POSIX file descriptor, closed on destruction.
// Thread-compatible.
#pragma once

#include <unistd.h>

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

}  // namespace korvane
