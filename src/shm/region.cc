// SPDX-License-Identifier: MIT
#include "region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/endpoint.h"

#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef MFD_ALLOW_SEALING
#define MFD_ALLOW_SEALING 0x0002U
#endif
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#endif
#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif
#ifndef HUGETLBFS_MAGIC
#define HUGETLBFS_MAGIC 0x958458f6
#endif

namespace qx {
namespace {

constexpr const char *REGION_NAME = "qxtvointrfc-region";

bool EnvironmentAllows() {
    const char *value = std::getenv("QX_FAST_PATH");
    if (value == nullptr) return true;
    return std::strcmp(value, "0") != 0 && std::strcmp(value, "off") != 0;
}

// 0: not decided yet, 1: allowed, 2: not.
std::atomic<int> allowed{0};

} // namespace

bool FastPathAllowed() noexcept {
    int verdict = allowed.load(std::memory_order_acquire);
    if (verdict == 0) {
        // Two threads that decide at once decide the same.
        verdict = EnvironmentAllows() ? 1 : 2;
        allowed.store(verdict, std::memory_order_release);
    }
    return verdict == 1;
}

Region *MakeRegion(int *fd) {
    *fd = -1;
    int made = static_cast<int>(syscall(SYS_memfd_create, REGION_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (made < 0) return nullptr;
    NoCancelDescriptor memfd(made);
    // No permission for anyone: a process of the same user could otherwise
    // open it again through /proc/<pid>/fd while it is open here and write
    // replies into it.  Descriptors already open keep their access.
    if (fchmod(memfd.get(), 0) != 0) return nullptr;
    if (ftruncate(memfd.get(), static_cast<off_t>(REGION_SIZE)) != 0) return nullptr;
    if (fcntl(memfd.get(), F_ADD_SEALS, static_cast<int>(REGION_SEALS_NEEDED)) != 0) return nullptr;
    void *at = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    if (at == MAP_FAILED) return nullptr;
    if (madvise(at, REGION_SIZE, MADV_DONTFORK) != 0) {
        int saved = errno;
        munmap(at, REGION_SIZE);
        errno = saved;
        return nullptr;
    }
    *fd = memfd.Release();
    return static_cast<Region *>(at);
}

Region *MapOfferedRegion(int fd) {
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(REGION_SIZE))
        return nullptr;
    // A memfd lives on the kernel's internal tmpfs (or hugetlbfs); sealing
    // is known only there.  The seals are what keep the size.
    struct statfs fs{};
    if (fstatfs(fd, &fs) != 0 ||
        (static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC && static_cast<unsigned long>(fs.f_type) != HUGETLBFS_MAGIC))
        return nullptr;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & REGION_SEALS_NEEDED) != REGION_SEALS_NEEDED) return nullptr;
    // Sealed, so the size read above is the size for good.
    void *at = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    if (madvise(at, REGION_SIZE, MADV_DONTFORK) != 0) {
        munmap(at, REGION_SIZE);
        return nullptr;
    }
    return static_cast<Region *>(at);
}

void UnmapRegion(Region *region) noexcept {
    if (region != nullptr) munmap(region, REGION_SIZE);
}

std::size_t CopyOutOfRegion(InterfaceMessage *out, const unsigned char *slot) noexcept {
    auto *bytes = reinterpret_cast<unsigned char *>(out);
    std::memcpy(bytes, slot, HEADER_SIZE);
    // Read once, from the copy: the peer may change the slot meanwhile.
    const std::uint32_t claimed = out->len;
    const std::uint32_t len = std::min(claimed, MAX_PAYLOAD);
    std::memcpy(out->data, slot + HEADER_SIZE, len);
    out->data[len] = 0;
    return DatagramSize(len);
}

} // namespace qx
