// Load generator for a Time Protocol server on loopback: THREADS connected UDP sockets, each
// keeping WINDOW requests in flight for SECONDS (or until REQUESTS are sent in all, so that a
// fast machine's load still fits what the caller can hold), every reply checked. Prints one line:
//   replies_per_s=N replies=N lost=N bad=N p50_us=X p99_us=X p999_us=X
// (round-trip percentiles are measured with a window of 1 only, and are 0 otherwise).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using steady = std::chrono::steady_clock;
constexpr unsigned maxwindow = 256;

struct tally {
    long replies = 0, lost = 0, bad = 0;
    std::vector<float> rtt; // microseconds
};

bool goodreply(const mmsghdr &m, const unsigned char *bytes)
{
    if (m.msg_len != 4)
        return false;
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    const std::uint32_t now = std::uint32_t(std::time(nullptr) + 2208988800LL);
    const std::int32_t offset = std::int32_t(ntohl(word) - now);
    return offset >= -2 && offset <= 2;
}

void worker(std::uint16_t port, unsigned window, steady::time_point end, long budget, tally &t)
{
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
        std::perror("connect");
        std::exit(2);
    }
    // Requests are empty datagrams, as RFC 868 clients send them; a reply buffer is larger
    // than 4 bytes so that a long reply shows as bad rather than truncated.
    static thread_local mmsghdr out[maxwindow], in[maxwindow];
    static thread_local iovec inv[maxwindow];
    static thread_local unsigned char bufs[maxwindow][16];
    for (unsigned i = 0; i < window; ++i) {
        inv[i] = {bufs[i], sizeof bufs[i]};
        in[i].msg_hdr.msg_iov = &inv[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    if (window == 1)
        t.rtt.reserve(1 << 20);

    unsigned outstanding = 0;
    long requested = 0;
    steady::time_point sent;
    auto refill = [&] {
        const long room = std::min(long(window - outstanding), budget - requested);
        if (room > 0) {
            sent = steady::now();
            const int n = sendmmsg(sock, out, unsigned(room), 0);
            if (n > 0) {
                outstanding += unsigned(n);
                requested += n;
            }
        }
    };
    refill();
    bool draining = false;
    for (;;) {
        if (!draining && (steady::now() >= end || requested >= budget))
            draining = true; // no new requests; wait for those still on their way
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, draining ? 200 : 100) <= 0) {
            // Nothing came back for a while: what is outstanding is lost.
            t.lost += outstanding;
            outstanding = 0;
            if (draining)
                break;
            refill();
            continue;
        }
        const int got = recvmmsg(sock, in, window, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            continue;
        if (window == 1)
            t.rtt.push_back(std::chrono::duration<float, std::micro>(steady::now() - sent).count());
        for (int i = 0; i < got; ++i) {
            ++t.replies;
            if (!goodreply(in[i], bufs[i]))
                ++t.bad;
        }
        outstanding = unsigned(got) > outstanding ? 0 : outstanding - unsigned(got);
        if (draining && outstanding == 0)
            break;
        if (!draining)
            refill();
    }
    close(sock);
}

float percentile(std::vector<float> &v, double p)
{
    if (v.empty())
        return 0;
    const std::size_t k = std::min(v.size() - 1, std::size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: loadgen PORT THREADS WINDOW SECONDS [REQUESTS]\n");
        return 2;
    }
    const auto port = std::uint16_t(std::atoi(argv[1]));
    const int threads = std::atoi(argv[2]);
    const unsigned window = unsigned(std::clamp(std::atoi(argv[3]), 1, int(maxwindow)));
    const double seconds = std::atof(argv[4]);
    const long requests = argc == 6 ? std::atol(argv[5]) : std::numeric_limits<long>::max();
    const long budget = std::max(1L, requests / std::max(1, threads));

    const auto start = steady::now();
    const auto end = start + std::chrono::duration_cast<steady::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (auto &t : tallies)
        pool.emplace_back(worker, port, window, end, budget, std::ref(t));
    for (auto &t : pool)
        t.join();
    const double elapsed =
        std::chrono::duration<double>(std::min(steady::now(), end) - start).count();

    tally all;
    for (auto &t : tallies) {
        all.replies += t.replies;
        all.lost += t.lost;
        all.bad += t.bad;
        all.rtt.insert(all.rtt.end(), t.rtt.begin(), t.rtt.end());
    }
    std::printf(
        "replies_per_s=%.0f replies=%ld lost=%ld bad=%ld p50_us=%.1f p99_us=%.1f p999_us=%.1f\n",
        double(all.replies) / elapsed, all.replies, all.lost, all.bad, percentile(all.rtt, 0.50),
        percentile(all.rtt, 0.99), percentile(all.rtt, 0.999));
    return all.bad == 0 ? 0 : 1;
}
