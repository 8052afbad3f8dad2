// loadhub on the network: IPv6 and IPv4 senders on one socket, the -A
// networks over loopback, the IPv4 socket of a system without IPv6, and
// loadsend's addresses.
#include "collector.h"

#include <files.h>
#include <process.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct Sent {
    std::string source; // the sender's address: 127.0.0.1, 127.0.0.2 or ::1
    std::string name;   // the machine name, one per datagram
};

// Sends one report named `name` from `source` to the loopback address of
// its family.  Any 127.x.x.x is a loopback address, so a second IPv4
// sender is 127.0.0.2.
void send_from(const std::string &source, int port, const std::string &name)
{
    bool v6 = source.find(':') != std::string::npos;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0) << strerror(errno);
    sockaddr_storage from{}, to{};
    socklen_t len;
    if (v6) {
        auto *f = (sockaddr_in6 *)&from, *t = (sockaddr_in6 *)&to;
        f->sin6_family = t->sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f->sin6_addr);
        t->sin6_addr = in6addr_loopback;
        t->sin6_port = htons(port);
        len = sizeof *f;
    } else {
        auto *f = (sockaddr_in *)&from, *t = (sockaddr_in *)&to;
        f->sin_family = t->sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f->sin_addr);
        t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t->sin_port = htons(port);
        len = sizeof *f;
    }
    ASSERT_EQ(bind(s, (sockaddr *)&from, len), 0) << source << ": " << strerror(errno);
    std::string d = with_checksum(name + " " + today() + " 10:00:00 1.00");
    EXPECT_EQ(sendto(s, d.data(), d.size(), 0, (sockaddr *)&to, len), (ssize_t)d.size())
        << source << ": " << strerror(errno);
    close(s);
}

// Runs loadhub -d -n with `args`, sends each report and returns the names
// it logged, in order, joined by blanks.
std::string logged_names(const std::vector<std::string> &args, const std::vector<Sent> &sent,
                         const std::vector<std::string> &env = {})
{
    tsup::TempDir dir;
    Daemon daemon;
    int port = free_port();
    std::vector<std::string> all = {"-d", "-n", std::to_string(sent.size())};
    all.insert(all.end(), args.begin(), args.end());
    daemon.start(dir.path(), port, all, env);
    for (const Sent &s : sent) {
        send_from(s.source, port, s.name);
        daemon.wait_drained(); // one at a time, so that the log keeps their order
    }
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    // In the 32-bit build the 64-bit mv and rm that the daemon starts
    // cannot load a preload of the daemon's word size, and the loader says
    // so; nothing else may be said.
    std::string err;
    for (const std::string &line : tsup::split_lines(daemon.err()))
        if (line.find("wrong ELF class") == std::string::npos)
            err += line + "\n";
    EXPECT_EQ(err, "");
    std::string names;
    std::string d = " " + today() + " 10:00:00 1.00";
    for (const std::string &line : tsup::split_lines(daemon.out()))
        if (line.size() > d.size() && line.compare(line.size() - d.size(), d.size(), d) == 0)
            names += (names.empty() ? "" : " ") + line.substr(0, line.size() - d.size());
    return names;
}

const std::vector<Sent> THREE = {{"127.0.0.1", "v4one"}, {"::1", "v6"}, {"127.0.0.2", "v4two"}};

TEST(loadhub_network, ipv6_and_ipv4_senders_in_one_run)
{
    std::string d = today();
    std::string names = logged_names({}, THREE);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(names, "v4one v6 v4two");
}

// Each case: the -A options and the senders of THREE that are logged.
// IPv4 senders reach the dual-stack socket as IPv4-mapped addresses and
// match IPv4 networks, and a mapped network matches them too.
TEST(loadhub_network, only_the_named_networks_are_logged)
{
    struct Case {
        std::vector<std::string> args;
        std::string logged;
    } cases[] = {
        {{"-A", "127.0.0.1"}, "v4one"},
        {{"-A127.0.0.0/8"}, "v4one v4two"},
        {{"-A", "10.0.0.0/8"}, ""},
        {{"-A", "::1"}, "v6"},
        {{"-A", "::/64"}, "v6"},
        {{"-A", "2001:db8::/32"}, ""},
        {{"-A", "::ffff:127.0.0.2"}, "v4two"},
        {{"-A", "0.0.0.0/0"}, "v4one v4two"},
        {{"-A", "::1/128", "-A", "127.0.0.2/32"}, "v6 v4two"},
    };
    std::string d = today();
    for (const Case &c : cases) {
        std::string names = logged_names(c.args, THREE);
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(names, c.logged) << c.args.back();
    }
}

// A malformed network is a command-line error, before anything is opened.
TEST(loadhub_network, malformed_networks_are_command_line_errors)
{
    for (const char *net : {"10.0.0.0/33", "::1/129", "example.org", "10.0.0.0/", "1.2.3"}) {
        tsup::TempDir dir;
        tsup::Command cmd;
        cmd.argv = {tsup::bin("loadhub"), "-A", "127.0.0.1", "-A", net};
        cmd.cwd = dir.path();
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.status, 1) << net;
        EXPECT_EQ(r.err, std::string("Error ... illegal network \"") + net + "\"\n");
        EXPECT_EQ(r.out.rfind("\nUsage for ", 0), 0u) << net;
        EXPECT_FALSE(tsup::exists(dir / "log")) << net;
    }
}

// Where the system has no IPv6, the daemon receives on IPv4 alone, and -A
// works there the same.
TEST(loadhub_network, ipv4_alone_without_ipv6)
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + SYSKIT_TEST_DIR + "/libno_ipv6.so",
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    const std::vector<Sent> v4 = {{"127.0.0.1", "v4one"}, {"127.0.0.2", "v4two"}};
    std::string d = today();
    std::string all = logged_names({}, v4, env);
    std::string one = logged_names({"-A", "127.0.0.2"}, v4, env);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(all, "v4one v4two");
    EXPECT_EQ(one, "v4two");
}

// loadsend reaches the collector at an IPv6 literal as at an IPv4 one, and
// names the address it could not send to.
TEST(loadsend_network, ipv6_and_ipv4_collectors)
{
    tsup::TempDir dir;
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-d", "-n", "2"}));
    std::string d = today();
    for (const char *host : {"::1", "127.0.0.1"}) {
        tsup::Result r =
            tsup::run({tsup::bin("loadsend"), "-p", std::to_string(port), "-c", "1", "-N",
                       std::string("to-") + (host[0] == ':' ? "six" : "four"), host});
        EXPECT_EQ(r.status, 0) << host << ": " << r.err;
        daemon.wait_drained();
    }
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    std::string out = daemon.out();
    EXPECT_NE(out.find("\nto-six " + d + " "), std::string::npos) << out;
    EXPECT_NE(out.find("\nto-four " + d + " "), std::string::npos) << out;

    // Without SO_BROADCAST the system refuses a send to the broadcast
    // address at once; no packet leaves the machine.
    tsup::Result r = tsup::run({tsup::bin("loadsend"), "-c", "1", "255.255.255.255"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "loadsend: sendto 255.255.255.255: Permission denied\n");
}

} // namespace
