// SPDX-License-Identifier: MIT
// qxhealthctl record -o FILE [--] PROGRAM [ARGS...]: runs PROGRAM as exec
// does, with QX_RECORD_FD naming FILE, where the library writes a line for
// each routed call of PROGRAM and of the children that inherit it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec.h"
#include "record_commands.h"

namespace {

void PrintUsage(std::FILE *to) {
    std::fputs("Usage: qxhealthctl record -o FILE [--] PROGRAM [ARGS...]\n"
               "Runs PROGRAM as qxhealthctl exec does, and writes each open, ioctl and close\n"
               "that reaches a driver to FILE, one JSON line per call (qxhealthctl(1) and\n"
               "docs/RECORD.md give the line).  FILE is made new, with mode 0600; an existing\n"
               "FILE or a link there is refused.\n"
               "Exit status: PROGRAM's; 1 FILE cannot be made or no shim found, 2 usage,\n"
               "126 PROGRAM cannot be run, 127 PROGRAM not found.\n",
               to);
}

int Usage(const char *message) {
    std::fprintf(stderr, "qxhealthctl: %s\n", message);
    PrintUsage(stderr);
    return 2;
}

} // namespace

int QxhealthctlRecord(int argc, char **argv) {
    int i = 1;
    const char *file = nullptr;
    while (i < argc) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "-o") == 0 || std::strcmp(argv[i], "--output") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage("record -o wants a FILE");
            file = argv[i + 1];
            i += 2;
            continue;
        }
        break;
    }
    if (file == nullptr) return Usage("record wants -o FILE");
    if (i < argc && std::strcmp(argv[i], "--") == 0) i++;
    if (i >= argc || argv[i][0] == '\0') return Usage("record wants a PROGRAM");

    // Made new, never through a link, readable by its owner alone; appended
    // to, so that the lines of several processes never overwrite each other.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "qxhealthctl: record: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    struct stat made {};
    if (fchmod(fd, 0600) != 0 || fstat(fd, &made) != 0) {
        std::fprintf(stderr, "qxhealthctl: record: %s: %s\n", file, std::strerror(errno));
        close(fd);
        return 1;
    }
    // The program and its children inherit the descriptor.
    if (fd < 3) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
    }
    // The library writes only while the descriptor is still this file.
    const std::string named = std::to_string(fd) + ":" + std::to_string(made.st_dev) + ":" +
                              std::to_string(made.st_ino);
    if (fd < 0 || fcntl(fd, F_SETFD, 0) != 0 || setenv("QX_RECORD_FD", named.c_str(), 1) != 0) {
        std::fprintf(stderr, "qxhealthctl: record: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<char *> args{const_cast<char *>("exec"), const_cast<char *>("--")};
    for (int k = i; k < argc; k++) args.push_back(argv[k]);
    args.push_back(nullptr);
    int status = QxhealthctlExec(static_cast<int>(args.size()) - 1, args.data());
    // The program did not start: the file made for it goes again, if it is
    // still the one made.
    struct stat now {};
    if (lstat(file, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) unlink(file);
    return status;
}
