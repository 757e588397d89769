// SPDX-License-Identifier: MIT
//
// The core toolkit: the descriptor holder and its two ways of closing, the
// scope guard, the line reader of kernel files and the reader of the
// kernel's socket diagnostics (fed hostile datagrams, and asked about a
// real socket).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/proc_lines.h"
#include "core/scope_guard.h"
#include "core/sock_diag.h"

namespace {

using namespace qx;

// These tests judge the toolkit by its effects: descriptors are checked with the kernel, guards by
// counting their runs, and the line reader by what it returns from temporary files. Datagram lays
// netlink messages out by hand, so ParseUnixDiag can be driven without a socket. The last two
// tests make the full trip through OpenSocketDiag, AskUnixDiag and ReceiveUnixDiag, where the
// sequence number given with the question must be given again to receive its answer. IsOpen counts
// only EBADF as closed, and its answer holds only until the number is reused.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Descriptor, BothPoliciesCloseForgetAndRelease) {
    // Both holders are used in each pass; the flag only adds the round trip through Release.
    for (bool noCancel : {false, true}) {
        SCOPED_TRACE(noCancel ? "NoCancelDescriptor" : "Descriptor");
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        {
            Descriptor a(pipes[0]);
            NoCancelDescriptor b(pipes[1]);
            if (noCancel) {
                // Release hands the number over without closing it, so it must go back through
                // Reset for the end of the block to close it.
                int kept = b.Release();
                EXPECT_EQ(b.get(), -1);
                EXPECT_EQ(kept, pipes[1]);
                b.Reset(kept);
            }
            // An arbitrary value that a successful close would not produce, so any change to errno
            // shows.
            errno = 1234;
            a.Reset(-1); // closing keeps errno
            EXPECT_EQ(errno, 1234);
            EXPECT_FALSE(IsOpen(pipes[0]));
            EXPECT_TRUE(IsOpen(pipes[1]));
        }
        EXPECT_FALSE(IsOpen(pipes[1]));
    }
    int fd = dup(0);
    // CloseNoCancel overwrites fd with -1, so the number is kept here to ask about it afterwards.
    int copy = fd;
    CloseNoCancel(&fd);
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(IsOpen(copy));
    CloseOnce(&fd); // -1 is left alone
    EXPECT_EQ(fd, -1);
}

// The counter runs through the whole test: 1 after a plain scope end, still 1 after Dismiss, 2
// after two calls of RunNow, and 3 after the exception.
TEST(ScopeGuard, RunsOnceOnEveryWayOutUnlessDismissed) {
    int runs = 0;
    { ScopeGuard g([&] { runs++; }); }
    EXPECT_EQ(runs, 1);
    {
        ScopeGuard g([&] { runs++; });
        g.Dismiss();
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeGuard g([&] { runs++; });
        g.RunNow();
        g.RunNow();
    }
    EXPECT_EQ(runs, 2);
    try {
        ScopeGuard g([&] { runs++; });
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(runs, 3);
    // A clean-up cut short (here by an exception, as a cancellation in one
    // of its steps would unwind it) runs again as the scope unwinds.
    int tries = 0;
    try {
        ScopeGuard g([&] {
            if (++tries == 1) std::rethrow_exception(std::make_exception_ptr(2));
        });
        // The first run throws out of RunNow and leaves the guard armed. Its destructor then makes
        // the second run while the exception unwinds, and that run must not throw, or the program
        // would terminate.
        g.RunNow();
    } catch (int) {
    }
    EXPECT_EQ(tries, 2);
}

// Writes the text to a new file and returns its path; the caller unlinks it. The checks are EXPECT
// because the ASSERT macros need a function that returns void.
std::string TempFile(const std::string &text) {
    char path[] = "/tmp/qxlines-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

TEST(ProcLines, LinesAndWhatIsSkipped) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
        // False when a line had to be left out, so a reader can tell a full listing from one with
        // gaps.
        bool whole;
    };
    // The limit is tested from both sides: LINE_ROOM characters are too many, and LINE_ROOM - 1
    // are kept.
    const std::string longLine(ProcLines::LINE_ROOM, 'x');
    const std::string spanning(5000, 'y'); // across the read buffer, still too long
    const std::string fits(ProcLines::LINE_ROOM - 1, 'z');
    const Case cases[] = {
        {"empty", "", {}, true},
        {"one line", "a b\n", {"a b"}, true},
        {"no newline at the end", "a\nb", {"a", "b"}, true},
        {"empty lines", "\n\nc\n", {"", "", "c"}, true},
        {"too long, skipped", "a\n" + longLine + "\nb\n", {"a", "b"}, false},
        {"too long at the end", "a\n" + spanning, {"a"}, false},
        {"just fits", fits + "\nq\n", {fits, "q"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempFile(c.text);
        ProcLines lines(path.c_str());
        ASSERT_TRUE(lines.Open());
        std::vector<std::string> got;
        for (const char *line = lines.Next(); line != nullptr; line = lines.Next()) got.emplace_back(line);
        EXPECT_EQ(got, c.lines);
        // Asked only after Next has returned null, when every line has been seen; a further Next
        // must stay null.
        EXPECT_EQ(lines.Whole(), c.whole);
        EXPECT_EQ(lines.Next(), nullptr);
        unlink(path.c_str());
    }
    // A file that could not be opened must not pass for an empty one: neither yields lines, but
    // here Whole is false.
    ProcLines missing("/nonexistent/qx");
    EXPECT_FALSE(missing.Open());
    EXPECT_FALSE(missing.Whole());
    EXPECT_EQ(missing.Next(), nullptr);
}

// Datagrams as the kernel's diagnostics would send them, or as something
// else on the socket might.
struct Datagram {
    // Aligned because headers are written in place through casts, and zeroed so that unset fields
    // read as 0. Add does not check for room, so the messages of one datagram must fit in 1024
    // bytes together.
    alignas(nlmsghdr) unsigned char bytes[1024] = {};
    std::size_t size = 0;

    // Appends a header and leaves room for the body, which the caller fills through the returned
    // pointer. The length field leaves out the padding while size includes it: a body of 15 bytes
    // gives a length of 16 + 15 = 31 and moves size on by 32.
    nlmsghdr *Add(std::uint16_t type, std::uint32_t seq, std::size_t body) {
        auto *h = reinterpret_cast<nlmsghdr *>(bytes + size);
        h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body));
        h->nlmsg_type = type;
        h->nlmsg_seq = seq;
        size += NLMSG_ALIGN(h->nlmsg_len);
        return h;
    }
    // A socket with `inode`, its peer and uid attributes when given.
    void Socket(std::uint32_t seq, std::uint32_t inode, int peer, int uid, const char *name = nullptr) {
        // The attributes' room is summed first because Add fixes the message length, so these
        // conditions must match the put calls below. With peer and uid the body is 16 + 8 + 8 = 32
        // bytes and the message 48. A negative peer or uid leaves its attribute out.
        std::size_t attrs = 0;
        if (peer >= 0) attrs += RTA_SPACE(4);
        if (uid >= 0) attrs += RTA_SPACE(4);
        if (name != nullptr) attrs += RTA_SPACE(std::strlen(name));
        nlmsghdr *h = Add(SOCK_DIAG_BY_FAMILY, seq, NLMSG_ALIGN(sizeof(unix_diag_msg)) + attrs);
        auto *m = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
        m->udiag_ino = inode;
        auto *at = reinterpret_cast<unsigned char *>(m) + NLMSG_ALIGN(sizeof(*m));
        auto put = [&](std::uint16_t type, const void *data, std::size_t len) {
            auto *a = reinterpret_cast<rtattr *>(at);
            a->rta_type = type;
            // As with messages, the length excludes padding but the step to the next attribute
            // includes it: a name of one byte has length 5 and takes 8.
            a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
            std::memcpy(RTA_DATA(a), data, len);
            at += RTA_SPACE(len);
        };
        if (peer >= 0) put(UNIX_DIAG_PEER, &peer, 4);
        if (uid >= 0) put(UNIX_DIAG_UID, &uid, 4);
        if (name != nullptr) put(UNIX_DIAG_NAME, name, std::strlen(name));
    }
    // Netlink carries errors as negative errno values, so callers pass -ENOENT rather than ENOENT.
    void Error(std::uint32_t seq, int error) {
        nlmsghdr *h = Add(NLMSG_ERROR, seq, sizeof(nlmsgerr));
        static_cast<nlmsgerr *>(NLMSG_DATA(h))->error = error;
    }
};

TEST(SocketDiag, ParsesAnswersAndRefusesWhatIsNot) {
    struct Seen {
        std::vector<UnixSocketInfo> sockets;
    };
    auto parse = [](const Datagram &d, std::uint32_t seq, bool dump, Seen *seen) {
        // The callback captures nothing; the place to collect sockets reaches it through the
        // context pointer.
        return ParseUnixDiag(
            d.bytes, d.size, seq, dump,
            [](const UnixSocketInfo &s, void *c) { static_cast<Seen *>(c)->sockets.push_back(s); }, seen);
    };
    struct Case {
        const char *name;
        Datagram datagram;
        bool dump;
        DiagAnswer answer;
        std::size_t sockets;
    };
    std::vector<Case> cases;
    // Fills the datagram inside a Case and then copies it whole, which works because Datagram
    // holds an offset and no pointers into itself.
    auto add = [&](const char *name, bool dump, DiagAnswer answer, std::size_t sockets, auto fill) {
        Case c{name, {}, dump, answer, sockets};
        fill(c.datagram);
        cases.push_back(c);
    };
    add("one socket", false, DiagAnswer::Done, 1, [](Datagram &d) { d.Socket(7, 100, 200, 0); });
    // All cases are parsed as answers to question 7, so sequence 6 stands for a late answer. It
    // reports no socket and asks for more instead of failing.
    add("an earlier question's answer is passed over", false, DiagAnswer::More, 0,
        [](Datagram &d) { d.Socket(6, 100, 200, 0); });
    add("earlier, then this one", false, DiagAnswer::Done, 1, [](Datagram &d) {
        d.Socket(6, 1, 2, 0);
        d.Socket(7, 100, 200, 0);
    });
    add("no such socket", false, DiagAnswer::NoSuchSocket, 0, [](Datagram &d) { d.Error(7, -ENOENT); });
    add("another error", false, DiagAnswer::Failed, 0, [](Datagram &d) { d.Error(7, -EPERM); });
    add("a dump's sockets and its end", true, DiagAnswer::Done, 2, [](Datagram &d) {
        d.Socket(7, 1, -1, -1, "a");
        d.Socket(7, 2, -1, -1, "b");
        d.Add(NLMSG_DONE, 7, 4);
    });
    // In a dump a socket does not finish the answer; only the end message does. Without a dump,
    // one matching socket is enough for Done.
    add("a dump goes on", true, DiagAnswer::More, 1, [](Datagram &d) { d.Socket(7, 1, -1, -1); });
    add("an end where one socket was asked", false, DiagAnswer::Failed, 0,
        [](Datagram &d) { d.Add(NLMSG_DONE, 7, 4); });
    add("a message of another type", true, DiagAnswer::Failed, 0, [](Datagram &d) { d.Add(RTM_NEWLINK, 7, 16); });
    add("a body shorter than the message", false, DiagAnswer::Failed, 0,
        [](Datagram &d) { d.Add(SOCK_DIAG_BY_FAMILY, 7, sizeof(unix_diag_msg) - 1); });
    // Two bytes cannot hold the error number, which is an int.
    add("a short error", false, DiagAnswer::Failed, 0, [](Datagram &d) { d.Add(NLMSG_ERROR, 7, 2); });
    // A netlink header takes 16 bytes, so 8 cannot hold one.
    add("shorter than a header", false, DiagAnswer::Failed, 0, [](Datagram &d) { d.size = 8; });
    // The header claims 4000 bytes where the datagram has 48. The message is not read at all, so
    // its socket is not reported and the answer is still More.
    add("a length beyond the datagram", false, DiagAnswer::More, 0, [](Datagram &d) {
        d.Socket(7, 100, 200, 0);
        reinterpret_cast<nlmsghdr *>(d.bytes)->nlmsg_len = 4000;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        EXPECT_EQ(parse(c.datagram, 7, c.dump, &seen), c.answer);
        EXPECT_EQ(seen.sockets.size(), c.sockets);
    }

    // Attributes: each read only as far as the message says.
    Datagram d;
    d.Socket(7, 100, 200, 65534, "\0qxhealths1");
    Seen seen;
    ASSERT_EQ(parse(d, 7, false, &seen), DiagAnswer::Done);
    ASSERT_EQ(seen.sockets.size(), 1U);
    EXPECT_EQ(seen.sockets[0].inode, 100U);
    EXPECT_TRUE(seen.sockets[0].hasPeer);
    EXPECT_EQ(seen.sockets[0].peer, 200U);
    EXPECT_TRUE(seen.sockets[0].hasUid);
    EXPECT_EQ(seen.sockets[0].uid, 65534U);
    // No queue attribute was added, so its flag must stay false rather than pass off a default as
    // a value.
    EXPECT_FALSE(seen.sockets[0].hasQueue);

    // A peer attribute too short for its value is not believed.
    Datagram cut;
    cut.Socket(7, 100, 200, -1);
    auto *h = reinterpret_cast<nlmsghdr *>(cut.bytes);
    auto *a = reinterpret_cast<rtattr *>(static_cast<unsigned char *>(NLMSG_DATA(h)) +
                                         NLMSG_ALIGN(sizeof(unix_diag_msg)));
    // The first attribute follows the fixed part directly, so it is the peer. Its length drops
    // from 8 to 6, which leaves two of the value's four bytes. The socket is still reported, only
    // without a peer.
    a->rta_len = RTA_LENGTH(2);
    Seen short_;
    ASSERT_EQ(parse(cut, 7, false, &short_), DiagAnswer::Done);
    EXPECT_FALSE(short_.sockets.at(0).hasPeer);
}

TEST(SocketDiag, AsksTheKernelAboutARealSocket) {
    // Each end of a pair is the other's peer, so the expected peer inode is known from fstat on
    // the second end.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    Descriptor a(pair[0]);
    Descriptor b(pair[1]);
    struct stat sa{}, sb{};
    ASSERT_EQ(fstat(a.get(), &sa), 0);
    ASSERT_EQ(fstat(b.get(), &sb), 0);
    Descriptor diag(OpenSocketDiag());
    if (diag.get() < 0) GTEST_SKIP() << "no socket diagnostics in this kernel";
    // The diagnostics carry inode numbers in 32 bits, so st_ino is narrowed here and in the
    // comparisons below.
    ASSERT_TRUE(AskUnixDiag(diag.get(), static_cast<std::uint32_t>(sa.st_ino), UDIAG_SHOW_PEER | UDIAG_SHOW_UID, 41));
    alignas(nlmsghdr) char buffer[1024];
    UnixSocketInfo seen;
    DiagAnswer answer = ReceiveUnixDiag(diag.get(), 41, false, buffer, sizeof(buffer),
                                        [&](const UnixSocketInfo &s) { seen = s; });
    ASSERT_EQ(answer, DiagAnswer::Done);
    EXPECT_EQ(seen.inode, static_cast<std::uint32_t>(sa.st_ino));
    EXPECT_TRUE(seen.hasPeer);
    EXPECT_EQ(seen.peer, static_cast<std::uint32_t>(sb.st_ino));
    EXPECT_TRUE(seen.hasUid);
    EXPECT_EQ(seen.uid, geteuid());

    // A socket that no longer exists.
    std::uint32_t gone = static_cast<std::uint32_t>(sb.st_ino);
    b.Reset();
    a.Reset();
    // A new sequence number keeps this answer apart from that of question 41.
    ASSERT_TRUE(AskUnixDiag(diag.get(), gone, UDIAG_SHOW_PEER, 42));
    EXPECT_EQ(ReceiveUnixDiag(diag.get(), 42, false, buffer, sizeof(buffer), [](const UnixSocketInfo &) {}),
              DiagAnswer::NoSuchSocket);
}

// A question that names the socket by its inode and its cookie is answered
// only by that socket: an inode number that another socket has now (they
// are reused) is no such socket for it.
TEST(SocketDiag, AQuestionWithACookieIsAnsweredOnlyByThatSocket) {
    Descriptor s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(s.get(), 0);
    struct stat st{};
    ASSERT_EQ(fstat(s.get(), &st), 0);
    std::uint64_t cookie = 0;
    socklen_t size = sizeof(cookie);
    // The kernel's own cookie for the socket is the reference that the cases below match or miss.
    if (getsockopt(s.get(), SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) GTEST_SKIP() << "no socket cookies";
    Descriptor diag(OpenSocketDiag());
    if (diag.get() < 0) GTEST_SKIP() << "no socket diagnostics in this kernel";
    const auto inode = static_cast<std::uint32_t>(st.st_ino);
    alignas(nlmsghdr) char buffer[1024];
    struct Case {
        std::uint64_t cookie;
        DiagAnswer answer;
    } cases[] = {
        {cookie, DiagAnswer::Done},
        {cookie + 1, DiagAnswer::NoSuchSocket},
        {cookie ^ (std::uint64_t{1} << 40), DiagAnswer::NoSuchSocket}, // the upper half counts too
        {NO_SOCKET_COOKIE, DiagAnswer::Done},
    };
    std::uint32_t seq = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cookie);
        // Each case asks under its own number, 51 to 54, on the same diagnostics socket, so an
        // answer left from one case cannot count for the next.
        ASSERT_TRUE(AskUnixDiag(diag.get(), inode, UDIAG_SHOW_UID, ++seq, c.cookie));
        UnixSocketInfo seen;
        EXPECT_EQ(ReceiveUnixDiag(diag.get(), seq, false, buffer, sizeof(buffer),
                                  [&](const UnixSocketInfo &info) { seen = info; }),
                  c.answer);
        if (c.answer == DiagAnswer::Done) {
            // This also covers the question asked without a cookie: its answer still carries the
            // real one.
            EXPECT_EQ(seen.cookie, cookie) << "the answer names the socket's cookie";
        }
    }
}

} // namespace
