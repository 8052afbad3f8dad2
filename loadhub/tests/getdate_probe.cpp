// Prints what get_date gives for the process's clock; run under libfaketime
// by the getdate tests.
#include "getdate.h"

#include <stdio.h>

int main()
{
    char buf[128];
    int status = get_date(buf);
    if (status != 0) {
        printf("status %d\n", status);
        return 1;
    }
    printf("%s\n", buf);
    return 0;
}
