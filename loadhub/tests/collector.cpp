// Helpers for the loadhub tests: see collector.h.
#include "collector.h"

#include <files.h>
#include <process.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <sstream>

namespace
{

// The receive queue length of the socket bound to `port`, IPv4 or IPv6,
// or -1 if none is.
long rx_queue(int port)
{
    // An IPv4 socket is listed in the first table and a dual-stack IPv6 one in the second, so both
    // are searched and the first match wins.
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream in(tsup::read_file_or_empty(table));
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            unsigned lport;
            unsigned long txq, rxq;
            // Skipped fields (%*) do not count towards the result, so 3 means that port, send
            // queue and receive queue were all read. They are hexadecimal: a local port shown as
            // 1F90 is 8080.
            if (sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %lx:%lx", &lport,
                       &txq, &rxq) == 3 &&
                (int)lport == port)
                return (long)rxq;
        }
    }
    return -1;
}

} // namespace

// The socket is returned open and is the caller's to close; until then the port stays taken.
int bound_socket(int &port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0) << strerror(errno);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}

namespace
{

// Whether nothing is bound to `port`, for IPv4 and IPv6 alike, as the
// daemon's dual-stack socket needs it; where the system has no IPv6, for
// IPv4.
bool port_is_free(int port)
{
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bound;
    if (s >= 0) {
        int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        bound = bind(s, (sockaddr *)&a, sizeof a);
    } else {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        bound = bind(s, (sockaddr *)&a, sizeof a);
    }
    close(s);
    return bound == 0;
}

// Claims `port` for this test process among the tests running beside it,
// by a lock on a file of the build's own that is held until the process
// ends.
bool claim_port(int port)
{
    std::string dir = SYSKIT_TEST_DIR "/ports";
    mkdir(dir.c_str(), 0700);
    int fd = open((dir + "/" + std::to_string(port)).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; // the descriptor stays open: the claim lasts
    close(fd);
    return false;
}

} // namespace

// A port below the kernel's ephemeral range (32768 and up by default), so
// that no socket bound on the way, a client's or a lookup's, is given it
// between this choice and the daemon's bind, and claimed against the tests
// that run beside this one.
int free_port()
{
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32767);
    for (int tries = 0; tries < 1000; ++tries) {
        int port = ports(pick);
        if (claim_port(port) && port_is_free(port))
            return port;
    }
    ADD_FAILURE() << "no free port between 20000 and 32767";
    return 0;
}

long report_checksum(const std::string &text)
{
    long sum = 0;
    size_t first = text.find(' ');
    // A text without a blank sums to 0. For "a b c" the sum covers "b c": 98 + 32 + 99 = 229. A
    // byte of 0x80 or more counts as negative, 0xE9 as -23.
    for (size_t i = first == std::string::npos ? text.size() : first + 1; i < text.size(); ++i)
        sum += (signed char)text[i];
    return sum;
}

std::string with_checksum(const std::string &text)
{
    return text + " " + std::to_string(report_checksum(text));
}

void send_datagrams(int port, const std::vector<std::string> &datagrams)
{
    send_datagrams_to("127.0.0.1", port, datagrams);
}

void send_datagrams_to(const std::string &address, int port,
                       const std::vector<std::string> &datagrams)
{
    sockaddr_storage to{};
    socklen_t len;
    // Both pointers view the same storage; the family set below decides which one is valid and how
    // long the address is.
    auto *v4 = (sockaddr_in *)&to;
    auto *v6 = (sockaddr_in6 *)&to;
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else {
        ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr), 1) << address;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    }
    int s = socket(to.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0) << address << ": " << strerror(errno);
    for (const std::string &d : datagrams)
        EXPECT_EQ(sendto(s, d.data(), d.size(), 0, (sockaddr *)&to, len), (ssize_t)d.size())
            << address << ": " << strerror(errno);
    close(s);
}

Flood::Flood(int port, const std::string &datagram)
{
    // The port and datagram are captured by value because the thread outlives the constructor's
    // arguments.
    sender_ = std::thread([this, port, datagram] {
        std::vector<std::string> burst(100, datagram);
        // The flag is read only between bursts, so up to 100 datagrams may still go out after a
        // stop is requested.
        while (!stop_)
            send_datagrams(port, burst);
    });
}

void Flood::stop()
{
    stop_ = true;
    // A second call, such as the destructor's after an explicit stop, finds nothing to join.
    if (sender_.joinable())
        sender_.join();
}

std::string today()
{
    time_t now = time(nullptr);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", localtime(&now));
    return buf;
}

// The preload that holds report children; it comes before libfaketime, so
// that its fopen is the one the daemon calls.
namespace
{
std::string report_hold_preload()
{
    return std::string(SYSKIT_TEST_DIR) + "/$LIB/libreport_hold.so";
}
} // namespace

std::vector<std::string> japan_clock_env(const std::string &when, const std::string &hold)
{
    std::vector<std::string> env =
        tsup::faketime_env(when, hold.empty() ? "" : report_hold_preload());
    env.push_back("TZ=JST-9");
    if (!hold.empty())
        env.push_back("REPORT_HOLD_FILE=" + hold);
    return env;
}

std::vector<std::string> held_report_env(const std::string &clock_file, const std::string &hold)
{
    std::vector<std::string> env = tsup::faketime_file_env(clock_file, report_hold_preload());
    env.push_back("TZ=JST-9");
    env.push_back("REPORT_HOLD_FILE=" + hold);
    return env;
}

void Daemon::start(const std::string &d, int p, const std::vector<std::string> &args,
                   const std::vector<std::string> &env)
{
    dir = d;
    port = p;
    tsup::Command cmd;
    cmd.argv = {tsup::bin("loadhub"), "-p", std::to_string(port)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.set_env = env;
    cmd.cwd = dir;
    cmd.before_exec = before_exec;
    cmd.pass_fd = pass_fd;
    proc.start(cmd, dir);
    // An early exit also ends the wait, so the queue is looked up again below to tell a bound
    // socket from a dead daemon.
    bool bound = tsup::eventually([&] { return rx_queue(port) >= 0 || proc.ended(); }, 10);
    ASSERT_TRUE(bound && rx_queue(port) >= 0)
        << "loadhub did not bind port " << port << ": " << err();
}

void Daemon::wait_drained() const
{
    // A missing socket (-1) counts as drained too. An empty queue shows only that the datagrams
    // were received, not that they are in the log yet.
    EXPECT_TRUE(tsup::eventually([&] { return rx_queue(port) <= 0; }, 10))
        << "datagrams left unread on port " << port;
}
