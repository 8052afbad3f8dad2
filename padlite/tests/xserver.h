// A private Xvfb server for tests: started on a display number the server
// picks itself, so tests can run side by side, with one connection of the
// test's own that reads and sets the NumLock state through the server.
#pragma once

#include <string>
#include <sys/types.h>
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
    // Locks or unlocks the NumLock modifier directly, without a key event.
    void set_numlock(bool on);
    // Takes the NumLock key symbol off every key code that carries it.
    void remove_numlock_key();

  private:
    pid_t pid_ = -1;
    std::string name_;
    Display *dpy_ = nullptr;
};
