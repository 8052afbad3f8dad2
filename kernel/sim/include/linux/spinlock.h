/*
 * Spin locks.  The simulation's locks remember that they are held, so that
 * a test can see which hardware accesses ran under a lock, and they stop
 * the program on a lock taken twice or released while free.
 */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

typedef struct {
	volatile int locked;
} spinlock_t;

#define SPIN_LOCK_UNLOCKED                                                                         \
	{                                                                                          \
		0                                                                                  \
	}
#define spin_lock_init(lock) ((lock)->locked = 0)

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);

#endif
