/*
 * Stand-in for 2.4's <linux/skbuff.h>: packet buffers.  A buffer may be
 * shared: its user count says how many holders still need it, and only the
 * last one to let go frees it.
 */
#ifndef _LINUX_SKBUFF_H
#define _LINUX_SKBUFF_H

#include <asm/atomic.h>
#include <linux/types.h>

struct net_device;

struct sk_buff {
	atomic_t users;
	unsigned int len; /* bytes of data */
	unsigned char *data;
	struct net_device *dev;
};

void __kfree_skb(struct sk_buff *skb);

/* Drops one user; frees the buffer when it was the last. */
static inline void kfree_skb(struct sk_buff *skb)
{
	if (atomic_read(&skb->users) == 1 || atomic_dec_and_test(&skb->users))
		__kfree_skb(skb);
}

#define dev_kfree_skb(skb) kfree_skb(skb)

#endif
