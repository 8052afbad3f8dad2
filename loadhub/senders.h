// The networks whose datagrams the collector takes (-A NETWORK[/BITS]).
// Without any, every sender is taken.  IPv4 senders that reach a
// dual-stack socket carry IPv4-mapped IPv6 addresses (::ffff:a.b.c.d);
// they are matched as the IPv4 addresses they map, against IPv4 networks.
#pragma once

#include <sys/socket.h>

enum {
    SENDERS_MAX = 256, // networks that -A may name
};

struct sender_network {
    int v6;                 // 0: IPv4, the address in addr[0..3]
    unsigned char addr[16]; // network byte order, bits past the prefix cleared
    int bits;               // prefix length
};

struct sender_list {
    int count; // 0: every sender is taken
    sender_network items[SENDERS_MAX];
};

enum {
    SENDERS_ADDED = 0,
    SENDERS_MALFORMED = -1, // not ADDRESS or ADDRESS/BITS
    SENDERS_FULL = -2,      // SENDERS_MAX networks already
};

// Adds the network that `text` names: an IPv4 or IPv6 address, optionally
// followed by "/" and a prefix length in decimal (0-32 or 0-128; without it
// the whole address).  Bits past the prefix are ignored.
int senders_add(sender_list *list, const char *text);

// Whether a datagram from `from` is taken: always when the list is empty,
// otherwise when a network of the list holds the address.
int senders_allow(const sender_list *list, const struct sockaddr *from, socklen_t len);
