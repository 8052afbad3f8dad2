/*
 * The layouts the watchdog and network interfaces fix, checked where the
 * simulation is compiled.
 */
#include <linux/netdevice.h>
#include <linux/watchdog.h>

#include "ksim.h"

/* Build-time checks only, so a header change that moves an ABI value stops compilation rather than
   a test. The request codes follow the ioctl encoding: 0x80285700 is direction 2 (read), size 0x28
   = 40, type 0x57 and number 0, so its size field must agree with the struct size checked first. */
_Static_assert(sizeof(struct watchdog_info) == 40, "watchdog_info is 40 bytes");
_Static_assert(WDIOC_GETSUPPORT == 0x80285700U, "WDIOC_GETSUPPORT");
_Static_assert(WDIOC_GETSTATUS == 0x80045701U, "WDIOC_GETSTATUS");
_Static_assert(WDIOC_GETBOOTSTATUS == 0x80045702U, "WDIOC_GETBOOTSTATUS");
_Static_assert(WDIOC_GETTEMP == 0x80045703U, "WDIOC_GETTEMP");
_Static_assert(WDIOC_SETOPTIONS == 0x80045704U, "WDIOC_SETOPTIONS");
_Static_assert(WDIOC_KEEPALIVE == 0x80045705U, "WDIOC_KEEPALIVE");
/* Direction 3, read and write: the argument carries the new timeout in and the resulting one out. */
_Static_assert(WDIOC_SETTIMEOUT == 0xC0045706U, "WDIOC_SETTIMEOUT");
_Static_assert(WDIOC_GETTIMEOUT == 0x80045707U, "WDIOC_GETTIMEOUT");
_Static_assert(sizeof(struct net_device_stats) == KSIM_NETDEV_STATS * sizeof(unsigned long),
	       "net_device_stats holds KSIM_NETDEV_STATS counters");
_Static_assert(__builtin_offsetof(struct net_device_stats, tx_compressed) ==
		       (KSIM_NETDEV_STATS - 1) * sizeof(unsigned long),
	       "tx_compressed is the last counter");
