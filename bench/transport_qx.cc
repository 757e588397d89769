// SPDX-License-Identifier: MIT
// The library itself.  The server registers ids in the server role with an
// ioctl operation that copies the request's payload in with
// qxCopyFromClient and stages the same number of bytes out with
// qxCopyToClient; the payload size travels as the ioctl code.  As root it
// makes a node for every id with qxMakeDeviceNode, as drivers do, and so
// judges every sender by it.  The client registers the id in the client
// role and calls qxIoctlRequest on the datagram road (QX_FAST_PATH=0: the
// fast path is qx_shm).
//
// The open/close benchmark serves a device node in a temporary directory
// (root only): every pair is qxOpenRequest, whose first open registers the
// id and binds a client endpoint, and qxCloseRequest, whose last close
// unregisters it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "harness.h"
#include "qxtvointrfc.h"

namespace qxb {
namespace {

int EchoIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    alignas(16) unsigned char buffer[QX_MAX_PAYLOAD];
    if (cmd > QX_MAX_PAYLOAD) return 22;
    void *client = reinterpret_cast<void *>(arg);
    if (qxCopyFromClient(id, buffer, client, cmd) != 0) return -1;
    if (qxCopyToClient(id, client, buffer, cmd) != 0) return -1;
    return 0;
}

int Accept(int) { return 0; }

InterfaceOps echoOps{Accept, Accept, nullptr, EchoIoctl};

// Registers `count` consecutive server ids from `lo` up, starting at a
// random place in [lo, hi): server names are machine-wide, and tests or
// other servers may hold some.  Returns the first id, or -1.
int RegisterFree(int count, int lo, int hi) {
    std::mt19937 pick(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(NowNs()));
    for (int attempt = 0; attempt < 200; attempt++) {
        int base = lo + static_cast<int>(pick() % static_cast<unsigned>(hi - lo - count));
        int done = 0;
        while (done < count && qxRegisterInterface(base + done, &echoOps, REGISTER_SERVER) == 0) done++;
        if (done == count) return base;
        for (int k = 0; k < done; k++) qxUnRegisterInterface(base + k);
    }
    return -1;
}

// Device nodes made with qxMakeDeviceNode in a temporary folder, one per
// id, as a driver makes them: the server then judges every sender by its
// node, and that is part of what a round trip costs.  As root only (the
// nodes are character devices); elsewhere the ids serve without nodes.
class Nodes {
  public:
    bool Make(const char *prefix, int base, int count, std::string *why) {
        if (!Root()) return true;
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *why = "mkdtemp";
            return false;
        }
        dir_ = pattern;
        for (int k = 0; k < count; k++) {
            std::string node = Path(k);
            if (qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(base + k), 0666) != 0) {
                *why = "qxMakeDeviceNode(" + node + ") failed";
                return false;
            }
            made_ = k + 1;
        }
        return true;
    }
    std::string Path(int k) const { return dir_ + "/zelhealth" + std::to_string(k); }
    const std::string &Dir() const { return dir_; }
    void Remove() {
        for (int k = 0; k < made_; k++) qxRemoveDeviceNode(Path(k).c_str());
        made_ = 0;
        if (!dir_.empty()) rmdir(dir_.c_str());
        dir_.clear();
    }

  private:
    std::string dir_;
    int made_ = 0;
};

class QxServer : public Server {
  public:
    bool Start(int count, ServerInfo *info, std::string *why) override {
        base_ = RegisterFree(count, 1 << 20, 1 << 30);
        if (base_ < 0) {
            *why = "no free interface ids";
            return false;
        }
        count_ = count;
        info->base = base_;
        return nodes_.Make("qxbench-qx", base_, count, why);
    }
    void Stop() override {
        nodes_.Remove();
        for (int k = 0; k < count_; k++) qxUnRegisterInterface(base_ + k);
        count_ = 0;
    }

  private:
    Nodes nodes_;
    int base_ = -1;
    int count_ = 0;
};

// A client whose round trip is one qxIoctlRequest on `id_`, with `payload`
// bytes of a buffer in and out.
class IoctlClient : public Client {
  public:
    bool RoundTrip(std::uint32_t payload, std::string *why) override {
        int r = qxIoctlRequest(id_, payload, buffer_, payload);
        if (r != 0) {
            *why = "qxIoctlRequest returned " + std::to_string(r) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

  protected:
    IoctlClient() { std::memset(buffer_, 0x5a, sizeof(buffer_)); }
    int id_ = -1;

  private:
    alignas(16) unsigned char buffer_[QX_MAX_PAYLOAD];
};

class QxClient : public IoctlClient {
  public:
    ~QxClient() override {
        if (id_ >= 0) qxUnRegisterInterface(id_);
    }
    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        // The datagram road: a client that makes a few exchanges is offered
        // the fast path otherwise, which qx_shm measures.  Read once per
        // process, at its first offer; this is the client's own process.
        setenv("QX_FAST_PATH", "0", 1);
        int id = info.base + index;
        if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) {
            *why = "qxRegisterInterface(REGISTER_CLIENT) failed";
            return false;
        }
        id_ = id;
        return true;
    }
};

class NodeServer : public Server {
  public:
    bool Start(int, ServerInfo *info, std::string *why) override {
        char dir[] = "/tmp/qxbench-node-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "mkdtemp";
            return false;
        }
        dir_ = dir;
        path_ = dir_ + "/zelhealth-bench";
        id_ = RegisterFree(1, 1, 255);
        if (id_ < 0) {
            *why = "no free interface id below 256";
            return false;
        }
        if (qxMakeDeviceNode(path_.c_str(), static_cast<std::uint32_t>(id_), 0666) != 0) {
            *why = "qxMakeDeviceNode failed";
            return false;
        }
        info->base = id_;
        std::snprintf(info->where, sizeof(info->where), "%s", path_.c_str());
        return true;
    }
    void Stop() override {
        if (!path_.empty()) qxRemoveDeviceNode(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        if (id_ >= 0) qxUnRegisterInterface(id_);
        id_ = -1;
    }

  private:
    std::string dir_;
    std::string path_;
    int id_ = -1;
};

class OpenCloseClient : public Client {
  public:
    bool Connect(const ServerInfo &info, int, std::string *why) override {
        path_ = info.where;
        struct stat st;
        if (stat(path_.c_str(), &st) != 0) {
            *why = "no node at " + path_;
            return false;
        }
        return true;
    }
    bool RoundTrip(std::uint32_t, std::string *why) override {
        int id = qxOpenRequest(path_.c_str(), O_RDWR);
        if (id < 0) {
            *why = std::string("qxOpenRequest: ") + std::strerror(errno);
            return false;
        }
        if (qxCloseRequest(id) != 0) {
            *why = "qxCloseRequest failed";
            return false;
        }
        return true;
    }

  private:
    std::string path_;
};

// The fast path: the server serves `count` ids through nodes
// DIR/zelhealth<k> made with qxMakeDeviceNode, and each client opens its
// node, after which its exchanges go through a shared region
// (docs/FAST_PATH.md).
class ShmNodesServer : public Server {
  public:
    bool Start(int count, ServerInfo *info, std::string *why) override {
        base_ = RegisterFree(count, 1, 255);
        if (base_ < 0) {
            *why = "no free interface ids below 256";
            return false;
        }
        count_ = count;
        if (!nodes_.Make("qxbench-shm", base_, count, why)) return false;
        info->base = base_;
        std::snprintf(info->where, sizeof(info->where), "%s", nodes_.Dir().c_str());
        return true;
    }
    void Stop() override {
        nodes_.Remove();
        for (int k = 0; k < count_; k++) qxUnRegisterInterface(base_ + k);
        count_ = 0;
    }

  private:
    Nodes nodes_;
    int base_ = -1;
    int count_ = 0;
};

class ShmClient : public IoctlClient {
  public:
    ~ShmClient() override {
        if (id_ >= 0) qxCloseRequest(id_);
    }
    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        std::string node = std::string(info.where) + "/zelhealth" + std::to_string(index);
        id_ = qxOpenRequest(node.c_str(), O_RDWR);
        if (id_ < 0) {
            *why = "qxOpenRequest(" + node + "): " + std::strerror(errno);
            return false;
        }
        return true;
    }
};

// Why a transport that makes device nodes cannot run here, or "".
std::string NodesNeedRoot() { return Root() ? std::string() : std::string("needs root to make a device node"); }

} // namespace

const Transport &QxShmTransport() {
    static const Transport t{"qx_shm", "libqxtvointrfc64 fast path (shared region)",
                             [] { return std::make_unique<ShmNodesServer>(); },
                             [] { return std::make_unique<ShmClient>(); }, NodesNeedRoot};
    return t;
}

const Transport &QxTransport() {
    static const Transport t{"qx", "libqxtvointrfc64 qxIoctlRequest", [] { return std::make_unique<QxServer>(); },
                             [] { return std::make_unique<QxClient>(); }, [] { return std::string(); }};
    return t;
}

const Transport &QxOpenCloseTransport() {
    static const Transport t{"qx_openclose", "qxOpenRequest + qxCloseRequest",
                             [] { return std::make_unique<NodeServer>(); },
                             [] { return std::make_unique<OpenCloseClient>(); }, NodesNeedRoot};
    return t;
}

} // namespace qxb
