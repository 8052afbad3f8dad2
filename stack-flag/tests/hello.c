/* A tiny program whose executable the execgate tests edit. */
#include <stdio.h>

int main(void)
{
    puts("hello");
    return 0;
}
