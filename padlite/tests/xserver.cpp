// Xvfb as a child process: -displayfd makes the server choose a free display
// number and write it to a pipe once it accepts connections.  The test's own
// connection stays open for the whole test, and -noreset keeps the keyboard
// state when other clients come and go.
#include "xserver.h"

// GoogleTest comes first: Xlib defines macros (None, Bool, ...) that clash
// with names in its headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const int start_timeout_ms = 20000;

[[noreturn]] void exec_xvfb(int fd, const std::vector<std::string> &extra_args)
{
    // The server must not outlive a test process that dies early.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fd),
                                     "-nolisten", "tcp",        "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Reads the display number line from the pipe; empty when the server ends
// or stays silent.
std::string read_display_number(int fd)
{
    std::string text;
    char c;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, start_timeout_ms) > 0) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        text += c;
    }
    return text;
}

} // namespace

XServer::XServer(const std::vector<std::string> &extra_args)
{
    int fds[2];
    if (pipe(fds) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        exec_xvfb(fds[1], extra_args);
    }
    close(fds[1]);
    std::string number = read_display_number(fds[0]);
    close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not start";
        return;
    }
    name_ = ":" + number;
    dpy_ = XOpenDisplay(name_.c_str());
    if (dpy_ == nullptr)
        ADD_FAILURE() << "cannot connect to Xvfb on " << name_;
}

XServer::~XServer()
{
    if (dpy_ != nullptr)
        XCloseDisplay(dpy_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool XServer::numlock() const
{
    Bool on = False;
    Atom num_lock = XInternAtom(dpy_, "Num Lock", False);
    if (!XkbGetNamedIndicator(dpy_, num_lock, nullptr, &on, nullptr, nullptr))
        ADD_FAILURE() << "no Num Lock indicator on " << name_;
    return on;
}

void XServer::set_numlock(bool on)
{
    unsigned int mask = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    ASSERT_NE(mask, 0u) << "no modifier for NumLock on " << name_;
    XkbLockModifiers(dpy_, XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(dpy_, False);
    ASSERT_EQ(numlock(), on);
}

void XServer::remove_numlock_key()
{
    int first, last, per_code;
    XDisplayKeycodes(dpy_, &first, &last);
    KeySym *map = XGetKeyboardMapping(dpy_, first, last - first + 1, &per_code);
    for (int code = first; code <= last; ++code) {
        KeySym *syms = map + (code - first) * per_code;
        bool numlock_key = false;
        for (int i = 0; i < per_code; ++i)
            numlock_key = numlock_key || syms[i] == XK_Num_Lock;
        if (numlock_key) {
            std::fill(syms, syms + per_code, NoSymbol);
            XChangeKeyboardMapping(dpy_, code, per_code, syms, 1);
        }
    }
    XFree(map);
    XSync(dpy_, False);
    ASSERT_EQ(XKeysymToKeycode(dpy_, XK_Num_Lock), 0);
}
