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
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const int start_timeout_ms = 20000;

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
    if (pipe2(fds, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    tsup::Command cmd;
    cmd.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    cmd.argv.insert(cmd.argv.end(), extra_args.begin(), extra_args.end());
    cmd.pass_fd = fds[1];
    // The server must not outlive a test process that dies early.
    cmd.before_exec = [] { prctl(PR_SET_PDEATHSIG, SIGTERM); };
    server_.start(cmd);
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
    if (server_.pid() > 0)
        server_.stop(SIGTERM);
}

bool XServer::numlock() const
{
    Bool on = False;
    Atom num_lock = XInternAtom(dpy_, "Num Lock", False);
    if (!XkbGetNamedIndicator(dpy_, num_lock, nullptr, &on, nullptr, nullptr))
        ADD_FAILURE() << "no Num Lock indicator on " << name_;
    return on;
}

// Whether a key code is down on the core keyboard.
static bool key_down(Display *dpy, KeyCode code)
{
    char keys[32];
    XQueryKeymap(dpy, keys);
    return (keys[code / 8] >> (code % 8)) & 1;
}

void XServer::set_numlock(bool on)
{
    KeyCode code = XKeysymToKeycode(dpy_, XK_Num_Lock);
    if (code != 0 && key_down(dpy_, code)) {
        XTestFakeKeyEvent(dpy_, code, False, 0);
        XSync(dpy_, False);
        ASSERT_FALSE(key_down(dpy_, code)) << "the NumLock key stays down on " << name_;
    }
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

namespace
{

enum {
    X_TCP_PORT = 6000, // display N listens on port 6000 + N
    FIRST_PROXY_DISPLAY = 100,
    LAST_PROXY_DISPLAY = 199,
    SETUP_HEADER = 8,   // setup reply: length of the rest in 4-byte units at 6
    MESSAGE_SIZE = 32,  // every reply, event and error
    REPLY = 1,          // a reply: length of the rest in 4-byte units at 4
    GENERIC_EVENT = 35, // an event with a length, like a reply
};

// Little-endian fields: the client on this machine sends its byte order as 'l'.
unsigned get16(const std::string &b, size_t at)
{
    return (unsigned char)b[at] | (unsigned char)b[at + 1] << 8;
}

unsigned long get32(const std::string &b, size_t at)
{
    return get16(b, at) | (unsigned long)get16(b, at + 2) << 16;
}

// The length of the whole message at the start of `b` (the setup reply when
// `setup`), or 0 while its header is incomplete.
size_t message_length(const std::string &b, bool setup)
{
    if (setup)
        return b.size() < SETUP_HEADER ? 0 : SETUP_HEADER + 4 * get16(b, 6);
    if (b.size() < MESSAGE_SIZE)
        return 0;
    unsigned type = (unsigned char)b[0] & 0x7f;
    return MESSAGE_SIZE + (type == REPLY || type == GENERIC_EVENT ? 4 * get32(b, 4) : 0);
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

XCutProxy::XCutProxy(const XServer &server, int messages)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int n = FIRST_PROXY_DISPLAY; n <= LAST_PROXY_DISPLAY && name_.empty(); ++n) {
        // A fresh socket for each number: one that was bound stays bound
        // when listen fails.  Each run leaves its connection in TIME_WAIT on
        // the port for a minute; SO_REUSEADDR lets the next run have it, so
        // that many runs in a row do not use up every number.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        addr.sin_port = htons(X_TCP_PORT + n);
        if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && listen(fd, 1) == 0) {
            listen_fd_ = fd;
            name_ = "127.0.0.1:" + std::to_string(n);
        } else {
            close(fd);
        }
    }
    if (name_.empty()) {
        ADD_FAILURE() << "no free display number for the proxy";
        return;
    }
    std::string socket_path = "/tmp/.X11-unix/X" + server.name().substr(1);
    thread_ = std::thread(&XCutProxy::relay, this, socket_path, messages);
}

XCutProxy::~XCutProxy()
{
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void XCutProxy::relay(std::string server_socket, int messages)
{
    pollfd wait = {listen_fd_, POLLIN, 0};
    if (poll(&wait, 1, start_timeout_ms) <= 0)
        return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server_socket.c_str());
    if (connect(server, (sockaddr *)&addr, sizeof addr) != 0) {
        close(server);
        close(client);
        return;
    }
    // What the server sent that is not yet passed on, and how many whole
    // messages may still pass.
    std::string pending;
    bool setup = true;
    int left = messages;
    for (bool open = true; open;) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, start_timeout_ms) <= 0)
            break;
        char buf[4096];
        if (p[0].revents) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            open = n > 0 && send_all(server, buf, (size_t)n);
        }
        if (open && p[1].revents) {
            ssize_t n = recv(server, buf, sizeof buf, 0);
            open = n > 0;
            if (open)
                pending.append(buf, (size_t)n);
            for (size_t len;
                 open && (len = message_length(pending, setup)) != 0 && len <= pending.size();) {
                if (!setup && left-- == 0) {
                    open = false;
                    break;
                }
                open = send_all(client, pending.data(), len);
                pending.erase(0, len);
                setup = false;
            }
        }
    }
    close(server);
    close(client);
}
