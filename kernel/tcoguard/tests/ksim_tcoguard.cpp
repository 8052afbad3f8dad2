// ksim-tcoguard: runs a script against the watchdog module on a simulated
// machine with an M1535 chipset and its PMU.
//
// Machine options: --no-chipset, --no-pmu, --enable-fails (the PMU can't be
// enabled), --misc-busy (misc minor 130 is taken), --reg=0xHEX (the control
// register before load).
//
// Commands besides load, unload, log and kmem (file numbers K count the
// successful opens from 1):
//   open                   open: RET
//   write K TEXT           write: RET     TEXT after one blank; \n \\ \xHH
//   write-fault K TEXT     the same bytes followed by one unreadable byte
//   pwrite K TEXT          a positioned write
//   ioctl K NAME [INT]     ioctl: RET [value=N | options=0xHHHH firmware=N identity="..."]
//   ioctl-fault K NAME [INT]   the same with unreadable, unwritable user memory
//   close K                close: RET
//   reg                    reg: 0xHHHHHHHH
//   timeout                timeout: ali_timeout=N bits=0xHH
// A file number that isn't open answers -9 (EBADF).  The int an ioctl gets
// holds INT, or -1 without one; the GETSUPPORT record starts as 0xAA bytes,
// so that any byte the module leaves unwritten shows.
#include "driver.h"
#include "ksim.h"

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

constexpr int watchdog_minor = 130;
constexpr int ctrl_reg = 0xCC;
constexpr int ebadf = 9;

struct Options {
    bool chipset = true;
    bool pmu = true;
    bool enable_fails = false;
    bool misc_busy = false;
    unsigned int reg = 0;
} opts;

pci_dev *pmu;

// Open files by number; a plain pointer, so that a file still open at exit
// stays reachable and isn't reported as a leak.
std::vector<ksim_file *> *files = new std::vector<ksim_file *>;

struct Ioctl {
    const char *name;
    unsigned int cmd;
    enum { none, int_out, info_out } shows;
};

const Ioctl ioctls[] = {
    {"GETSUPPORT", 0x80285700, Ioctl::info_out},   {"GETSTATUS", 0x80045701, Ioctl::int_out},
    {"GETBOOTSTATUS", 0x80045702, Ioctl::int_out}, {"GETTEMP", 0x80045703, Ioctl::int_out},
    {"SETOPTIONS", 0x80045704, Ioctl::none},       {"KEEPALIVE", 0x80045705, Ioctl::none},
    {"SETTIMEOUT", 0xC0045706, Ioctl::int_out},    {"GETTIMEOUT", 0x80045707, Ioctl::int_out},
};

std::string hex(unsigned long long v, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%0*llX", digits, v);
    return buf;
}

bool option(const std::string &opt)
{
    long long v;
    if (opt == "--no-chipset")
        opts.chipset = false;
    else if (opt == "--no-pmu")
        opts.pmu = false;
    else if (opt == "--enable-fails")
        opts.enable_fails = true;
    else if (opt == "--misc-busy")
        opts.misc_busy = true;
    else if (opt.rfind("--reg=0x", 0) == 0 && ksim::parse_number(opt.substr(6), 0, 0xFFFFFFFF, v))
        opts.reg = static_cast<unsigned int>(v);
    else
        return false;
    return true;
}

// An ALi north bridge first, so that the probe must look at device ids.
void build_machine()
{
    ksim_pci_add(0x10B9, 0x1541);
    if (opts.chipset)
        ksim_pci_add(0x10B9, 0x1535);
    if (opts.pmu) {
        pmu = ksim_pci_add(0x10B9, 0x7101);
        ksim_pci_set_config_dword(pmu, ctrl_reg, opts.reg);
        if (opts.enable_fails)
            ksim_pci_fail_enable(pmu, -5);
    }
    if (opts.misc_busy)
        ksim_misc_take(watchdog_minor);
}

// The open file numbered by word 1, or nullptr; "" or an error in err.
ksim_file *file_of(const ksim::Line &line, std::string &err)
{
    long long k;
    if (line.words.size() < 2 || !ksim::parse_number(line.words[1], 1, 1 << 30, k)) {
        err = "a file number (1, 2, ...) is missing or malformed";
        return nullptr;
    }
    return static_cast<size_t>(k) <= files->size() ? (*files)[k - 1] : nullptr;
}

std::string cmd_open(const ksim::Line &line)
{
    if (line.words.size() != 1)
        return "open takes no arguments";
    ksim_file *f = nullptr;
    int ret = ksim_misc_open(watchdog_minor, &f);
    if (ret == 0)
        files->push_back(f);
    ksim::say("open: " + std::to_string(ret));
    return "";
}

// write, write-fault and pwrite.
std::string cmd_write(const ksim::Line &line)
{
    std::string err, bytes;
    ksim_file *f = file_of(line, err);
    if (!err.empty())
        return err;
    if (!ksim::unescape(line.rest_after(2), bytes))
        return "bad escape in the text";
    bool fault = line.words[0] == "write-fault";
    std::vector<char> user(bytes.begin(), bytes.end());
    user.push_back('V'); // unreadable: a module that reads it anyway faults
    ksim_user_map(user.data(), bytes.size(), KSIM_USER_READ);
    long ret = f ? ksim_file_write(f, user.data(), bytes.size() + fault, line.words[0] == "pwrite")
                 : -ebadf;
    ksim_user_unmap_all();
    ksim::say("write: " + std::to_string(ret));
    return "";
}

std::string identity_text(const unsigned char *id, size_t len)
{
    while (len > 0 && id[len - 1] == 0)
        --len;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
        if (id[i] >= 0x20 && id[i] < 0x7F && id[i] != '"' && id[i] != '\\')
            text += static_cast<char>(id[i]);
        else
            text += "\\x" + hex(id[i], 2).substr(2);
    }
    return text;
}

std::string cmd_ioctl(const ksim::Line &line)
{
    std::string err;
    ksim_file *f = file_of(line, err);
    if (!err.empty())
        return err;
    if (line.words.size() < 3 || line.words.size() > 4)
        return "ioctl takes a file, a command and an optional int";
    const Ioctl *known = nullptr;
    long long cmd, value = -1;
    for (const Ioctl &i : ioctls)
        if (line.words[2] == i.name)
            known = &i;
    if (known)
        cmd = known->cmd;
    else if (!ksim::parse_number(line.words[2], 0, 0xFFFFFFFF, cmd))
        return "unknown ioctl " + line.words[2];
    for (const Ioctl &i : ioctls)
        if (i.cmd == cmd)
            known = &i;
    if (line.words.size() == 4 && !ksim::parse_number(line.words[3], INT32_MIN, INT32_MAX, value))
        return "the int argument is not a number";

    unsigned char user[40];
    std::memset(user, 0xAA, sizeof(user));
    int in = static_cast<int>(value);
    std::memcpy(user, &in, sizeof(in));
    bool info = known && known->shows == Ioctl::info_out;
    if (line.words[0] == "ioctl")
        ksim_user_map(user, info ? sizeof(user) : sizeof(int), KSIM_USER_READ | KSIM_USER_WRITE);
    int ret = f ? ksim_file_ioctl(f, cmd, reinterpret_cast<unsigned long>(user)) : -ebadf;
    ksim_user_unmap_all();

    std::string out = "ioctl: " + std::to_string(ret);
    unsigned int u[2];
    std::memcpy(u, user, sizeof(u));
    if (known && known->shows == Ioctl::int_out)
        out += " value=" + std::to_string(static_cast<int>(u[0]));
    else if (info)
        out += " options=" + hex(u[0], 4) + " firmware=" + std::to_string(u[1]) + " identity=\"" +
               identity_text(user + 8, 32) + "\"";
    ksim::say(out);
    return "";
}

std::string cmd_close(const ksim::Line &line)
{
    std::string err;
    ksim_file *f = file_of(line, err);
    if (!err.empty())
        return err;
    if (line.words.size() != 2)
        return "close takes a file number";
    int ret = -ebadf;
    if (f) {
        ret = ksim_file_close(f);
        std::replace(files->begin(), files->end(), f, static_cast<ksim_file *>(nullptr));
    }
    ksim::say("close: " + std::to_string(ret));
    return "";
}

std::string cmd_reg(const ksim::Line &line)
{
    if (line.words.size() != 1)
        return "reg takes no arguments";
    ksim::say(pmu ? "reg: " + hex(ksim_pci_config_dword(pmu, ctrl_reg), 8) : "reg: none");
    return "";
}

std::string cmd_timeout(const ksim::Line &line)
{
    if (line.words.size() != 1)
        return "timeout takes no arguments";
    auto *timeout = static_cast<unsigned int *>(ksim_module_symbol("ali_timeout"));
    auto *bits = static_cast<int *>(ksim_module_symbol("ali_timeout_bits"));
    if (!timeout || !bits)
        ksim::say("timeout: none");
    else
        ksim::say("timeout: ali_timeout=" + std::to_string(*timeout) + " bits=" + hex(*bits, 2));
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    ksim::Driver d{
        "ksim-tcoguard",
        KSIM_MODULE,
        "--no-chipset] [--no-pmu] [--enable-fails] [--misc-busy] [--reg=0xHEX",
        option,
        build_machine,
        {{"open", cmd_open},
         {"write", cmd_write},
         {"write-fault", cmd_write},
         {"pwrite", cmd_write},
         {"ioctl", cmd_ioctl},
         {"ioctl-fault", cmd_ioctl},
         {"close", cmd_close},
         {"reg", cmd_reg},
         {"timeout", cmd_timeout}},
    };
    return ksim::run(d, argc, argv);
}
