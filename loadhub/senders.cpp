// The networks whose datagrams the collector takes: see senders.h.
//
// A UDP source address is whatever the sender wrote into the packet, so on
// a shared network the list keeps out careless senders, not a determined
// one; loadhub.8 says so.
#include "senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

enum {
    V4_BYTES = 4,
    V6_BYTES = 16,
    V4_BITS = 32,
    V6_BITS = 128,
    MAPPED_PREFIX = 12, // bytes of ::ffff: before the IPv4 address
    BITS_DIGITS = 3,    // "128"
    ADDRESS_TEXT = 64,  // longer than any IPv6 address text
};

static const unsigned char MAPPED[MAPPED_PREFIX] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Clears the bits of addr past the first `bits`.
static void clear_host_bits(unsigned char *addr, int bytes, int bits)
{
    for (int i = 0; i < bytes; ++i) {
        int keep = bits - 8 * i;
        if (keep >= 8)
            continue;
        addr[i] &= keep <= 0 ? 0 : (unsigned char)(0xff << (8 - keep));
    }
}

// The prefix length after the "/": 1 to 3 decimal digits up to `max`.
static int read_bits(const char *text, int max)
{
    size_t n = strspn(text, "0123456789");
    if (n == 0 || n > BITS_DIGITS || text[n] != '\0')
        return -1;
    int bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits = bits * 10 + (text[i] - '0');
    return bits <= max ? bits : -1;
}

int senders_add(sender_list *list, const char *text)
{
    char address[ADDRESS_TEXT];
    const char *slash = strchr(text, '/');
    size_t len = slash ? (size_t)(slash - text) : strlen(text);
    if (len == 0 || len >= sizeof address)
        return SENDERS_MALFORMED;
    memcpy(address, text, len);
    address[len] = '\0';
    sender_network net;
    memset(&net, 0, sizeof net);
    if (inet_pton(AF_INET, address, net.addr) == 1)
        net.v6 = 0;
    else if (inet_pton(AF_INET6, address, net.addr) == 1)
        net.v6 = 1;
    else
        return SENDERS_MALFORMED;
    int max = net.v6 ? V6_BITS : V4_BITS;
    net.bits = slash ? read_bits(slash + 1, max) : max;
    if (net.bits < 0)
        return SENDERS_MALFORMED;
    // An IPv4-mapped network is the IPv4 network it maps, so that it
    // matches the IPv4 senders as they arrive.
    if (net.v6 && net.bits >= 8 * MAPPED_PREFIX && memcmp(net.addr, MAPPED, MAPPED_PREFIX) == 0) {
        memmove(net.addr, net.addr + MAPPED_PREFIX, V4_BYTES);
        memset(net.addr + V4_BYTES, 0, V6_BYTES - V4_BYTES);
        net.v6 = 0;
        net.bits -= 8 * MAPPED_PREFIX;
    }
    clear_host_bits(net.addr, net.v6 ? V6_BYTES : V4_BYTES, net.bits);
    if (list->count == SENDERS_MAX)
        return SENDERS_FULL;
    list->items[list->count++] = net;
    return SENDERS_ADDED;
}

// The sender's address as a network of full length: IPv4 for an IPv4 or
// IPv4-mapped address.  -1 for an address of another family.
static int sender_address(const struct sockaddr *from, socklen_t len, sender_network *out)
{
    memset(out, 0, sizeof *out);
    if (from->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        memcpy(out->addr, &((const sockaddr_in *)from)->sin_addr, V4_BYTES);
        return 0;
    }
    if (from->sa_family != AF_INET6 || len < sizeof(sockaddr_in6))
        return -1;
    const unsigned char *a = ((const sockaddr_in6 *)from)->sin6_addr.s6_addr;
    if (memcmp(a, MAPPED, MAPPED_PREFIX) == 0) {
        memcpy(out->addr, a + MAPPED_PREFIX, V4_BYTES);
        return 0;
    }
    memcpy(out->addr, a, V6_BYTES);
    out->v6 = 1;
    return 0;
}

static int holds(const sender_network *net, const sender_network *host)
{
    if (net->v6 != host->v6)
        return 0;
    unsigned char masked[V6_BYTES];
    memcpy(masked, host->addr, sizeof masked);
    int bytes = net->v6 ? V6_BYTES : V4_BYTES;
    clear_host_bits(masked, bytes, net->bits);
    return memcmp(masked, net->addr, bytes) == 0;
}

int senders_allow(const sender_list *list, const struct sockaddr *from, socklen_t len)
{
    if (list->count == 0)
        return 1;
    sender_network host;
    if (sender_address(from, len, &host) != 0)
        return 0;
    for (int i = 0; i < list->count; ++i)
        if (holds(&list->items[i], &host))
            return 1;
    return 0;
}
