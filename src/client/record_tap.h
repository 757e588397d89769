// SPDX-License-Identifier: MIT
// The recording tap of the preload shim's device calls: `qxhealthctl record`
// starts a program with QX_RECORD_FD naming a descriptor it inherits, and
// the library writes there one JSON line per routed open, ioctl, close,
// read, write and poll
// (docs/RECORD.md defines the line).  The variable is read once, at the
// first routed call; with it unset a call pays one predictable branch.
//
// A recorded call is made exactly as an unrecorded one: the tap reads the
// input before the call and the output where the reply stored it after,
// writes its line after the call has its answer, and leaves errno as the
// call left it.  A line that cannot be written is dropped; the program
// never sees a failure of its recording.
#pragma once

#include <cstdint>
#include <string>

#include "exchange.h"

namespace qx {

// The descriptor to record to, or -1: read from QX_RECORD_FD on the first
// call (ReadRecordDescriptor), from then on a load and a branch, inlined
// into the caller.
int ReadRecordDescriptor();
inline int RecordDescriptor() {
    static const int fd = ReadRecordDescriptor();
    return fd;
}

// One call being recorded, from before its exchange to its answer.  Made
// only when RecordDescriptor() is not -1.
class RecordedCall {
  public:
    enum Kind { kOpen, kIoctl, kClose, kRead, kWrite, kPoll };
    // For an ioctl, the `inLen` bytes at `arg` are copied now, before the
    // reply may overwrite them.
    RecordedCall(Kind kind, int id, std::uint32_t cmd, const void *arg, std::uint32_t inLen);
    // The open's path (the id is known only from the answer).
    void SetPath(const char *path);
    // Writes the line: the answer in `bounds` (or errno when none came),
    // the id the call was made on.
    void Done(int id, const ReplyBounds &bounds, int error);
    // A read, write or poll: `result` is what the call returns (a count or
    // the events ready, -1 with `error` for a failure), the status written
    // is it or -error; a read's `result` bytes at `buffer` are its output.
    // For a write, `arg`/`inLen` given at construction are the bytes
    // written; for a read, `cmd` is the length asked; for a poll, the
    // events asked.
    void DoneStream(long result, const void *buffer, int error);

  private:
    // The line up to its input's closing quote.
    void Start(std::string &line) const;
    Kind kind_;
    int id_;
    std::uint32_t cmd_;
    std::uint64_t arg_;
    std::string input_;
    std::string path_;
    bool pathGiven_ = false;
    std::int64_t sec_ = 0;
    long usec_ = 0;
};

} // namespace qx
