// padlite: puts the NumLock state of an X display on, off or into the other
// state.
//
// Usage: padlite [on|off|switch]
//
// The display is the one the environment names.  The state is read from the
// core keyboard's indicator bits through the X keyboard extension; it is
// changed by faking one press and one release of the NumLock key through the
// XTEST extension.  All messages go to standard output; should it fail,
// the failure is reported on standard error.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Exit statuses.
enum {
    PADLITE_OK = 0,
    PADLITE_USAGE = 1, // too many arguments, or one that selects nothing
    PADLITE_NO_DISPLAY = 2,
    PADLITE_NO_STATE = 3, // the display cannot tell or change its NumLock state
};

// Indicator bit that shows NumLock in the core keyboard's indicator state.
#define PADLITE_NUMLOCK_MASK 0x2u

enum padlite_action {
    PADLITE_NONE,
    PADLITE_ON,
    PADLITE_OFF,
    PADLITE_SWITCH,
};

// An argument selects an action by its first few characters, so longer words
// with the same beginning count too; shorter ones select nothing.
struct padlite_word {
    const char *word;
    size_t compared;
    enum padlite_action action;
};

static const struct padlite_word padlite_words[] = {
    {"on", 2, PADLITE_ON},
    {"of", 2, PADLITE_OFF},
    {"switch", 6, PADLITE_SWITCH},
};

static void padlite_usage(const char *name)
{
    printf("Usage : %s [on|off|switch]\n"
           "on     - sets NumLock on in X (default)\n"
           "off    - sets NumLock off in X\n"
           "switch - changes NumLock state in X\n\n",
           name);
}

// The action the command line asks for; no argument means on.
static enum padlite_action padlite_pick(int argc, char **argv)
{
    if (argc < 2)
        return PADLITE_ON;
    for (const struct padlite_word &w : padlite_words)
        if (strncmp(argv[1], w.word, w.compared) == 0)
            return w.action;
    return PADLITE_NONE;
}

// Ends the run with `status` once the messages have reached standard
// output.  padlite prints only when it fails, so the status already says
// the run failed; a message that could not be written is reported too.
[[noreturn]] static void padlite_exit(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0)
        fprintf(stderr, "padlite: standard output: %s\n", strerror(errno));
    exit(status);
}

// Xlib calls this when the connection to the display breaks, whatever
// request it was in; its own handler would exit with status 1, which here
// means a usage error.
static int padlite_connection_lost(Display *)
{
    puts("Lost the connection to the display");
    padlite_exit(PADLITE_NO_STATE);
}

// Fakes a press and a release of the NumLock key.  Returns 0, or
// PADLITE_NO_STATE after printing why no key could be sent.
static int padlite_toggle(Display *dpy)
{
    // A key code of 0 names no key: faking it would change nothing and
    // still look like success.
    KeyCode code = XKeysymToKeycode(dpy, XK_Num_Lock);
    if (code == 0) {
        puts("No NumLock key on this display");
        return PADLITE_NO_STATE;
    }
    // Without the XTEST extension the fake events are refused on this side
    // and nothing reaches the server.
    if (!XTestFakeKeyEvent(dpy, code, True, 0)) {
        puts("Error while sending NumLock key");
        return PADLITE_NO_STATE;
    }
    // The key code is looked up again for the release on purpose: the
    // switch is defined as a lookup before each of the two events.
    code = XKeysymToKeycode(dpy, XK_Num_Lock);
    XTestFakeKeyEvent(dpy, code, False, 0);
    return PADLITE_OK;
}

// Brings NumLock into the wanted state, reading the present state first
// unless the action is a plain switch.
static int padlite_apply(Display *dpy, enum padlite_action action)
{
    if (action == PADLITE_SWITCH)
        return padlite_toggle(dpy);
    unsigned int state = 0;
    if (XkbGetIndicatorState(dpy, XkbUseCoreKbd, &state) != Success) {
        puts("Error while reading Indicator status");
        return PADLITE_NO_STATE;
    }
    bool on = (state & PADLITE_NUMLOCK_MASK) != 0;
    if (on == (action == PADLITE_ON))
        return PADLITE_OK;
    return padlite_toggle(dpy);
}

int main(int argc, char **argv)
{
    if (argc > 2) {
        padlite_usage(argv[0]);
        padlite_exit(PADLITE_USAGE);
    }
    XSetIOErrorHandler(padlite_connection_lost);
    // The display is opened before the argument is looked at, so a bad
    // argument with no display reachable reports the display.
    Display *dpy = XOpenDisplay(NULL);
    if (dpy == NULL) {
        puts("Error opening display");
        padlite_exit(PADLITE_NO_DISPLAY);
    }
    enum padlite_action action = padlite_pick(argc, argv);
    int status;
    if (action == PADLITE_NONE) {
        padlite_usage(argv[0]);
        status = PADLITE_USAGE;
    } else {
        status = padlite_apply(dpy, action);
    }
    // Closing flushes the queued key events to the server.
    XCloseDisplay(dpy);
    padlite_exit(status);
}
