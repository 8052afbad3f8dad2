/*
 * Stand-in for 2.4's <linux/spinlock.h> on an SMP i386 kernel with spin
 * lock debugging: the lock is a word, 1 when free and 0 when held, beside
 * a magic number, and taking and releasing it is inline code that calls
 * nothing the kernel would have to export.
 *
 * A lock taken twice would spin for ever on one processor; here it hits
 * BUG() at once, as releasing a free lock or using a lock that was never
 * initialised does in 2.4.  The simulation finds the module's locks by
 * their magic number, to see whether one is held.
 */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <asm/page.h>

#define SPINLOCK_MAGIC 0xdead4ead

typedef struct {
	volatile unsigned int lock;
	unsigned int magic;
} spinlock_t;

#define SPIN_LOCK_UNLOCKED                                                                         \
	(spinlock_t)                                                                               \
	{                                                                                          \
		1, SPINLOCK_MAGIC                                                                  \
	}
#define spin_lock_init(x)                                                                          \
	do {                                                                                       \
		*(x) = SPIN_LOCK_UNLOCKED;                                                         \
	} while (0)
#define spin_is_locked(x) ((x)->lock == 0)

static inline void spin_lock(spinlock_t *lock)
{
	if (lock->magic != SPINLOCK_MAGIC)
		BUG();
	if (__atomic_exchange_n(&lock->lock, 0, __ATOMIC_ACQUIRE) == 0)
		BUG();
}

static inline void spin_unlock(spinlock_t *lock)
{
	if (lock->magic != SPINLOCK_MAGIC || !spin_is_locked(lock))
		BUG();
	__atomic_store_n(&lock->lock, 1, __ATOMIC_RELEASE);
}

#endif
