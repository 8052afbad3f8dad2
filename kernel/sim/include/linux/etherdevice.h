/* Stand-in for 2.4's <linux/etherdevice.h>: Ethernet devices. */
#ifndef _LINUX_ETHERDEVICE_H
#define _LINUX_ETHERDEVICE_H

#include <linux/netdevice.h>

#define ETH_ALEN     6
#define ETH_HLEN     14
#define ETH_DATA_LEN 1500
#define ARPHRD_ETHER 1

/* The Ethernet defaults: type, header and address sizes, MTU, queue, flags. */
void ether_setup(struct net_device *dev);

#endif
