// Writing the archive: entries compressed side by side, in the order of the
// walk, into a temporary file that replaces the output once it is whole.
#pragma once

#include "qavpack_run.h"

namespace qavpack
{

// Packs what o names into o.output; returns whether something was passed
// over or warned about. A failure throws pack_error.
bool pack(options o);

// Removes the temporary archive: after a failure, or from a fatal signal.
void undo_output();
void on_fatal_signal(int sig);

} // namespace qavpack
