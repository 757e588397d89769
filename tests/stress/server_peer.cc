// SPDX-License-Identifier: MIT
// The server peer: serves one id with the transform, a blocking and a slow
// ioctl; makes the id's node in a folder when given one.
//   args: id dir mode       id: a number, or "any" for one that nobody
//                           serves; dir: the node folder, or "-" for none;
//                           mode: "now" registers at once, "wait" waits for
//                           the command "bind" first; "block-open" makes the
//                           open operation block ("block-open-wait" both).
// Reports "ready <pid> <id>" once registered ("error ..." if it cannot be),
// and "entered" when a blocking operation starts.  "rebind" unregisters the
// id and registers it again (reporting "ready" once more); "quit", or the end
// of its input, unregisters and ends.
#include <time.h>

#include "common_peers.h"

namespace stress {
namespace {

bool blockOpen = false;

void BlockForever() {
    qxtest::Report("entered");
    for (;;) {
        timespec t{1, 0};
        nanosleep(&t, nullptr); // a cancellation point: unregistration ends it
    }
}

int ServerOpen(int) {
    if (blockOpen) BlockForever();
    return 0;
}
int ServerClose(int) { return 0; }
int ServerIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    if (cmd == kBlock) BlockForever();
    if (cmd == kSlow) {
        timespec t{0, kSlowMs * 1000000L};
        nanosleep(&t, nullptr);
        return kSlowStatus;
    }
    return ServeTransform(id, cmd, arg);
}

InterfaceOps serverOps{ServerOpen, ServerClose, nullptr, ServerIoctl};

} // namespace
} // namespace stress

QX_PEER(fault_server) {
    using namespace stress;
    const std::string &idArg = args.at(0);
    const std::string &dir = args.at(1);
    const std::string &mode = args.at(2);
    blockOpen = mode.rfind("block-open", 0) == 0;
    if (mode.find("wait") != std::string::npos && qxtest::ReadCommand() != "bind") return 1;
    int id = -1;
    if (idArg == "any") {
        id = qxtest::RegisterFreeServer(&serverOps, 100, 250);
    } else {
        // The previous server of the id may still be going away.
        int wanted = std::stoi(idArg);
        for (int tries = 0; tries < 2000 && id < 0; tries++) {
            if (qxRegisterInterface(wanted, &serverOps, REGISTER_SERVER) == 0)
                id = wanted;
            else
                usleep(1000);
        }
    }
    if (id < 0) {
        qxtest::Report("error register " + idArg);
        return 1;
    }
    std::string node = NodeIn(dir, id);
    if (node != "-" && qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(id), 0666) != 0) {
        qxtest::Report("error node");
        return 1;
    }
    std::string ready = "ready " + std::to_string(getpid()) + " " + std::to_string(id);
    qxtest::Report(ready);
    for (std::string command; (command = qxtest::ReadCommand()) != "quit" && !command.empty();) {
        if (command != "rebind") continue;
        qxUnRegisterInterface(id);
        if (qxRegisterInterface(id, &serverOps, REGISTER_SERVER) != 0) {
            qxtest::Report("error register again");
            return 1;
        }
        qxtest::Report(ready);
    }
    qxUnRegisterInterface(id);
    if (node != "-") qxRemoveDeviceNode(node.c_str());
    return 0;
}
