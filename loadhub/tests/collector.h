// Helpers for driving the loadhub daemon as a real process over UDP on
// loopback: a free port, the datagram checksum, a spawned daemon whose
// output goes to files, and waits on the daemon's socket state.
#pragma once

#include <process.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// A UDP socket bound on every address to a port of the system's choice,
// which is put in `port`.
int bound_socket(int &port);

// A UDP port that is free, for IPv4 and IPv6, at the moment of asking.
int free_port();

// The checksum of a report: the byte sum, as signed 8-bit numbers, of the
// text after the first blank.
long report_checksum(const std::string &text);

// "text checksum", the datagram of a report text.
std::string with_checksum(const std::string &text);

// Sends each datagram to 127.0.0.1:port.
void send_datagrams(int port, const std::vector<std::string> &datagrams);
// The same to an IPv4 or IPv6 address such as "::1".
void send_datagrams_to(const std::string &address, int port,
                       const std::vector<std::string> &datagrams);

// Sends bursts of one datagram to 127.0.0.1:port from a thread of its own
// until stopped (at the latest when it goes): traffic under way while a
// test signals the daemon.
class Flood
{
  public:
    Flood(int port, const std::string &datagram);
    ~Flood()
    {
        stop();
    }
    void stop();

  private:
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// Today's local date, yyyy-mm-dd.
std::string today();

// The environment that starts a program's clock at `when` ("2003-01-02
// 23:59:56", optionally with "@" before it and a speed such as " x4" after
// it) in one fixed time zone, Japan's (nine hours from UTC), so that the
// local times faked and the dates the daemon writes do not depend on the
// builder's zone.  With `hold`, the daemon's report children are held at
// the opening of the old log for as long as the file `hold` exists.
std::vector<std::string> japan_clock_env(const std::string &when, const std::string &hold = "");

// The environment for a daemon whose clock stands at the time written in
// `clock_file` ("2003-01-02 23:59:59"; rewrite the file to move it), and
// whose report children are held at the opening of the old log for as long
// as the file `hold` exists.
std::vector<std::string> held_report_env(const std::string &clock_file, const std::string &hold);

// The daemon as a child process in `dir`, with standard output and
// standard error in the files "stdout" and "stderr" there.
struct Daemon {
    std::string dir;
    int port = 0;
    std::function<void()> before_exec; // runs in the child just before exec
    int pass_fd = -1;                  // handed on to the daemon as descriptor 3

    // Starts loadhub with the given arguments (-p is added) and waits until
    // its socket is bound.
    void start(const std::string &dir, int port, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    pid_t pid() const
    {
        return proc.pid();
    }
    // Whether the daemon has ended; it is left to be waited for.
    bool ended() const
    {
        return proc.ended();
    }
    // Waits until every datagram sent so far has been received.
    void wait_drained() const;
    // Waits for the daemon's end (killing it after `seconds`): its status.
    int wait_exit(int seconds = 20)
    {
        return proc.wait(seconds);
    }
    std::string out() const
    {
        return proc.out();
    }
    std::string err() const
    {
        return proc.err();
    }

  private:
    tsup::Background proc;
};
