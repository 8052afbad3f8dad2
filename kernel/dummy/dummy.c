/*
 * dummy: a network interface with no hardware behind it.  It takes the
 * first free name "dummy%d", counts every packet handed to it for sending
 * and drops it, and never receives anything.  Only tx_packets and tx_bytes
 * of its statistics ever change.
 */

#include <linux/config.h>
#include <linux/module.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/skbuff.h>

static struct net_device dev_dummy;

/* Nothing to filter: the interface receives nothing. */
static void set_multicast_list(struct net_device *dev)
{
}

/* Counts the packet and lets go of it. */
static int dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_device_stats *stats = dev->priv;

	stats->tx_packets++;
	stats->tx_bytes += skb->len;
	dev_kfree_skb(skb);
	return 0;
}

static struct net_device_stats *dummy_get_stats(struct net_device *dev)
{
	return dev->priv;
}

/*
 * The device's init hook, run by register_netdev: takes the statistics
 * block, then sets an Ethernet device without transmit queue, ARP or
 * multicast.
 */
static int __init dummy_init(struct net_device *dev)
{
	dev->priv = kmalloc(sizeof(struct net_device_stats), GFP_KERNEL);
	if (dev->priv == NULL)
		return -ENOMEM;
	memset(dev->priv, 0, sizeof(struct net_device_stats));

	dev->get_stats = dummy_get_stats;
	dev->hard_start_xmit = dummy_xmit;
	dev->set_multicast_list = set_multicast_list;

	ether_setup(dev);
	dev->tx_queue_len = 0;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	return 0;
}

static int __init dummy_init_module(void)
{
	int err;

	dev_dummy.init = dummy_init;
	SET_MODULE_OWNER(&dev_dummy);

	err = dev_alloc_name(&dev_dummy, "dummy%d");
	if (err < 0)
		return err;
	err = register_netdev(&dev_dummy);
	if (err < 0)
		goto free_stats;
	return 0;

free_stats:
	/* register_netdev may fail after dummy_init took the block. */
	kfree(dev_dummy.priv);
	dev_dummy.priv = NULL;
	return err;
}

/* Leaves the record zeroed and ready for the next registration. */
static void __exit dummy_cleanup_module(void)
{
	unregister_netdev(&dev_dummy);
	kfree(dev_dummy.priv);
	memset(&dev_dummy, 0, sizeof(dev_dummy));
	dev_dummy.init = dummy_init;
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

MODULE_LICENSE("GPL");
