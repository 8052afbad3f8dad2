// The shipped program's moment before a link is put in place: nothing
// happens there.  Tests link their own version instead.
#include "links.h"

void link_before_replace(const link_place &) {}
