// SPDX-License-Identifier: MIT
// Keeps errno across clean-up that follows a failure, so that the caller
// sees what the failing step left.
#pragma once

#include <cerrno>

namespace qx {

class KeepErrno {
  public:
    KeepErrno() noexcept : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

  private:
    int saved_;
};

template <typename CleanUp> void KeepErrnoAcross(CleanUp cleanUp) {
    KeepErrno keep;
    cleanUp();
}

} // namespace qx
