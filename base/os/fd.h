// An owned file descriptor: closed when its holder goes, so no early return
// leaks one.
//
//   base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return errnoError(...);
//   read(fd.get(), ...);
//
// Thread-safety: one owner at a time, like any value.
#pragma once

#include <unistd.h>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, -1 when none.
  int get() const { return fd_; }
  // True while a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns what close says (a delayed write error shows
  // here); nothing is held afterwards.
  int Close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;  // owned, -1 when none
};

}  // namespace base
