// SPDX-License-Identifier: MIT
// Shared pieces of the stress programs: options, figures, checks, clocks,
// a fast random generator, and the checkable transform that the load and
// fault servers apply to every ioctl.
//
// Each program prints one line per figure:
//   FIGURE <program> <name> <value> <unit>
// and one line per failed check:
//   FAIL <program> <what>
// and exits 0 only when no check failed.  tests/stress/reliability.sh collects the
// FIGURE lines.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peers.h"

namespace stress {

// ---- options: --name=value ---------------------------------------------

class Options {
  public:
    Options(int argc, char **argv) {
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0) continue;
            // A bare --name stands for --name=1.  The value is built as a
            // string of its own rather than assigned from a literal: GCC 12
            // at -O3 sees an overlapping memcpy in that assignment
            // (-Wrestrict, a false positive).
            auto eq = a.find('=');
            std::string name = eq == std::string::npos ? a.substr(2) : a.substr(2, eq - 2);
            std::string value = eq == std::string::npos ? std::string(1, '1') : a.substr(eq + 1);
            values_.insert_or_assign(std::move(name), std::move(value));
        }
    }
    long Int(const std::string &name, long fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
    }
    std::string Str(const std::string &name, const std::string &fallback = "") const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    bool Has(const std::string &name) const { return values_.count(name) != 0; }

  private:
    std::map<std::string, std::string> values_;
};

// ---- figures and checks ------------------------------------------------

inline const char *&ProgramName() {
    static const char *name = "stress";
    return name;
}

inline int &Failures() {
    static int failures = 0;
    return failures;
}

inline void Figure(const std::string &name, double value, const std::string &unit) {
    std::printf("FIGURE %s %s %.6g %s\n", ProgramName(), name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

inline void Note(const std::string &text) {
    std::printf("# %s: %s\n", ProgramName(), text.c_str());
    std::fflush(stdout);
}

#define STRESS_CHECK(cond, what)                                                               \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::printf("FAIL %s %s:%d: %s (%s)\n", ::stress::ProgramName(), __FILE__, __LINE__, \
                        std::string(what).c_str(), #cond);                                     \
            std::fflush(stdout);                                                               \
            ::stress::Failures()++;                                                            \
        }                                                                                      \
    } while (0)

// Whether a cancelled thread can be followed in this build (peers.h).
using qxtest::kCancellationTestable;

// The start of every program's main: when argv names a peer, runs it and
// returns true, its exit status in *status; otherwise names the program for
// its figures and checks, and returns false.
inline bool RunPeerOrStart(const char *program, int argc, char **argv, int *status) {
    if (qxtest::RunPeerIfAsked(argc, argv, status)) return true;
    ProgramName() = program;
    return false;
}

// Exit status of a program or scenario that cannot run in this build.
constexpr int kSkipped = 77;

// ---- time ----------------------------------------------------------------

// CLOCK_MONOTONIC is one clock for every process on the machine, so times
// taken in different processes compare directly.
inline std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
inline double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Percentile of a set of samples (sorted in place).
double Percentile(std::vector<double> &samples, double p);

// ---- random bytes ----------------------------------------------------------

struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    std::uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
    void Fill(unsigned char *p, std::size_t n) {
        while (n >= 8) {
            std::uint64_t v = Next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        if (n != 0) {
            std::uint64_t v = Next();
            std::memcpy(p, &v, n);
        }
    }
};

// ---- the checkable transform ----------------------------------------------
//
// An ioctl's cmd carries what the server needs to answer it:
//   bits 0..12   the request length (0..4096)
//   bits 13..24  the offset (0..4095) from the request's arg at which the
//                reply is staged
//   bits 25..31  a tag the client chooses (part of the checksum)
// The server answers with status = Checksum(request bytes, cmd) and stages
// the request's bytes in reverse, as many as it got, at arg + offset.

constexpr std::uint32_t kLenBits = 13;
constexpr std::uint32_t kOffsetBits = 12;

inline std::uint32_t MakeCmd(std::uint32_t len, std::uint32_t offset, std::uint32_t tag) {
    return len | (offset << kLenBits) | ((tag & 0x7f) << (kLenBits + kOffsetBits));
}
inline std::uint32_t CmdLen(std::uint32_t cmd) { return cmd & ((1u << kLenBits) - 1); }
inline std::uint32_t CmdOffset(std::uint32_t cmd) {
    return (cmd >> kLenBits) & ((1u << kOffsetBits) - 1);
}

inline std::int32_t Checksum(const unsigned char *p, std::size_t n, std::uint32_t cmd) {
    std::uint32_t h = 2166136261u ^ (cmd * 2654435761u);
    for (std::size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return static_cast<std::int32_t>(h & 0x7fffffff); // never -1
}

// The server's side of the transform, for an ops table's ioctl slot; runs
// on a receive thread.  Returns the status to answer with, or -1 when a copy
// call refused.
int ServeTransform(int id, std::uint32_t cmd, std::uint64_t arg);

// The client's side: a buffer with guards around the area the reply may
// land in, filled, sent, and checked whole afterwards.
class Exchange {
  public:
    static constexpr std::size_t kGuard = 64;
    static constexpr std::size_t kArea = 8192; // offset 4095 + len 4096 fits
    enum Outcome { kOk, kFailed, kCorrupted, kMisdelivered };

    // Sends len random bytes (the first 12 carry who, thread and seq when
    // len >= 12) on `id` and checks the reply.  *status gets the result.
    Outcome Run(int id, Rng &rng, std::uint32_t who, std::uint32_t thread, std::uint32_t seq,
                int *status = nullptr);

  private:
    unsigned char buf_[kGuard + kArea + kGuard];
    unsigned char expect_[kGuard + kArea + kGuard];
};

// ---- ids -------------------------------------------------------------------

// An id in [lo, hi] that no socket serves right now; -1 after many tries.
int UnservedId(int lo, int hi, Rng &rng);

} // namespace stress
