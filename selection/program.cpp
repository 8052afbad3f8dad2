// What the selection programs share: their settings, the configuration's
// key of the database directory, the exception handler and output check.
#include "program.h"

#include <optella.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

const char selection_version[] = "0.1.0";
const char selection_default_config[] = SYSKIT_OPTELLA_CONFIG;

std::string selection_database_directory(const std::string &config_path)
{
    OptellaConfig config(config_path);
    return config.text("optella::directories::current");
}

bool selection_help_or_version(int option, const char *program, const char *usage)
{
    if (option == 'h')
        fputs(usage, stdout);
    else if (option == 'v')
        printf("%s v%s \n", program, selection_version);
    return option == 'h' || option == 'v';
}

int guarded_run(const char *program, int (*run)(int, char **), int argc, char **argv)
{
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::runtime_error &e) {
        fprintf(stderr, "runtime error: %s\n", e.what());
        status = 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "exception: %s\n", e.what());
        status = 1;
    } catch (...) {
        fputs("unknown exception\n", stderr);
        status = 1;
    }
    // A listing that did not reach its reader must not end in success.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write standard output: %s\n", program, strerror(errno));
        status = 1;
    } else if (ferror(stdout)) {
        fprintf(stderr, "%s: cannot write standard output\n", program);
        status = 1;
    }
    return status;
}
