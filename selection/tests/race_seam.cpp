// optella-update's moment before a link is put in place, for the race
// tests: with SWAP_IN set, whatever is at the link's name is replaced by a
// regular file holding its value, as another user racing the program could.
#include "links.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void link_before_replace(const link_place &place)
{
    const char *text = getenv("SWAP_IN");
    if (!text)
        return;
    unlinkat(place.dir, place.name.c_str(), 0);
    int fd = openat(place.dir, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        abort();
    close(fd);
}
