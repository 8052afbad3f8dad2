/* Stand-in for 2.4's <asm-i386/bitops.h>: atomic operations on single bits, inline. */
#ifndef _ASM_BITOPS_H
#define _ASM_BITOPS_H

/* The operations here locate a bit by word index and mask, then change or read that word in one
   sequentially consistent atomic access, so concurrent changes to its other bits survive. */
#define BITS_PER_LONG (8 * (int)sizeof(unsigned long))

static inline unsigned long *__bit_word(int nr, volatile void *addr)
{
	/* With 32-bit longs, nr 37 selects word 1 here and bit 5 in __bit_mask; nr must not be
	   negative. */
	return (unsigned long *)addr + nr / BITS_PER_LONG;
}

static inline unsigned long __bit_mask(int nr)
{
	return 1UL << (nr % BITS_PER_LONG);
}

/* Sets bit nr; non-zero when it was set before. */
static inline int test_and_set_bit(int nr, volatile void *addr)
{
	return (__atomic_fetch_or(__bit_word(nr, addr), __bit_mask(nr), __ATOMIC_SEQ_CST) &
		__bit_mask(nr)) != 0;
}

static inline void set_bit(int nr, volatile void *addr)
{
	__atomic_fetch_or(__bit_word(nr, addr), __bit_mask(nr), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(int nr, volatile void *addr)
{
	__atomic_fetch_and(__bit_word(nr, addr), ~__bit_mask(nr), __ATOMIC_SEQ_CST);
}

static inline int test_bit(int nr, const volatile void *addr)
{
	return (__atomic_load_n(__bit_word(nr, (volatile void *)addr), __ATOMIC_SEQ_CST) &
		__bit_mask(nr)) != 0;
}

#endif
