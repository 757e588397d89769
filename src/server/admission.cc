// SPDX-License-Identifier: MIT
#include "admission.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "access.h"
#include "core/message.h"
#include "core/registry.h"
#include "devnode/nodes.h"
#include "shm/region.h"

namespace qx {

// One client endpoint and the verdict it holds. Address, pid, uid and gid together form the key;
// the other fields mean something only while inUse is set.
struct Admission {
    sockaddr_un addr;
    pid_t pid;
    uid_t uid;
    gid_t gid;
    bool inUse;
    bool allowed;
    int opens;           // opens answered 0 and not closed yet
    std::uint64_t used;  // the table's clock at the last request
};

struct AdmissionTable {
    Admission entries[ADMISSION_ROOM];
    // Only a hint for Find, which compares the entry again before using it; -1 when there is none.
    int last = -1;             // the entry the previous request had
    std::uint64_t clock = 0;
};

namespace {

// Compares all 110 address bytes, which works because Admit brings only full-length names to the
// table.
bool Same(const Admission &a, const sockaddr_un &sender, const ucred &creds) {
    return a.inUse && a.pid == creds.pid && a.uid == creds.uid && a.gid == creds.gid &&
           std::memcmp(&a.addr, &sender, sizeof(sender)) == 0;
}

int Find(const AdmissionTable &t, const sockaddr_un &sender, const ucred &creds) {
    if (t.last >= 0 && Same(t.entries[t.last], sender, creds)) return t.last;
    for (int i = 0; i < ADMISSION_ROOM; i++)
        if (Same(t.entries[i], sender, creds)) return i;
    return -1;
}

// A free entry, or the one used longest ago (those that never opened go
// first).
int Room(const AdmissionTable &t) {
    int oldest = -1;
    int oldestOpen = -1;
    for (int i = 0; i < ADMISSION_ROOM; i++) {
        const Admission &a = t.entries[i];
        if (!a.inUse) return i;
        // Picks which of the two candidates this entry competes for. With opens 0 at clock 9
        // against opens 2 at clock 3, the first is evicted although it was used later.
        int &best = a.opens == 0 ? oldest : oldestOpen;
        if (best < 0 || a.used < t.entries[best].used) best = i;
    }
    // Never -1 here: a full table has set at least one of the two.
    return oldest >= 0 ? oldest : oldestOpen;
}

} // namespace

bool JudgeByNode(const InterfaceRecord *record, const ucred &creds) {
    struct stat node;
    // The sign is tested before the cast, which would turn -1 into a huge unsigned id.
    if (record->id < 0 || !NodeMadeHere(static_cast<unsigned>(record->id), &node)) return true;
    return MayOpenNode(node, creds);
}

Admissions::~Admissions() { delete table_; }

bool Admissions::Admit(const InterfaceRecord *record, std::int32_t type, const sockaddr_un &sender, bool full,
                       const ucred &creds) {
    // Paths that return without choosing an entry leave -1, so Settle then changes nothing.
    current_ = -1;
    const bool opening = type == MSG_OPEN || type == MSG_SHM_OFFER;
    if (!full) return JudgeByNode(record, creds);
    if (table_ == nullptr) {
        table_ = new (std::nothrow) AdmissionTable();
        if (table_ == nullptr) return JudgeByNode(record, creds); // judged every time, as before
    }
    AdmissionTable &t = *table_;
    int i = Find(t, sender, creds);
    if (i >= 0 && !opening) {
        Admission &a = t.entries[i];
        a.used = ++t.clock;
        t.last = i;
        current_ = i;
        return a.allowed;
    }
    const bool verdict = JudgeByNode(record, creds);
    if (i < 0) {
        i = Room(t);
        Admission &a = t.entries[i];
        // Wipes what an evicted endpoint left, above all its opens, which would otherwise keep the
        // new verdict alive too long.
        a = Admission{};
        a.addr = sender;
        a.pid = creds.pid;
        a.uid = creds.uid;
        a.gid = creds.gid;
        a.inUse = true;
        a.allowed = verdict;
    } else if (verdict || t.entries[i].opens == 0) {
        // A refused open takes nothing from the opens before it.
        t.entries[i].allowed = verdict;
    }
    Admission &a = t.entries[i];
    a.used = ++t.clock;
    t.last = i;
    current_ = i;
    // The fresh verdict, not a.allowed: a refused reopen is itself refused while the entry may
    // stay allowed.
    return verdict;
}

void Admissions::Settle(std::int32_t type, std::int32_t status) noexcept {
    if (table_ == nullptr || current_ < 0) return;
    Admission &a = table_->entries[current_];
    // Offers are judged like opens but not counted here.
    if (type == MSG_OPEN && status == 0) {
        a.opens++;
    } else if (type == MSG_CLOSE) {
        if (a.opens > 0) a.opens--;
        // With opens at 2, the first close keeps the verdict and the second frees the entry. A
        // close with none counted frees it too.
        if (a.opens == 0) {
            a.inUse = false;
            if (table_->last == current_) table_->last = -1;
        }
    }
    current_ = -1;
}

} // namespace qx
