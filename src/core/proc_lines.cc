// SPDX-License-Identifier: MIT
#include "proc_lines.h"

#include <fcntl.h>

namespace qx {

ProcLines::ProcLines(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)), opened_(fd_.get() >= 0) {}

const char *ProcLines::Next() {
    for (;;) {
        std::size_t len = 0;
        bool tooLong = false;
        for (;;) {
            if (pos_ == end_) {
                if (fd_.get() < 0) return nullptr;
                ssize_t n = RetryOnEintr([&] { return read(fd_.get(), buf_, sizeof(buf_)); });
                if (n <= 0) {
                    if (n < 0) whole_ = false;
                    fd_.Reset();
                    if (len == 0 && !tooLong) return nullptr;
                    break;
                }
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            char c = buf_[pos_++];
            if (c == '\n') break;
            if (len + 1 < sizeof(line_)) {
                line_[len++] = c;
            } else {
                tooLong = true;
            }
        }
        if (tooLong) {
            whole_ = false;
            continue;
        }
        line_[len] = '\0';
        return line_;
    }
}

} // namespace qx
