// A test-only preload: a system without IPv6, as a kernel built or booted
// without it (or a service whose address families are restricted) shows
// itself to a program: creating an IPv6 socket fails with EAFNOSUPPORT.
// The shipped daemon carries nothing of it.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

typedef int socket_fn(int, int, int);

extern "C" int socket(int domain, int type, int protocol)
{
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    static socket_fn *real = (socket_fn *)dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
