/*
 * Network devices: the list of registered devices with name allocation
 * and registration, the Ethernet defaults, and packet buffers.
 */
#include "ksim.h"
#include "ksim_internal.h"

#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Registered interfaces sit on one list, newest first, which name allocation, duplicate checks and
   the test queries all search. A driver fills in its device, registers it, and the tests then
   inspect it or send a packet through the module's device found on that list. Reset empties the
   list and also clears the injected registration error and the index counter. */
#define NAME_NUMBERS 100 /* dummy0 .. dummy99 */

static struct net_device *dev_list;
static int next_ifindex = 1;
static int register_error;
/* Its address in priv marks interfaces allocated here, which reset frees and module_dev skips. */
static const char taken_marker[] = "taken";

static struct net_device *dev_find(const char *name)
{
	struct net_device *d;

	for (d = dev_list; d != NULL; d = d->next)
		if (strcmp(d->name, name) == 0)
			return d;
	return NULL;
}

int dev_alloc_name(struct net_device *dev, const char *pattern)
{
	char name[IFNAMSIZ];
	int i;

	/* Takes the lowest free number: with dummy0 and dummy2 present, "dummy%d" gives dummy1. The
	   name is built in a local buffer because register_netdev passes dev->name itself as the
	   pattern. */
	for (i = 0; i < NAME_NUMBERS; i++) {
		snprintf(name, sizeof(name), pattern, i);
		if (dev_find(name) == NULL) {
			strcpy(dev->name, name);
			return i;
		}
	}
	return -ENFILE;
}

int register_netdev(struct net_device *dev)
{
	int err;

	/* Expanded before init, so init already sees the final name. */
	if (strchr(dev->name, '%') != NULL) {
		err = dev_alloc_name(dev, dev->name);
		if (err < 0)
			return err;
	}
	if (dev->init != NULL) {
		err = dev->init(dev);
		if (err != 0)
			return err;
	}
	/* The injected error strikes after init has run, so a driver's cleanup is tested with init's
	   work done. The device has not been linked yet. */
	if (register_error != 0)
		return register_error;
	if (dev_find(dev->name) != NULL)
		return -EEXIST;
	/* Indexes start at 1 and are not reused after an unregister, only after a reset. */
	dev->ifindex = next_ifindex++;
	dev->next = dev_list;
	dev_list = dev;
	return 0;
}

void unregister_netdev(struct net_device *dev)
{
	struct net_device **p;

	for (p = &dev_list; *p != NULL; p = &(*p)->next)
		if (*p == dev) {
			*p = dev->next;
			dev->next = NULL;
			return;
		}
	/* Reached for a second unregister as well, since the first one unlinked the device. */
	ksim_panic("unregister_netdev: device not registered");
}

void ether_setup(struct net_device *dev)
{
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

/* Another driver's interface. */
int ksim_netdev_take(const char *name)
{
	struct net_device *d = calloc(1, sizeof(*d));

	if (d == NULL)
		ksim_panic("no memory for a network device");
	snprintf(d->name, sizeof(d->name), "%s", name);
	d->priv = (void *)taken_marker;
	/* Any registration failure comes back as -EEXIST, an injected one included. */
	if (register_netdev(d) != 0) {
		free(d);
		return -EEXIST;
	}
	return 0;
}

void ksim_netdev_fail_register(int err)
{
	register_error = err;
}

void ksim_net_reset(void)
{
	while (dev_list != NULL) {
		struct net_device *d = dev_list;
		dev_list = d->next;
		if (d->priv == taken_marker)
			free(d);
	}
	register_error = 0;
	next_ifindex = 1;
}

static struct net_device *module_dev(void)
{
	struct net_device *d;

	/* The list is newest first, so of several matching devices the one registered last is
	   returned. */
	for (d = dev_list; d != NULL; d = d->next)
		if (d->owner == THIS_MODULE && d->priv != taken_marker)
			return d;
	return NULL;
}

int ksim_netdev_info(struct ksim_netinfo *info)
{
	struct net_device *d = module_dev();
	struct net_device_stats *stats;

	if (d == NULL)
		return -ENODEV;
	memset(info, 0, sizeof(*info));
	memcpy(info->name, d->name, sizeof(info->name));
	info->tx_queue_len = d->tx_queue_len;
	info->flags = d->flags;
	info->type = d->type;
	info->hard_header_len = d->hard_header_len;
	info->mtu = d->mtu;
	info->addr_len = d->addr_len;
	info->init = (const void *)d->init;
	info->set_multicast_list = (const void *)d->set_multicast_list;
	info->priv = d->priv;
	info->owned = d->owner == THIS_MODULE;
	/* Without get_stats, or when it returns NULL, stats_block is NULL and the counters keep the
	   zeros from the memset. Otherwise stats_block is the driver's own block and info->stats a
	   snapshot of it. */
	stats = d->get_stats ? d->get_stats(d) : NULL;
	info->stats_block = stats;
	if (stats != NULL)
		memcpy(info->stats, stats, sizeof(info->stats));
	return 0;
}

/* The buffer the last __kfree_skb freed, to tell whether xmit freed it. */
static struct sk_buff *last_freed;

void __kfree_skb(struct sk_buff *skb)
{
	last_freed = skb;
	free(skb->data);
	free(skb);
}

int ksim_netdev_xmit(unsigned int len, int users, int *freed)
{
	struct net_device *d = module_dev();
	struct sk_buff *skb;
	int ret;

	if (d == NULL || d->hard_start_xmit == NULL)
		return -ENODEV;
	skb = calloc(1, sizeof(*skb));
	/* An empty packet still gets one byte, so a NULL from calloc can only mean no memory. */
	if (skb == NULL || (skb->data = calloc(1, len ? len : 1)) == NULL)
		ksim_panic("no memory for a packet buffer");
	skb->len = len;
	skb->dev = d;
	atomic_set(&skb->users, users);
	/* Cleared for every packet: the allocator may hand out the address of a buffer freed earlier,
	   and a stale value would then report this one as freed. */
	last_freed = NULL;
	/* The buffer may be gone after this call, so what follows compares its address before touching
	   its contents. */
	ret = d->hard_start_xmit(skb, d);
	*freed = last_freed == skb;
	/* The other holders of a shared buffer let go of it. */
	if (!*freed) {
		free(skb->data);
		free(skb);
	}
	return ret;
}
