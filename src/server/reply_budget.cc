// SPDX-License-Identifier: MIT
#include "reply_budget.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/endpoint.h"
#include "core/sock_diag.h"
#include "core/spin.h"

namespace qx {
namespace {

constexpr std::size_t PATH_SIZE = sizeof(sockaddr_un::sun_path); // 108
constexpr unsigned SLOTS = 1024;     // destinations tracked (a power of two)
constexpr unsigned PROBES = 16;      // slots tried for one name
constexpr unsigned USERS = 64;       // users tracked; the rest share one more
constexpr int REQUEST_BUFFER = 4 * 1024 * 1024; // the kernel doubles it
constexpr std::size_t DUMP_BUFFER = std::size_t{32} * 1024;
constexpr std::int64_t MAX_REPLY_COST = ReplyCost(4125);
constexpr unsigned NO_USER = USERS + 1;

// A peer's socket that was sent replies since it was last seen empty.
struct Destination {
    char path[PATH_SIZE];
    std::uint64_t generation; // counts only while equal to the state's
    unsigned user;       // index into users
    unsigned seen;       // the dump that last listed it
    std::uint32_t queued; // what that dump said: the first datagram's length
    std::int64_t bytes;  // sent since last seen empty
    bool used;
};

struct User {
    uid_t uid;
    std::uint64_t generation;
    std::int64_t held;  // its destinations' bytes, and its spill
    std::int64_t fresh; // of which sent since the last dump
    std::int64_t spill; // sent to sockets the table had no room for
};

} // namespace

// All zero is a state before its first reply but for its figures, set when
// it is made: the state is fresh anonymous pages (NewState) that stay the
// shared zero page until a reply's bookkeeping writes to them, so that an
// interface that answers few peers holds little of it; it is made at the
// first reply, so that an idle one holds none.  The survey's buffer is
// made at the first survey for the same reason.
struct BudgetState {
    std::int64_t buffer; // B
    std::int64_t fastLimit;
    std::int64_t heavyLimit;
    std::int64_t reserve; // L
    std::uint64_t generation;
    // At least the bytes charged now: the charge last read, plus the cost
    // of every reply sent since (only this thread's sends add to it).
    std::int64_t bound;
    int lastSlot;          // the destination of the last reply, or -1
    unsigned lastUser;     // and its user
    bool haveLastUser;
    unsigned dump;
    std::uint64_t seed;
    BudgetFigures figures;
    Destination destinations[SLOTS];
    User users[USERS + 1]; // the last for users the table had no room for
    char *answer;          // DUMP_BUFFER bytes for a survey, made at the first
};

namespace {


std::uint64_t Hash(const char *path, std::uint64_t seed) noexcept {
    std::uint64_t h = seed;
    for (std::size_t off = 0; off < PATH_SIZE; off += 4) {
        std::uint32_t word;
        std::memcpy(&word, path + off, sizeof(word));
        h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    return h;
}

bool Live(const BudgetState &s, const Destination &d) noexcept {
    return d.used && d.generation == s.generation;
}

// The slot that tracks `path`, or -1.  With `claim`, a slot is taken for a
// name not yet tracked, where one within reach holds nothing.
int FindDestination(BudgetState &s, const char *path, bool claim) noexcept {
    if (s.lastSlot >= 0 && std::memcmp(s.destinations[s.lastSlot].path, path, PATH_SIZE) == 0) return s.lastSlot;
    std::uint64_t h = Hash(path, s.seed);
    int free = -1;
    for (unsigned i = 0; i < PROBES; i++) {
        unsigned slot = static_cast<unsigned>(h + i) & (SLOTS - 1);
        Destination &d = s.destinations[slot];
        if (!d.used) {
            if (free < 0) free = static_cast<int>(slot);
            break; // names are placed at the first free slot in reach
        }
        if (std::memcmp(d.path, path, PATH_SIZE) == 0) return s.lastSlot = static_cast<int>(slot);
        if (free < 0 && (!Live(s, d) || d.bytes == 0)) free = static_cast<int>(slot);
    }
    if (!claim || free < 0) return -1;
    Destination &d = s.destinations[free];
    std::memcpy(d.path, path, PATH_SIZE);
    d.used = true;
    d.generation = s.generation;
    d.bytes = 0;
    d.seen = 0;
    d.user = NO_USER; // set by the caller
    return s.lastSlot = free;
}

User &UserOf(BudgetState &s, unsigned index) noexcept {
    User &u = s.users[index];
    if (u.generation != s.generation) {
        u.generation = s.generation;
        u.held = u.fresh = u.spill = 0;
    }
    return u;
}

unsigned FindUser(BudgetState &s, uid_t uid) noexcept {
    int free = -1;
    for (unsigned i = 0; i < USERS; i++) {
        User &u = s.users[i];
        bool live = u.generation == s.generation;
        if (live && u.uid == uid) return i;
        if (free < 0 && (!live || u.held == 0)) free = static_cast<int>(i);
    }
    if (free < 0) return USERS;
    User &u = s.users[free];
    u.uid = uid;
    u.generation = s.generation;
    u.held = u.fresh = u.spill = 0;
    return static_cast<unsigned>(free);
}

// Users holding anything, with `self` counted whether or not it does.
std::int64_t Holders(BudgetState &s, unsigned self) noexcept {
    std::int64_t n = 0;
    for (unsigned i = 0; i <= USERS; i++) {
        User &u = UserOf(s, i);
        if (i == self || u.held > 0) n++;
    }
    return n;
}

void Record(BudgetState &s, const char *path, unsigned user, std::int64_t cost) noexcept {
    User &u = UserOf(s, user);
    u.held += cost;
    u.fresh += cost;
    int slot = FindDestination(s, path, true);
    if (slot < 0) {
        u.spill += cost;
        return;
    }
    Destination &d = s.destinations[slot];
    if (d.generation != s.generation) {
        d.generation = s.generation;
        d.bytes = 0;
    }
    if (d.user != user) {
        // The name now serves another user (or none was set): what it was
        // sent moves with it.
        if (d.user != NO_USER && d.bytes > 0) {
            User &old = UserOf(s, d.user);
            old.held -= d.bytes;
            old.fresh = old.fresh < d.bytes ? 0 : old.fresh - d.bytes;
            u.held += d.bytes;
        }
        d.user = user;
    }
    d.bytes += cost;
}

// Bytes charged to the socket now, or -1.
std::int64_t Charged(int sock) {
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

// Lists every AF_UNIX socket and notes, for each tracked destination found,
// the length of its first queued datagram.  False when the listing could
// not be had whole.
bool Survey(BudgetState &s) {
    // Pages of its own, as the state's: no reply calls the allocator (a
    // first allocation on the thread would give it a heap arena of its own),
    // and no heap block hangs off pages that a leak checker does not scan.
    if (s.answer == nullptr) {
        void *pages = mmap(nullptr, DUMP_BUFFER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return false;
        s.answer = static_cast<char *>(pages);
    }
    Descriptor diag(OpenSocketDiag());
    if (diag.get() < 0 || !AskUnixDiag(diag.get(), 0, UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN, 0)) return false;

    s.dump++;
    s.figures.dumps++;
    DiagAnswer answer = ReceiveUnixDiag(diag.get(), 0, true, s.answer, DUMP_BUFFER, [&](const UnixSocketInfo &socket) {
        if (socket.name == nullptr || socket.nameSize != PATH_SIZE) return;
        int slot = FindDestination(s, socket.name, false);
        if (slot < 0 || !Live(s, s.destinations[slot])) return;
        Destination &d = s.destinations[slot];
        d.seen = s.dump;
        // Without the figure the socket is taken to hold data.
        d.queued = socket.hasQueue ? socket.readQueue : 1;
    });
    return answer == DiagAnswer::Done;
}

// After a survey: clears what the kernel shows read, checked against the
// exact total `charged` (see the header), and sums each user's bytes again.
void Reconcile(BudgetState &s, std::int64_t charged) noexcept {
    // What each user was cleared of: its destinations that showed no data
    // or were not listed, and its spill.
    std::int64_t cleared[USERS + 1] = {};
    std::int64_t kept = 0;
    for (Destination &d : s.destinations) {
        if (!Live(s, d) || d.bytes == 0 || d.user == NO_USER) continue;
        if (d.seen == s.dump && d.queued != 0) kept += d.bytes;
        else cleared[d.user] += d.bytes;
    }
    for (unsigned i = 0; i <= USERS; i++) cleared[i] += UserOf(s, i).spill;

    // The bytes charged beyond what the sockets still showing data were
    // sent were not read, whatever the listing said: they are put back on
    // the users that were cleared of the most first.  A user that lies
    // about its queue was cleared of all it holds; one that reads promptly,
    // of a reply or two; and a user cannot spread its bytes over others.
    double back[USERS + 1] = {};
    std::int64_t excess = charged - kept;
    bool done[USERS + 1] = {};
    while (excess > 0) {
        int most = -1;
        for (unsigned i = 0; i <= USERS; i++)
            if (!done[i] && cleared[i] > 0 && (most < 0 || cleared[i] > cleared[most])) most = static_cast<int>(i);
        if (most < 0) break;
        done[most] = true;
        std::int64_t restored = cleared[most] < excess ? cleared[most] : excess;
        back[most] = static_cast<double>(restored) / static_cast<double>(cleared[most]);
        excess -= restored;
    }
    auto restore = [&back](unsigned user, std::int64_t bytes) -> std::int64_t {
        if (back[user] == 0.0) return 0;
        return static_cast<std::int64_t>(static_cast<double>(bytes) * back[user]) + 1;
    };

    for (unsigned i = 0; i <= USERS; i++) {
        User &u = UserOf(s, i);
        u.spill = u.spill > 0 ? restore(i, u.spill) : 0;
        u.held = u.spill;
        u.fresh = 0;
    }
    for (Destination &d : s.destinations) {
        if (!Live(s, d) || d.bytes == 0 || d.user == NO_USER) continue;
        if (d.seen != s.dump || d.queued == 0) d.bytes = restore(d.user, d.bytes);
        UserOf(s, d.user).held += d.bytes;
    }
}

// The table's index of user `uid`, the last one's without a look.
unsigned UserIndex(BudgetState &s, uid_t uid) noexcept {
    if (!s.haveLastUser || s.users[s.lastUser].uid != uid || s.users[s.lastUser].generation != s.generation) {
        s.lastUser = FindUser(s, uid);
        s.haveLastUser = true;
    }
    return s.lastUser;
}

bool Admit(BudgetState &s, unsigned user, std::int64_t held, std::int64_t cost, std::int64_t charged) noexcept {
    if (charged + cost <= s.heavyLimit && held + cost <= s.heavyLimit / Holders(s, user)) return true;
    return held + cost <= s.reserve;
}

} // namespace

namespace {
void FreeState(BudgetState *s) noexcept {
    if (s == nullptr) return;
    if (s->answer != nullptr) munmap(s->answer, DUMP_BUFFER);
    munmap(s, sizeof(BudgetState));
}

// A zero state of its own pages: mapped, not from the heap, so that
// making it touches no page but the one its figures are written to (a
// first allocation on the thread would also make the heap an arena of its
// own), and no reply calls the allocator.  Null without memory.
BudgetState *NewState() noexcept {
    void *pages = mmap(nullptr, sizeof(BudgetState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<BudgetState *>(pages);
}

// The tables of the calling thread, freed when the thread ends, a
// cancelled one included.  Kept here rather than owned by the ReplyBudget,
// so that the receive loop's frame has nothing to destroy while a
// cancellation unwinds through it.  A thread-specific key rather than a
// thread_local with a destructor: registering such a destructor allocates,
// on the receive thread, and that first allocation would give every idle
// interface's thread a heap arena of its own.
pthread_key_t stateKey;
bool stateKeyMade = false;
pthread_once_t stateKeyOnce = PTHREAD_ONCE_INIT;

void MakeStateKey() noexcept {
    stateKeyMade = pthread_key_create(&stateKey, [](void *s) { FreeState(static_cast<BudgetState *>(s)); }) == 0;
}

// Gives the thread `state` (null: none) in place of the one it had, which
// is freed.  False, and `state` freed, where the thread can keep none.
bool SetThreadState(BudgetState *state) noexcept {
    (void)pthread_once(&stateKeyOnce, MakeStateKey);
    if (!stateKeyMade) {
        FreeState(state);
        return false;
    }
    FreeState(static_cast<BudgetState *>(pthread_getspecific(stateKey)));
    if (pthread_setspecific(stateKey, state) != 0) {
        FreeState(state);
        (void)pthread_setspecific(stateKey, nullptr);
        return false;
    }
    return true;
}
} // namespace

ReplyBudget::ReplyBudget(int sock) noexcept : sock_(sock), state_(nullptr) {
    (void)SetThreadState(nullptr);
    int buffer = 0;
    socklen_t size = sizeof(buffer);
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, &size) == 0 && buffer < 2 * REQUEST_BUFFER) {
        int want = REQUEST_BUFFER;
        (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
        size = sizeof(buffer);
        if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0) buffer = 0;
        // Past net.core.wmem_max where the process may (CAP_NET_ADMIN): on a
        // machine left at the usual 208 KiB, a user's share would hold only
        // some thirty full replies.
        if (buffer < 2 * REQUEST_BUFFER &&
            setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof(want)) == 0) {
            size = sizeof(buffer);
            if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0) buffer = 0;
        }
    }
    buffer_ = buffer;
}

// The state, mapped at the first reply: an interface that is never used
// holds none of it (even its first page would be an eighth of what an idle
// interface costs in all).  Null without memory.
BudgetState *ReplyBudget::State() noexcept {
    if (state_ != nullptr || made_) return state_;
    made_ = true;
    BudgetState *made = NewState();
    if (made == nullptr || !SetThreadState(made)) return nullptr;
    state_ = made;
    BudgetState &s = *state_;
    s.buffer = buffer_;
    s.fastLimit = s.buffer / 2;
    s.heavyLimit = s.buffer / 4 * 3;
    s.reserve = s.buffer / 32 > 4 * MAX_REPLY_COST ? s.buffer / 32 : 4 * MAX_REPLY_COST;
    s.generation = 1; // every user's and destination's 0: none counts
    s.lastSlot = -1;
    s.seed = static_cast<std::uint64_t>(MonotonicNs()) ^ reinterpret_cast<std::uintptr_t>(&s);
    s.figures.sendBuffer = s.buffer;
    return state_;
}

BudgetFigures ReplyBudget::Figures() const noexcept {
    if (state_ != nullptr) return state_->figures;
    BudgetFigures none{};
    none.sendBuffer = buffer_;
    return none;
}

ssize_t ReplyBudget::Send(const void *reply, std::size_t size, const sockaddr_un &to, uid_t uid) {
    auto send = [&] {
        return sendto(sock_, reply, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), ADDRESS_SIZE);
    };
    if (State() == nullptr) return send();
    BudgetState &s = *state_;
    const std::int64_t cost = ReplyCost(size);
    // The charge is read only once the bound says it may be near the limit:
    // a server whose peers read costs one ioctl per half a buffer of replies.
    std::int64_t charged = s.bound;
    if (charged + cost > s.fastLimit) {
        charged = Charged(sock_);
        s.bound = charged < 0 ? s.buffer : charged;
        if (charged == 0) {
            s.generation++; // nothing is held anywhere: forget every count
            s.haveLastUser = false;
        }
    }

    const unsigned user = UserIndex(s, uid);
    if (charged < 0 || charged + cost > s.fastLimit) {
        // Under pressure (or with no figure, judged as under pressure).
        if (charged < 0) charged = s.buffer;
        User &u = UserOf(s, user);
        if (!Admit(s, user, u.held, cost, charged)) {
            // Withheld unless a survey clears bytes it was sent since the
            // last one: a user that does not read is refused without one.
            bool survey = u.fresh > 0 && Admit(s, user, u.held - u.fresh, cost, charged);
            if (survey && Survey(s)) {
                charged = Charged(sock_);
                if (charged < 0) charged = s.buffer;
                Reconcile(s, charged);
            }
            if (!survey || !Admit(s, user, UserOf(s, user).held, cost, charged)) {
                s.figures.withheld++;
                errno = EAGAIN;
                return -1;
            }
        }
    }

    ssize_t sent = send();
    if (sent < 0) {
        s.figures.refused++;
        return sent;
    }
    s.figures.sent++;
    s.bound += cost;
    Record(s, to.sun_path, user, cost);
    return sent;
}

void ReplyBudget::Sent(std::size_t size, const sockaddr_un &to, uid_t uid) noexcept {
    BudgetState &s = *state_;
    const std::int64_t cost = ReplyCost(size);
    s.figures.sent++;
    s.bound += cost;
    Record(s, to.sun_path, UserIndex(s, uid), cost);
}

void ReplyBudget::SendAll(const Outgoing *replies, int n) {
    constexpr int MOST = 64;
    std::int64_t total = 0;
    for (int k = 0; k < n; k++) total += ReplyCost(replies[k].size);
    if (n < 2 || n > MOST || State() == nullptr || state_->bound + total > state_->fastLimit) {
        for (int k = 0; k < n; k++) (void)Send(replies[k].bytes, replies[k].size, *replies[k].to, replies[k].uid);
        return;
    }
    // Every one of them is sent by the rule (the bound and their costs stay
    // below half the buffer), so they go in one call, and are booked after
    // in their order, as they would have been one by one.
    mmsghdr msgs[MOST];
    iovec iovs[MOST];
    for (int k = 0; k < n; k++) {
        iovs[k] = iovec{const_cast<void *>(replies[k].bytes), replies[k].size};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr_un *>(replies[k].to);
        msgs[k].msg_hdr.msg_namelen = ADDRESS_SIZE;
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    for (int at = 0; at < n;) {
        const int sent = sendmmsg(sock_, msgs + at, static_cast<unsigned>(n - at), MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // The kernel refused the reply at `at` (the call stops at the
            // first it refuses): it is lost, the others still go.
            state_->figures.refused++;
            at++;
            continue;
        }
        for (int k = at; k < at + sent; k++) Sent(replies[k].size, *replies[k].to, replies[k].uid);
        at += sent;
    }
}

} // namespace qx
