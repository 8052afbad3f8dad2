// ksim-dummy: runs a script against the dummy network module on a
// simulated kernel.
//
// Machine options: --taken=NAME[,NAME...] (interfaces registered before
// the load), --nomem (the statistics block can't be allocated),
// --register-fails=N (register_netdev calls the init hook, then fails
// with -N).
//
// Commands besides load, unload, log and kmem:
//   dev                 dev: name=NAME tx_queue_len=N noarp=0|1 multicast=0|1
//   xmit LEN [users=N]  xmit: RET freed=0|1   a LEN-byte buffer with N users (1)
//   stats               stats: tx_packets=N tx_bytes=N others=N
// others is the sum of the other 21 counters.  Without a registered
// interface dev and stats answer "none" and xmit -19.
#include "driver.h"
#include "ksim.h"

#include <climits>
#include <vector>

namespace
{

constexpr unsigned int iff_noarp = 0x80;
constexpr unsigned int iff_multicast = 0x1000;
constexpr int tx_packets = 1, tx_bytes = 3; // positions among the KSIM_NETDEV_STATS counters

struct Options {
    std::vector<std::string> taken;
    bool nomem = false;
    int register_error = 0;
} opts;

bool option(const std::string &opt)
{
    long long n;
    if (opt.rfind("--taken=", 0) == 0) {
        std::string names = opt.substr(8) + ",";
        for (size_t pos = 0, comma; (comma = names.find(',', pos)) != std::string::npos;
             pos = comma + 1) {
            if (comma == pos || comma - pos >= 16)
                return false;
            opts.taken.push_back(names.substr(pos, comma - pos));
        }
    } else if (opt == "--nomem") {
        opts.nomem = true;
    } else if (opt.rfind("--register-fails=", 0) == 0 &&
               ksim::parse_number(opt.substr(17), 1, INT_MAX, n)) {
        opts.register_error = -static_cast<int>(n);
    } else {
        return false;
    }
    return true;
}

void build_machine()
{
    for (const std::string &name : opts.taken)
        ksim_netdev_take(name.c_str());
    ksim_kmalloc_fail(opts.nomem);
    ksim_netdev_fail_register(opts.register_error);
}

std::string cmd_dev(const ksim::Line &line)
{
    if (line.words.size() != 1)
        return "dev takes no arguments";
    ksim_netinfo info;
    if (ksim_netdev_info(&info) != 0) {
        ksim::say("dev: none");
        return "";
    }
    ksim::say(std::string("dev: name=") + info.name +
              " tx_queue_len=" + std::to_string(info.tx_queue_len) +
              " noarp=" + ((info.flags & iff_noarp) ? "1" : "0") +
              " multicast=" + ((info.flags & iff_multicast) ? "1" : "0"));
    return "";
}

std::string cmd_xmit(const ksim::Line &line)
{
    long long len, users = 1;
    if (line.words.size() < 2 || line.words.size() > 3 ||
        !ksim::parse_number(line.words[1], 0, 65535, len))
        return "xmit takes a length and an optional users=N";
    if (line.words.size() == 3 && (line.words[2].rfind("users=", 0) != 0 ||
                                   !ksim::parse_number(line.words[2].substr(6), 1, 1000, users)))
        return "xmit takes a length and an optional users=N";
    int freed = 0;
    int ret = ksim_netdev_xmit(static_cast<unsigned int>(len), static_cast<int>(users), &freed);
    ksim::say("xmit: " + std::to_string(ret) + " freed=" + (freed ? "1" : "0"));
    return "";
}

std::string cmd_stats(const ksim::Line &line)
{
    if (line.words.size() != 1)
        return "stats takes no arguments";
    ksim_netinfo info;
    if (ksim_netdev_info(&info) != 0) {
        ksim::say("stats: none");
        return "";
    }
    unsigned long others = 0;
    for (int i = 0; i < KSIM_NETDEV_STATS; ++i)
        if (i != tx_packets && i != tx_bytes)
            others += info.stats[i];
    ksim::say("stats: tx_packets=" + std::to_string(info.stats[tx_packets]) + " tx_bytes=" +
              std::to_string(info.stats[tx_bytes]) + " others=" + std::to_string(others));
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    ksim::Driver d{
        "ksim-dummy", KSIM_MODULE,   "--taken=NAME[,NAME...]] [--nomem] [--register-fails=N",
        option,       build_machine, {{"dev", cmd_dev}, {"xmit", cmd_xmit}, {"stats", cmd_stats}},
    };
    return ksim::run(d, argc, argv);
}
