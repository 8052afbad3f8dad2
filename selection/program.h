// What every selection program shares: where the configuration and the
// database are found, the version it reports, and the frame of its run.
#pragma once

#include <string>

// The version each program reports for -v.
extern const char selection_version[];

// The answer every program gives to -h (its usage text) and -v (its
// version line): printed, and true; false for any other option.
bool selection_help_or_version(int option, const char *program, const char *usage);

// The configuration file read when -c names none.
extern const char selection_default_config[];

// The database directory that the configuration file at config_path names
// under "optella::directories::current".
std::string selection_database_directory(const std::string &config_path);

// Runs run(argc, argv) and returns its exit status.  An escaping exception
// has destroyed what run built (the database is released) when its line is
// printed: "runtime error: " for a std::runtime_error, "exception: " for
// any other standard exception, "unknown exception" for anything else;
// the status is then 1, as it is when standard output cannot be written.
int guarded_run(const char *program, int (*run)(int, char **), int argc, char **argv);
