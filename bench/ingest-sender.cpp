// Paced load-report sender for the ingest benchmark: sends COUNT valid
// loadhub datagrams of today's date to 127.0.0.1:PORT at RATE per second,
// each at its own time on a fixed schedule (busy-waiting between sends),
// and prints the rate it achieved.
//
//   ingest-sender PORT RATE COUNT
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int machines = 500;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<std::string> make_datagrams()
{
    time_t t = time(nullptr);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&t));
    std::vector<std::string> out;
    for (int i = 0; i < machines; ++i) {
        char text[64];
        snprintf(text, sizeof text, "%s %d.%02d", stamp, i % 8, i % 100);
        long sum = 0;
        for (const char *p = text; *p; ++p)
            sum += static_cast<signed char>(*p);
        char dgram[128];
        snprintf(dgram, sizeof dgram, "host%04d %s %ld", i, text, sum);
        out.emplace_back(dgram);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: ingest-sender PORT RATE COUNT\n");
        return 2;
    }
    int port = atoi(argv[1]);
    double rate = atof(argv[2]);
    long count = atol(argv[3]);
    std::vector<std::string> dgrams = make_datagrams();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    long failed = 0;
    double start = now();
    for (long i = 0; i < count; ++i) {
        double due = start + i / rate;
        while (now() < due) {
        }
        const std::string &d = dgrams[i % machines];
        if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            failed++;
    }
    double took = now() - start;
    printf("%.0f %ld\n", count / took, failed);
    close(s);
    return 0;
}
