// SPDX-License-Identifier: MIT
// Reads a file of the kernel's (/proc, /sys, cgroup files) line by line
// through fixed buffers: no allocation.
#pragma once

#include <cstddef>

#include "descriptor.h"

namespace qx {

// open, read and close are cancellation points, and a receiving thread
// that is cancelled while it reads unwinds through here: nothing is
// noexcept.  A line that does not fit in LINE_ROOM is skipped whole, and
// Whole() tells afterwards that one was (or that a read failed), for a
// caller whose answer would be wrong without every line.
class ProcLines {
  public:
    static constexpr std::size_t LINE_ROOM = 4096;

    explicit ProcLines(const char *path);
    ProcLines(const ProcLines &) = delete;
    ProcLines &operator=(const ProcLines &) = delete;

    // Whether the file could be opened.
    bool Open() const noexcept { return opened_; }
    // The next line, without its newline, or null at the end.  Valid until
    // the next call.
    const char *Next();
    // True when the file was opened and, so far, no line was skipped and
    // no read failed.
    bool Whole() const noexcept { return opened_ && whole_; }

  private:
    Descriptor fd_;
    bool opened_;
    bool whole_ = true;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    char buf_[4096];
    char line_[LINE_ROOM];
};

} // namespace qx
