/*
 * Stand-in for 2.4's <linux/netdevice.h>: the device record, its statistics
 * and its registration.  The record holds only the members the module and
 * the simulation use; 2.4's has several hundred bytes more.
 */
#ifndef _LINUX_NETDEVICE_H
#define _LINUX_NETDEVICE_H

#include <linux/if.h>
#include <linux/skbuff.h>
#include <linux/types.h>

struct module;

/* The interface counters, in this order: 23 unsigned longs. */
struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed;
	unsigned long tx_compressed;
};

#define MAX_ADDR_LEN 8

struct net_device {
	char name[IFNAMSIZ];
	struct net_device *next; /* the registered devices */
	int ifindex;
	unsigned short flags;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned int mtu;
	unsigned long tx_queue_len;
	unsigned char addr_len;
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	void *priv;
	struct module *owner;

	int (*init)(struct net_device *dev);
	int (*hard_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	struct net_device_stats *(*get_stats)(struct net_device *dev);
	void (*set_multicast_list)(struct net_device *dev);
};

/*
 * Fills the first free name of the pattern (one %d) into dev->name and
 * returns its number; -ENFILE when every number is taken.
 */
int dev_alloc_name(struct net_device *dev, const char *pattern);
/* Names the device if its name is a pattern, calls its init hook, adds it. */
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);

#endif
