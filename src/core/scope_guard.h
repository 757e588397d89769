// SPDX-License-Identifier: MIT
// Runs a clean-up when a scope ends, on every way out: a return, an
// exception, and a cancelled thread's unwinding.
#pragma once

#include <utility>

namespace qx {

// `ScopeGuard undo([&] { ... });` runs the clean-up at the end of the
// scope unless Dismiss() was called.  The destructor is noexcept(false): a
// clean-up that reaches a cancellation point (close, usleep, a join) may
// begin a cancellation's unwinding on an ordinary way out, and a noexcept
// frame would end the process there.  A clean-up that runs while the
// thread already unwinds meets no cancellation point that acts.
template <typename CleanUp> class ScopeGuard {
  public:
    explicit ScopeGuard(CleanUp cleanUp) noexcept(noexcept(CleanUp(std::move(cleanUp))))
        : cleanUp_(std::move(cleanUp)) {}
    ~ScopeGuard() noexcept(false) {
        if (armed_) {
            armed_ = false;
            cleanUp_();
        }
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    // The scope keeps what the clean-up would have undone.
    void Dismiss() noexcept { armed_ = false; }
    // Runs the clean-up now.  It stays armed until the clean-up returns: one
    // that a cancellation cuts short runs again, as the caller unwinds, so
    // each of its steps must be safe to run twice.
    void RunNow() {
        if (armed_) {
            cleanUp_();
            armed_ = false;
        }
    }

  private:
    CleanUp cleanUp_;
    bool armed_ = true;
};

} // namespace qx
