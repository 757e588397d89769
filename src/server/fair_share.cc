// SPDX-License-Identifier: MIT
#include "fair_share.h"

#include <sys/mman.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/message.h"
#include "core/registry.h"
#include "disposer.h"

namespace qx {

namespace {

// What is kept of it: the credentials and the time stamp.
constexpr std::size_t KEPT_CONTROL = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec));

} // namespace

// A datagram as received: the whole receive buffer.
struct BacklogEntry {
    unsigned char bytes[MESSAGE_SIZE];
    sockaddr_un from;
    socklen_t fromLen;
    std::size_t size;
    alignas(cmsghdr) unsigned char control[RECEIVE_CONTROL_SPACE];
    std::size_t controlLen;
};

namespace {

// A datagram kept: its bytes at their own size.
struct Held {
    unsigned char *bytes;
    std::size_t size;
    sockaddr_un from;
    socklen_t fromLen;
    alignas(cmsghdr) unsigned char control[KEPT_CONTROL];
    std::size_t controlLen;
    std::uint64_t stamp;
    std::uint64_t seq; // the order of arrival in the backlog
    uid_t uid;
    int next; // in its endpoint's queue, or in the free list; -1 at the end
    int prev; // in its endpoint's queue; -1 at the head
};

// One sender's requests: a user's endpoint (its address).  A lane with
// requests is in its bucket's chain (found by its sender in one look) and
// in its user's heap (the next of the user's turns at the top); an empty
// one is in neither, and its place is on the free list.
struct Lane {
    uid_t uid;
    sockaddr_un from;
    int head; // oldest
    int tail; // newest
    int count;
    std::uint64_t served; // requests served, counted from where it joined the others
    int user;  // index into the users
    int chain; // the next lane of its bucket, or of the free list; -1 at the end
    int place; // in its user's heap
    int bucket;
    std::uint64_t headSeq; // the oldest request's order of arrival
};

// A user, for the turns among users: `served` as for a lane.  Its waiting
// lanes in a heap, the one served least first, a tie to the oldest
// request (only the top changes its key, when it is served).
struct User {
    uid_t uid;
    int held;
    std::uint64_t served;
    int *heap;
    int lanes;    // in the heap
    int heapRoom; // the heap's places
};

} // namespace

struct Backlog {
    Held *held = nullptr;  // `room` of them, grown on demand
    Lane *lanes = nullptr; // as many as `room`: at most one per request
    User *users = nullptr; // as many as `room`
    int *buckets = nullptr; // `room` of them (a power of two): the first lane of each chain
    int room = 0;
    int laneCount = 0; // lanes ever used; the free ones are chained from freeLane
    int freeLane = -1;
    int waitingLanes = 0; // lanes with requests
    int userCount = 0;
    std::uint64_t seed = 0; // of the senders' hash: a sender cannot choose whom it shares a chain with
    std::uint64_t seq = 0;
    int freeHead = -1;
    int count = 0;
    std::size_t bytes = 0;
    unsigned long dropped = 0;
    BacklogEntry *batch = nullptr; // DRAIN_BATCH of them, for the drain's receives

    Backlog() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        seed = (static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec)) ^
               reinterpret_cast<std::uintptr_t>(this);
    }
    Backlog(const Backlog &) = delete;
    Backlog &operator=(const Backlog &) = delete;
    ~Backlog() {
        for (int i = 0; i < room; i++) std::free(held[i].bytes);
        std::free(held);
        std::free(lanes);
        for (int i = 0; i < userCount; i++) std::free(users[i].heap);
        std::free(users);
        std::free(buckets);
        delete[] batch;
    }
};

namespace {

// The datagram just received into `e`: descriptors to the disposer, the
// credentials and time stamp kept in `h`, the user read.
void Keep(const BacklogEntry &e, const msghdr &got, Held *h) {
    h->controlLen = 0;
    h->uid = NO_UID;
    h->stamp = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&got); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&got), c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            DisposeOfPassed(c);
            continue;
        }
        const bool creds = c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred));
        const bool stamp = c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len == CMSG_LEN(sizeof(timespec));
        if (!creds && !stamp) continue;
        if (creds) {
            ucred who{};
            std::memcpy(&who, CMSG_DATA(c), sizeof(who));
            h->uid = who.uid;
        } else {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            h->stamp = static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(at.tv_nsec);
        }
        const std::size_t space = CMSG_SPACE(c->cmsg_len - CMSG_LEN(0));
        if (h->controlLen + space > sizeof(h->control)) continue;
        std::memcpy(h->control + h->controlLen, c, c->cmsg_len);
        h->controlLen += space;
    }
    h->from = e.from;
    h->fromLen = e.fromLen;
    h->size = e.size;
}


std::uint64_t SenderHash(const Backlog &b, uid_t uid, const sockaddr_un &from) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&from);
    std::uint64_t h = b.seed ^ uid;
    std::size_t off = 0;
    for (; off + 8 <= sizeof(from); off += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + off, sizeof(word));
        h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    for (; off < sizeof(from); off++) h = (h ^ bytes[off]) * 0x100000001b3ULL;
    h ^= h >> 32;
    return h;
}

int BucketOf(const Backlog &b, uid_t uid, const sockaddr_un &from) {
    return static_cast<int>(SenderHash(b, uid, from) & static_cast<std::uint64_t>(b.room - 1));
}

// The lane that holds requests of this sender, or -1.
int LaneOf(Backlog &b, uid_t uid, const sockaddr_un &from) {
    if (b.buckets == nullptr) return -1;
    for (int i = b.buckets[BucketOf(b, uid, from)]; i >= 0; i = b.lanes[i].chain) {
        if (b.lanes[i].uid == uid && std::memcmp(&b.lanes[i].from, &from, sizeof(from)) == 0) return i;
    }
    return -1;
}

User *UserOf(Backlog &b, uid_t uid) {
    for (int i = 0; i < b.userCount; i++)
        if (b.users[i].uid == uid) return &b.users[i];
    return nullptr;
}

// Whether lane `x` takes its turn before lane `y` of the same user.
bool Before(const Backlog &b, int x, int y) {
    const Lane &l = b.lanes[x];
    const Lane &m = b.lanes[y];
    if (l.served != m.served) return l.served < m.served;
    return l.headSeq < m.headSeq;
}

void Put(Backlog &b, User &u, int place, int lane) {
    u.heap[place] = lane;
    b.lanes[lane].place = place;
}

void SiftUp(Backlog &b, User &u, int place) {
    const int lane = u.heap[place];
    while (place > 0) {
        const int parent = (place - 1) / 2;
        if (!Before(b, lane, u.heap[parent])) break;
        Put(b, u, place, u.heap[parent]);
        place = parent;
    }
    Put(b, u, place, lane);
}

void SiftDown(Backlog &b, User &u, int place) {
    const int lane = u.heap[place];
    for (;;) {
        int child = 2 * place + 1;
        if (child >= u.lanes) break;
        if (child + 1 < u.lanes && Before(b, u.heap[child + 1], u.heap[child])) child++;
        if (!Before(b, u.heap[child], lane)) break;
        Put(b, u, place, u.heap[child]);
        place = child;
    }
    Put(b, u, place, lane);
}

// Room in the user's heap for one lane more; false without memory.
bool HeapRoom(User &u) {
    if (u.lanes < u.heapRoom) return true;
    const int room = u.heapRoom == 0 ? 8 : 2 * u.heapRoom;
    auto *heap = static_cast<int *>(std::realloc(u.heap, sizeof(int) * static_cast<std::size_t>(room)));
    if (heap == nullptr) return false;
    u.heap = heap;
    u.heapRoom = room;
    return true;
}

// A lane that has just had its first request filed: into its bucket and
// its user's heap (HeapRoom made room).
void Join(Backlog &b, int lane) {
    Lane &l = b.lanes[lane];
    User &u = b.users[l.user];
    l.bucket = BucketOf(b, l.uid, l.from);
    l.chain = b.buckets[l.bucket];
    b.buckets[l.bucket] = lane;
    Put(b, u, u.lanes++, lane);
    SiftUp(b, u, l.place);
    b.waitingLanes++;
}

// A lane whose last request has gone: out of its bucket and its user's
// heap, onto the free list.
void Leave(Backlog &b, int lane) {
    Lane &l = b.lanes[lane];
    User &u = b.users[l.user];
    for (int *at = &b.buckets[l.bucket]; *at >= 0; at = &b.lanes[*at].chain) {
        if (*at == lane) {
            *at = l.chain;
            break;
        }
    }
    const int place = l.place;
    const int last = u.heap[--u.lanes];
    if (place < u.lanes) {
        Put(b, u, place, last);
        SiftUp(b, u, place);
        SiftDown(b, u, b.lanes[last].place);
    }
    l.chain = b.freeLane;
    b.freeLane = lane;
    b.waitingLanes--;
}

// The requests `uid` holds, over all its endpoints.
int UserHeld(Backlog &b, uid_t uid) {
    const User *u = UserOf(b, uid);
    return u != nullptr ? u->held : 0;
}

// The endpoint that holds the most of the user that holds the most (its
// uid in *uid); -1 when nothing is held.
int MostHeld(Backlog &b, uid_t *uid) {
    const User *most = nullptr;
    for (int i = 0; i < b.userCount; i++)
        if (b.users[i].held > 0 && (most == nullptr || b.users[i].held > most->held)) most = &b.users[i];
    if (most == nullptr) return -1;
    *uid = most->uid;
    int lane = -1;
    for (int k = 0; k < most->lanes; k++) {
        const int i = most->heap[k];
        if (lane < 0 || b.lanes[i].count > b.lanes[lane].count) lane = i;
    }
    return lane;
}

// Room for one more held request; false when the backlog may not grow.
bool Grow(Backlog &b) {
    if (b.freeHead >= 0) return true;
    if (b.room >= BACKLOG_MOST) return false;
    const int room = b.room == 0 ? 64 : std::min(2 * b.room, BACKLOG_MOST);
    auto *held = static_cast<Held *>(std::realloc(b.held, sizeof(Held) * static_cast<std::size_t>(room)));
    if (held == nullptr) return false;
    b.held = held;
    auto *lanes = static_cast<Lane *>(std::realloc(b.lanes, sizeof(Lane) * static_cast<std::size_t>(room)));
    if (lanes == nullptr) return false;
    b.lanes = lanes;
    auto *users = static_cast<User *>(std::realloc(b.users, sizeof(User) * static_cast<std::size_t>(room)));
    if (users == nullptr) return false;
    b.users = users;
    auto *buckets = static_cast<int *>(std::malloc(sizeof(int) * static_cast<std::size_t>(room)));
    if (buckets == nullptr) return false;
    std::free(b.buckets);
    b.buckets = buckets;
    for (int i = room - 1; i >= b.room; i--) {
        b.held[i].bytes = nullptr;
        b.held[i].next = b.freeHead;
        b.freeHead = i;
    }
    b.room = room;
    // The chains again, for the new number of buckets.
    for (int i = 0; i < room; i++) b.buckets[i] = -1;
    for (int i = 0; i < b.laneCount; i++) {
        Lane &l = b.lanes[i];
        if (l.count == 0) continue;
        l.bucket = BucketOf(b, l.uid, l.from);
        l.chain = b.buckets[l.bucket];
        b.buckets[l.bucket] = i;
    }
    return true;
}

void Release(Backlog &b, int i) {
    b.bytes -= b.held[i].size;
    std::free(b.held[i].bytes);
    b.held[i].bytes = nullptr;
    b.held[i].next = b.freeHead;
    b.freeHead = i;
    b.count--;
}

// Drops the newest request of `lane`.
void DropNewest(Backlog &b, int lane) {
    Lane &l = b.lanes[lane];
    const int gone = l.tail;
    if (l.count == 1) {
        l.head = l.tail = -1;
    } else {
        const int before = b.held[gone].prev;
        b.held[before].next = -1;
        l.tail = before;
    }
    l.count--;
    b.users[l.user].held--;
    Release(b, gone);
    b.dropped++;
    if (l.count == 0) Leave(b, lane);
}

// Files the datagram in `e` under its user, by the rule of the header;
// returns the lane it went to, or -1 when it was dropped.
int File(Backlog &b, const BacklogEntry &e, const msghdr &got) {
    Held incoming;
    Keep(e, got, &incoming);
    int lane = LaneOf(b, incoming.uid, incoming.from);
    while (b.count >= BACKLOG_MOST || b.bytes + incoming.size > BACKLOG_BYTES || !Grow(b)) {
        uid_t mostUid = 0;
        const int most = MostHeld(b, &mostUid);
        const int mine = lane >= 0 ? b.lanes[lane].count : 0;
        const bool dropThis = most < 0 || (incoming.uid == mostUid ? mine >= b.lanes[most].count
                                                                    : UserHeld(b, incoming.uid) >= UserHeld(b, mostUid));
        if (dropThis) {
            b.dropped++;
            return -1;
        }
        DropNewest(b, most);
    }
    incoming.bytes = static_cast<unsigned char *>(std::malloc(incoming.size > 0 ? incoming.size : 1));
    if (incoming.bytes == nullptr) {
        b.dropped++;
        return -1;
    }
    std::memcpy(incoming.bytes, e.bytes, incoming.size);
    User *user = UserOf(b, incoming.uid);
    if (user == nullptr || user->held == 0) {
        // A user that joins starts level with the users that wait, so
        // that it neither jumps ahead of them nor waits behind all they
        // hold.
        std::uint64_t level = 0;
        bool others = false;
        for (int i = 0; i < b.userCount; i++) {
            if (b.users[i].held == 0 || b.users[i].uid == incoming.uid) continue;
            level = others ? std::min(level, b.users[i].served) : b.users[i].served;
            others = true;
        }
        if (user == nullptr) {
            for (int i = 0; i < b.userCount && user == nullptr; i++)
                if (b.users[i].held == 0) user = &b.users[i];
            if (user == nullptr) {
                user = &b.users[b.userCount++];
                *user = User{incoming.uid, 0, 0, nullptr, 0, 0};
            }
            user->uid = incoming.uid;
            user->served = 0;
        }
        user->served = std::max(user->served, level);
    }
    if (lane < 0 && !HeapRoom(*user)) {
        std::free(incoming.bytes);
        b.dropped++;
        return -1;
    }
    const bool joins = lane < 0;
    if (joins) {
        // So does a sender among the user's others that wait: level with
        // the one served least.
        const std::uint64_t level = user->lanes > 0 ? b.lanes[user->heap[0]].served : 0;
        if (b.freeLane >= 0) {
            lane = b.freeLane;
            b.freeLane = b.lanes[lane].chain;
        } else {
            lane = b.laneCount++;
        }
        b.lanes[lane] = Lane{incoming.uid, incoming.from, -1, -1, 0, level, static_cast<int>(user - b.users), -1, -1, -1, 0};
    }
    user->held++;
    incoming.seq = ++b.seq;
    const int slot = b.freeHead;
    b.freeHead = b.held[slot].next;
    incoming.next = -1;
    Lane &l = b.lanes[lane];
    incoming.prev = l.count == 0 ? -1 : l.tail;
    b.held[slot] = incoming;
    if (l.count == 0) {
        l.head = slot;
        l.headSeq = incoming.seq;
    } else {
        b.held[l.tail].next = slot;
    }
    l.tail = slot;
    l.count++;
    b.count++;
    b.bytes += incoming.size;
    if (joins) Join(b, lane);
    return lane;
}

void Prepare(msghdr *m, iovec *iov, BacklogEntry &e) {
    *m = msghdr{};
    iov->iov_base = e.bytes;
    iov->iov_len = MESSAGE_SIZE;
    m->msg_name = &e.from;
    m->msg_namelen = sizeof(e.from);
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    m->msg_control = e.control;
    m->msg_controllen = sizeof(e.control);
}

// The lane whose turn is next: of the users that wait, the one served
// least (from where it joined), and of its endpoints the one served least;
// a tie goes to the oldest request.
int NextLane(Backlog &b) {
    int lane = -1;
    const User *best = nullptr;
    for (int i = 0; i < b.userCount; i++) {
        const User &u = b.users[i];
        if (u.lanes == 0) continue;
        const int top = u.heap[0];
        if (best != nullptr) {
            if (u.served > best->served) continue;
            if (u.served == best->served && b.lanes[top].headSeq > b.lanes[lane].headSeq) continue;
        }
        lane = top;
        best = &u;
    }
    return lane;
}

} // namespace

namespace {

// The spare entry, from pages of its own rather than the heap: it is made
// at the first receive, on the receive thread, where a first allocation
// would give the thread a heap arena of its own, and its pages stay zero
// pages (nothing resident) until a second datagram lands in them.
BacklogEntry *NewSpare() noexcept {
    void *pages = mmap(nullptr, sizeof(BacklogEntry), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : new (pages) BacklogEntry;
}

} // namespace

FairShare::~FairShare() {
    delete backlog_;
    if (spare_ != nullptr) munmap(spare_, sizeof(BacklogEntry));
}

unsigned long FairShare::Dropped() const noexcept { return backlog_ != nullptr ? backlog_->dropped : 0; }

bool FairShare::Holding() const noexcept { return backlog_ != nullptr && backlog_->count > 0; }

int FairShare::Waiting(std::uint64_t *stamp) noexcept {
    if (backlog_ == nullptr || backlog_->count == 0) return 0;
    const int lane = NextLane(*backlog_);
    *stamp = backlog_->held[backlog_->lanes[lane].head].stamp;
    return backlog_->count;
}

int FairShare::Senders() const noexcept {
    return backlog_ != nullptr ? backlog_->waitingLanes : 0;
}

// Empties the kernel's queue into the backlog, DRAIN_BATCH datagrams a
// receive, DRAIN_MOST at most.
void FairShare::Drain(int sock) {
    Backlog &b = *backlog_;
    if (b.batch == nullptr) b.batch = new (std::nothrow) BacklogEntry[DRAIN_BATCH];
    const int batch = b.batch != nullptr ? DRAIN_BATCH : 1;
    BacklogEntry *entries = b.batch != nullptr ? b.batch : spare_;
    mmsghdr msgs[DRAIN_BATCH];
    iovec iovs[DRAIN_BATCH];
    for (int taken = 0; taken < DRAIN_MOST;) {
        const int want = std::min(batch, DRAIN_MOST - taken);
        for (int k = 0; k < want; k++) {
            msgs[k].msg_len = 0;
            Prepare(&msgs[k].msg_hdr, &iovs[k], entries[k]);
        }
        const int got = recvmmsg(sock, msgs, static_cast<unsigned>(want), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (int k = 0; k < got; k++) {
            entries[k].size = msgs[k].msg_len;
            entries[k].fromLen = msgs[k].msg_hdr.msg_namelen;
            File(b, entries[k], msgs[k].msg_hdr);
        }
        taken += got;
        if (got < want) break;
    }
}

// The backlog is not empty: the kernel's queue is emptied into it first,
// then the next user's oldest request is handed out as a receive would.
ssize_t FairShare::Drained(int sock, msghdr *msg) {
    Backlog &b = *backlog_;
    Drain(sock);
    const int lane = NextLane(b);
    Lane &l = b.lanes[lane];
    l.served++;
    User &servedUser = b.users[l.user];
    servedUser.served++;
    servedUser.held--;
    const int at = l.head;
    const Held &h = b.held[at];
    l.head = h.next;
    if (--l.count == 0) {
        l.tail = -1;
        Leave(b, lane);
    } else {
        b.held[l.head].prev = -1;
        l.headSeq = b.held[l.head].seq;
        SiftDown(b, servedUser, l.place); // its key grew: served once more, a newer head
    }

    std::memcpy(msg->msg_iov[0].iov_base, h.bytes, std::min(h.size, msg->msg_iov[0].iov_len));
    std::memcpy(msg->msg_name, &h.from, std::min<std::size_t>(h.fromLen, msg->msg_namelen));
    msg->msg_namelen = h.fromLen;
    std::memcpy(msg->msg_control, h.control, std::min(h.controlLen, msg->msg_controllen));
    msg->msg_controllen = h.controlLen;
    msg->msg_flags = 0;
    const auto size = static_cast<ssize_t>(h.size);
    Release(b, at);
    return size;
}

ssize_t FairShare::Receive(int sock, msghdr *msg, int flags, bool lookBehind) {
    if (backlog_ != nullptr && backlog_->count > 0) return Drained(sock, msg);
    if (spare_ == nullptr && lookBehind) spare_ = NewSpare();
    if (!lookBehind || spare_ == nullptr) return recvmsg(sock, msg, MSG_CMSG_CLOEXEC | flags);
    return ReceiveTwo(sock, msg, flags);
}

// A frame of its own, so that the one-slot receive above, a cancellation
// point, runs with no arrays declared after it in its frame (slots that
// AddressSanitizer marks out of scope until their declaration, and that an
// unwinding leaves so: see NextRequest in server_thread.cc).
ssize_t FairShare::ReceiveTwo(int sock, msghdr *msg, int flags) {
    mmsghdr two[2]{};
    two[0].msg_hdr = *msg;
    iovec iov;
    Prepare(&two[1].msg_hdr, &iov, *spare_);
    const int n = recvmmsg(sock, two, 2, MSG_CMSG_CLOEXEC | MSG_WAITFORONE | flags, nullptr);
    if (n <= 0) return -1;
    msg->msg_namelen = two[0].msg_hdr.msg_namelen;
    msg->msg_controllen = two[0].msg_hdr.msg_controllen;
    msg->msg_flags = two[0].msg_hdr.msg_flags;
    if (n == 2) {
        // Another request was queued behind this one: until the backlog is
        // empty again, the users are served in turn.
        spare_->size = two[1].msg_len;
        spare_->fromLen = two[1].msg_hdr.msg_namelen;
        if (backlog_ == nullptr) backlog_ = new (std::nothrow) Backlog();
        if (backlog_ != nullptr) {
            File(*backlog_, *spare_, two[1].msg_hdr);
        } else {
            for (cmsghdr *c = CMSG_FIRSTHDR(&two[1].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&two[1].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) DisposeOfPassed(c);
        }
    }
    return static_cast<ssize_t>(two[0].msg_len);
}

} // namespace qx
