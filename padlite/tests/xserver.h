// A private Xvfb server for tests: started on a display number the server
// picks itself, so tests can run side by side, with one connection of the
// test's own that reads and sets the NumLock state through the server.
#pragma once

#include "process.h"

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

class XServer
{
  public:
    // Starts Xvfb with extra command-line arguments; fails the test (fatally)
    // when the server does not come up.
    explicit XServer(const std::vector<std::string> &extra_args = {});
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // ":N", the name to put in DISPLAY.
    const std::string &name() const
    {
        return name_;
    }

    // The NumLock indicator as the server shows it.
    bool numlock() const;
    // Locks or unlocks the NumLock modifier directly, without a key event,
    // with the NumLock key up: a client whose connection broke between the
    // press and the release can leave it held down, and a press of a key
    // that is already down locks nothing.
    void set_numlock(bool on);
    // Takes the NumLock key symbol off every key code that carries it.
    void remove_numlock_key();

  private:
    tsup::Background server_;
    std::string name_;
    Display *dpy_ = nullptr;
};

// A relay on TCP loopback in front of a server, for one client: it passes
// the connection setup and then `messages` whole messages from the server
// (replies, events, errors), and closes both ends: a connection that breaks
// at a chosen step of the client's run.
class XCutProxy
{
  public:
    XCutProxy(const XServer &server, int messages);
    ~XCutProxy();
    XCutProxy(const XCutProxy &) = delete;
    XCutProxy &operator=(const XCutProxy &) = delete;

    // "127.0.0.1:N", the name to put in DISPLAY.
    const std::string &name() const
    {
        return name_;
    }

  private:
    void relay(std::string server_socket, int messages);
    int listen_fd_ = -1;
    std::string name_;
    std::thread thread_;
};
