// Stand-in for the system tools that the installer helpers start.  Copies of
// it are placed, under the tools' names, in a directory that the tests mount
// over the system directory in a private mount namespace.  Each run appends
// its argument vector to calls.log in that directory, writes its environment
// and whether descriptor 9 was inherited to NAME.env, and exits with the
// status found in NAME.status ("kill" makes it die by SIGKILL).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 120;
    exe[n] = '\0';
    std::string path = exe;
    std::string dir = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);

    if (FILE *log = fopen((dir + "/calls.log").c_str(), "a")) {
        fputs(name.c_str(), log);
        for (int i = 0; i < argc; ++i)
            fprintf(log, " [%s]", argv[i]);
        fputc('\n', log);
        fclose(log);
    }
    if (FILE *env = fopen((dir + "/" + name + ".env").c_str(), "w")) {
        for (char **e = environ; *e; ++e)
            fprintf(env, "%s\n", *e);
        fprintf(env, "fd9=%s\n", fcntl(9, F_GETFD) >= 0 ? "open" : "closed");
        fclose(env);
    }
    int status = 0;
    if (FILE *st = fopen((dir + "/" + name + ".status").c_str(), "r")) {
        char word[32] = "";
        if (fscanf(st, "%31s", word) == 1) {
            if (strcmp(word, "kill") == 0)
                raise(SIGKILL);
            status = atoi(word);
        }
        fclose(st);
    }
    return status;
}
