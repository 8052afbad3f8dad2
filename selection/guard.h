// The frame of every selection program: the whole run under one exception
// handler, and a final check that standard output was really written.
#pragma once

// Runs run(argc, argv) and returns its exit status.  An escaping exception
// has destroyed what run built (the database is released) when its line is
// printed: "runtime error: " for a std::runtime_error, "exception: " for
// any other standard exception, "unknown exception" for anything else;
// the status is then 1, as it is when standard output cannot be written.
int guarded_run(const char *program, int (*run)(int, char **), int argc, char **argv);
