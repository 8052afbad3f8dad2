/*
 * The kernel configuration the modules are built against.  The options
 * the two modules test are left unset: CONFIG_WATCHDOG_NOWAYOUT is off, so
 * the watchdog can be stopped unless the nowayout parameter says otherwise.
 */
#ifndef _LINUX_CONFIG_H
#define _LINUX_CONFIG_H

#endif
