// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <cmath>

#include "qxtvointrfc.h"

namespace stress {

// Implements both ends of a checkable round trip, with a nearest-rank percentile and a random id
// search beside it. Exchange::Run predicts the status and the whole buffer before it sends;
// ServeTransform decodes length and offset from the same cmd and has to produce exactly that, so
// the two must change together. Percentile leaves its vector sorted, which a caller can rely on.
double Percentile(std::vector<double> &samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto i = static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(samples.size() - 1)));
    return samples[std::min(i, samples.size() - 1)];
}

int ServeTransform(int id, std::uint32_t cmd, std::uint64_t arg) {
    thread_local unsigned char in[QX_MAX_PAYLOAD];
    thread_local unsigned char out[QX_MAX_PAYLOAD];
    // Thirteen length bits can encode up to 8191, so the cap keeps the copies and the loop inside
    // the two buffers.
    std::uint32_t len = std::min<std::uint32_t>(CmdLen(cmd), QX_MAX_PAYLOAD);
    void *from = reinterpret_cast<void *>(static_cast<std::uintptr_t>(arg));
    if (qxCopyFromClient(id, in, from, len) != 0) return -1;
    for (std::uint32_t i = 0; i < len; i++) out[i] = in[len - 1 - i];
    void *to = reinterpret_cast<void *>(static_cast<std::uintptr_t>(arg + CmdOffset(cmd)));
    if (qxCopyToClient(id, to, out, len) != 0) return -1;
    return Checksum(in, len, cmd);
}

Exchange::Outcome Exchange::Run(int id, Rng &rng, std::uint32_t who, std::uint32_t thread,
                                std::uint32_t seq, int *status) {
    unsigned char *area = buf_ + kGuard;
    std::uint32_t len = rng.Below(QX_MAX_PAYLOAD + 1);
    std::uint32_t offset = rng.Below(1u << kOffsetBits);
    // The fill changes with seq, so bytes left from the previous exchange do not pass for this
    // one's.
    std::memset(buf_, static_cast<int>(0x5a ^ (seq & 0xff)), sizeof(buf_));
    rng.Fill(area, len);
    if (len >= 12) {
        std::memcpy(area, &who, 4);
        std::memcpy(area + 4, &thread, 4);
        std::memcpy(area + 8, &seq, 4);
    }
    std::uint32_t cmd = MakeCmd(len, offset, seq);
    std::memcpy(expect_, buf_, sizeof(buf_));
    // Reads from area, not expect_, because the ranges overlap when offset is below len: request
    // abcd at offset 2 must end as abdcba.
    for (std::uint32_t i = 0; i < len; i++) expect_[kGuard + offset + i] = area[len - 1 - i];
    int want = Checksum(area, len, cmd);

    int got = qxIoctlRequest(id, cmd, area, len);
    if (status != nullptr) *status = got;
    if (got == -1) return kFailed;
    if (got == want && std::memcmp(buf_, expect_, sizeof(buf_)) == 0) return kOk;

    // A reply meant for another client or thread carries its tag, reversed,
    // at the end of the area it was staged in.
    if (len >= 12) {
        unsigned char tag[12];
        for (int i = 0; i < 12; i++) tag[i] = area[offset + len - 1 - static_cast<std::uint32_t>(i)];
        std::uint32_t w, t;
        std::memcpy(&w, tag, 4);
        std::memcpy(&t, tag + 4, 4);
        if (w != who || t != thread) return kMisdelivered;
    }
    // A request under 12 bytes has no tag to compare, so a wrong reply to it counts as corrupted.
    return kCorrupted;
}

int UnservedId(int lo, int hi, Rng &rng) {
    for (int attempt = 0; attempt < 4000; attempt++) {
        int id = lo + static_cast<int>(rng.Below(static_cast<std::uint32_t>(hi - lo + 1)));
        if (!qxtest::ServerNameBound(id)) return id;
    }
    return -1;
}

} // namespace stress
