// SPDX-License-Identifier: MIT
// The server and client peers that the fault, leak and end-to-end programs
// share.  A peer is the program itself run again as a child process
// (qxtest::Peer); it reports lines to the parent and reads commands.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "harness.h"
#include "peers.h"

namespace stress {

// ioctl codes that the transform never uses (its low 13 bits are at most
// 4096): an ioctl that blocks until the process ends or the interface is
// unregistered, and one that takes 300 ms and answers 77.
constexpr std::uint32_t kBlock = 0xffffffffu;
constexpr std::uint32_t kSlow = 0xfffffffeu;
constexpr int kSlowStatus = 77;
constexpr int kSlowMs = 300;

// Opens `id` as a client: through the node when there is one (root), or by
// registering the id in the client role.  Returns the id, or what the open
// returned.
inline int OpenId(int id, const std::string &node) {
    if (!node.empty() && node != "-") return qxOpenRequest(node.c_str(), O_RDWR);
    int r = qxRegisterInterface(id, nullptr, REGISTER_CLIENT);
    return r == 0 ? id : r;
}

// Where the server makes its nodes: `dir` when root, "-" (no node) otherwise.
inline std::string NodeDir(const qxtest::TempDir &dir) { return qxtest::IsRoot() ? dir.path() : "-"; }

// The node of `id` in a node folder from NodeDir, or "-".
inline std::string NodeIn(const std::string &dir, int id) {
    return dir == "-" ? "-" : dir + "/zelhealth" + std::to_string(id);
}

// A fault_server peer (server_peer.cc) and what it reported.
struct Server {
    qxtest::Peer peer;
    pid_t pid = -1;
    int id = -1;
    std::string node = "-";

    // `id` "any" lets the server pick an id that nobody serves, atomically.
    // Modes "wait" and "block-open-wait" bind only on Bind().
    bool Start(const std::string &idArg, const std::string &dir, const std::string &mode = "now") {
        dir_ = dir;
        peer = qxtest::Peer("fault_server", {idArg, dir, mode});
        if (mode.find("wait") != std::string::npos) return true;
        return AwaitReady();
    }
    bool Start(int idArg, const std::string &dir, const std::string &mode = "now") {
        return Start(std::to_string(idArg), dir, mode);
    }
    bool Bind() {
        peer.WriteLine("bind");
        return AwaitReady();
    }
    // "ready <pid> <id>"
    bool AwaitReady() {
        std::string line = peer.ReadLine(std::chrono::seconds(30));
        if (std::sscanf(line.c_str(), "ready %d %d", &pid, &id) != 2) {
            Note("server did not start: '" + line + "'");
            return false;
        }
        node = NodeIn(dir_, id);
        return true;
    }
    // Unregisters and ends; true when it ended with status 0.
    bool Quit() {
        peer.WriteLine("quit");
        return peer.Wait(std::chrono::seconds(30)) == 0;
    }

  private:
    std::string dir_ = "-";
};

} // namespace stress
