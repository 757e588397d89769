// SPDX-License-Identifier: MIT
// qxhealthctl exec [--] PROGRAM [ARGS...]: runs PROGRAM with the preload
// shim first in LD_PRELOAD, after it whatever LD_PRELOAD the user had.
#include "exec.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// QX_INSTALL_LIBDIR and QX_INSTALL_FULL_LIBDIR come from the build: the
// library directory, relative to the prefix and in full.

namespace {

constexpr const char *kShimName = "libqxtvointrfc64-preload.so";

std::string Directory(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// Each entry of LD_PRELOAD, which the dynamic linker splits at blanks and
// colons.
std::vector<std::string> PreloadEntries(const char *value) {
    std::vector<std::string> entries;
    std::string current;
    for (const char *p = value != nullptr ? value : ""; ; p++) {
        if (*p == '\0' || *p == ':' || *p == ' ' || *p == '\t') {
            if (!current.empty()) entries.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return entries;
}

void PrintUsage(std::FILE *to) {
    std::fprintf(to,
                 "Usage: qxhealthctl exec [--] PROGRAM [ARGS...]\n"
                 "Runs PROGRAM with %s preloaded, so that its open, ioctl and close of\n"
                 "zelhealth nodes reach their drivers; LD_PRELOAD keeps what it had, after the shim.\n"
                 "Exit status: PROGRAM's; 1 no shim found, 2 usage, 126 PROGRAM cannot be run,\n"
                 "127 PROGRAM not found.\n",
                 kShimName);
}

int Usage(const char *message) {
    std::fprintf(stderr, "qxhealthctl: %s\n", message);
    PrintUsage(stderr);
    return 2;
}

} // namespace

const char *QxhealthctlPreloadShim(const char *self) {
    static std::string found;
    char exe[PATH_MAX];
    if (self == nullptr) {
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return "";
        exe[n] = '\0';
        self = exe;
    }
    const std::string here = Directory(self);
    // The build tree (tools/ or tests/ beside src/preload/), then an
    // install relative to this program (bin/ beside the library
    // directory), then the prefix the build was configured with.
    const std::string candidates[] = {
        here + "/../src/preload/" + kShimName,
        here + "/../" + QX_INSTALL_LIBDIR + "/" + kShimName,
        std::string(QX_INSTALL_FULL_LIBDIR) + "/" + kShimName,
    };
    for (const std::string &candidate : candidates) {
        if (!Readable(candidate)) continue;
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) == nullptr) continue;
        found = resolved;
        return found.c_str();
    }
    return "";
}

int QxhealthctlExec(int argc, char **argv) {
    int first = 1;
    if (first < argc && (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) first++;
    if (first >= argc) return Usage("exec wants a PROGRAM");
    if (argv[first][0] == '\0') return Usage("exec wants a PROGRAM, not an empty name");

    const std::string shim = QxhealthctlPreloadShim();
    if (shim.empty()) {
        std::fprintf(stderr,
                     "qxhealthctl: exec: %s is neither in this build tree nor installed in %s\n",
                     kShimName, QX_INSTALL_FULL_LIBDIR);
        return 1;
    }
    if (shim.find_first_of(": \t") != std::string::npos) {
        std::fprintf(stderr, "qxhealthctl: exec: %s: LD_PRELOAD cannot name a path with a colon or a blank\n",
                     shim.c_str());
        return 1;
    }

    // The user's entries follow, less the shim itself (named any way).
    std::string preload = shim;
    for (const std::string &entry : PreloadEntries(std::getenv("LD_PRELOAD"))) {
        char resolved[PATH_MAX];
        if (realpath(entry.c_str(), resolved) != nullptr && shim == resolved) continue;
        preload += ":" + entry;
    }
    if (setenv("LD_PRELOAD", preload.c_str(), 1) != 0) {
        std::perror("qxhealthctl: exec: setenv");
        return 1;
    }

    execvp(argv[first], argv + first);
    int err = errno;
    std::fprintf(stderr, "qxhealthctl: exec: %s: %s\n", argv[first], std::strerror(err));
    return err == ENOENT ? 127 : 126;
}
