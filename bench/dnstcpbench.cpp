// A DNS-over-TCP load client for the benchmark: several connections, each with a window of pipelined
// queries, for a fixed time. Unlike dnsperf's TCP mode it survives a server that closes a connection with
// queries outstanding: those are counted as lost and the connection is opened again.
//
//   dnstcpbench -s ADDR [-p PORT] [-c CONNECTIONS] [-q DEPTH] [-l SECONDS] [-t TIMEOUT] -d FILE
//
// FILE holds one query a line, "name type" (A, AAAA, MX, TXT, NS or a number), as dnsperf reads it.
// Prints one line of key=value pairs: sent, answered, lost, closed (connections the server closed),
// qps, avg_us, p99_us.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint16_t typeCode(const std::string &type)
{
    if (type == "A")
        return 1;
    if (type == "NS")
        return 2;
    if (type == "MX")
        return 15;
    if (type == "TXT")
        return 16;
    if (type == "AAAA")
        return 28;
    return uint16_t(std::strtoul(type.c_str(), nullptr, 10));
}

// A query without its ID, ready to be framed: 2-byte length, ID, then these bytes.
std::string encodeQuery(const std::string &name, uint16_t type)
{
    std::string q;
    // The explicit length matters: without it the string would end at the first zero byte.
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // RD, QDCOUNT 1
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const size_t len = dot - start;
        // A length byte holds 1 to 63: zero ends the name, and the two top bits mark compression
        // pointers. "example.com" becomes 7 example 3 com, and a trailing dot changes nothing.
        if (len > 0 && len < 64) {
            q += char(len);
            q += name.substr(start, len);
        }
        start = dot + 1;
    }
    q += '\0';
    q += char(type >> 8);
    q += char(type & 0xff);
    q += std::string("\x00\x01", 2);
    return q;
}

// One TCP connection and its window of queries. While it is open, outstanding equals the number of
// nonzero entries in sentAt: fill() raises both and readFrom() lowers both.
struct Connection
{
    int fd = -1;
    std::string out;
    size_t outPos = 0;
    std::vector<uint8_t> in;
    std::vector<uint64_t> sentAt; // by ID; 0 when free
    uint16_t nextId = 0;
    int outstanding = 0;
};

struct Stats
{
    uint64_t sent = 0;
    uint64_t answered = 0;
    uint64_t lost = 0;
    uint64_t closed = 0;
    uint64_t latencySumNs = 0;
    std::vector<uint64_t> histogramUs = std::vector<uint64_t>(100001); // 0..100 ms by 1 us, last = beyond
};

struct Options
{
    std::string server = "127.0.0.1";
    int port = 53;
    int connections = 8;
    int depth = 32;
    double seconds = 10;
    double timeout = 2;
    std::string file;
};

// Everything runs on one thread inside run(): fill() queues queries and calls flush(), epoll
// events lead to readFrom() and flush(), and both of these hand a broken connection to reopen().
// Answers make room in the window, which the next fill() uses.
class Client
{
public:
    Client(const Options &options, std::vector<std::string> names) : opt(options), queries(std::move(names))
    {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        conns.resize(size_t(opt.connections));
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(opt.port));
        inet_pton(AF_INET, opt.server.c_str(), &addr.sin_addr);
    }

    // Sends until stopSending, then only waits for answers until none is outstanding or giveUp has
    // passed. With -l 10 and -t 2 the run ends about 10 to 12 seconds after the start.
    Stats run()
    {
        for (auto &c : conns)
            open(c);
        const uint64_t start = nowNs();
        const uint64_t stopSending = start + uint64_t(opt.seconds * 1e9);
        const uint64_t giveUp = stopSending + uint64_t(opt.timeout * 1e9);
        epoll_event events[64];
        for (;;) {
            const uint64_t now = nowNs();
            sending = now < stopSending;
            if (!sending && (totalOutstanding() == 0 || now >= giveUp))
                break;
            if (sending)
                for (size_t i = 0; i < conns.size(); ++i)
                    fill(conns[i]);
            // The 10 ms limit lets the loop see its deadlines even when no socket has an event.
            const int n = epoll_wait(epfd, events, 64, 10);
            for (int i = 0; i < n; ++i) {
                Connection &c = conns[events[i].data.u64];
                if (c.fd < 0)
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    readFrom(c);
                // readFrom() may have closed the connection, so the descriptor is checked again.
                if (c.fd >= 0 && (events[i].events & EPOLLOUT))
                    flush(c);
            }
        }
        elapsed = double(std::min(nowNs(), stopSending) - start) / 1e9;
        // Queries still unanswered when the loop ends are lost too; reopen() has zeroed the count
        // of connections it gave up, so none is counted twice.
        for (auto &c : conns) {
            stats.lost += uint64_t(c.outstanding);
            if (c.fd >= 0)
                close(c.fd);
        }
        return stats;
    }

    double elapsed = 0;

private:
    int totalOutstanding() const
    {
        int n = 0;
        for (const auto &c : conns)
            n += c.outstanding;
        return n;
    }

    void open(Connection &c)
    {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Nagle's algorithm would hold back small writes while earlier data is unacknowledged,
        // which would show up as latency.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A non-blocking connect normally reports EINPROGRESS; a refusal that comes later arrives
        // as an event and goes through readFrom() to reopen().
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
            std::fprintf(stderr, "dnstcpbench: connect %s:%d: %s\n", opt.server.c_str(), opt.port,
                         std::strerror(errno));
            std::exit(1);
        }
        c.out.clear();
        c.outPos = 0;
        c.in.clear();
        // One slot for each 16-bit ID, so whatever ID an answer carries is a valid index.
        c.sentAt.assign(65536, 0);
        c.outstanding = 0;
        epoll_event ev{};
        // Edge-triggered: an event comes only on a change, so readFrom() must read until EAGAIN
        // and flush() must send until EAGAIN or until nothing is left. The first EPOLLOUT, when
        // the connection is up, sends what fill() queued before.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u64 = uint64_t(&c - conns.data());
        epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
    }

    // Counts the close and the queries it cost, then opens a fresh connection with an empty
    // window. After the sending time it leaves fd at -1 and clears outstanding, or run() would
    // wait for answers that cannot come.
    void reopen(Connection &c)
    {
        ++stats.closed;
        stats.lost += uint64_t(c.outstanding);
        close(c.fd);
        c.fd = -1;
        if (sending)
            open(c);
        else
            c.outstanding = 0;
    }

    void fill(Connection &c)
    {
        if (c.fd < 0)
            return;
        bool added = false;
        while (c.outstanding < opt.depth) {
            uint16_t id = c.nextId;
            // Finds a free ID, wrapping from 65535 to 0. The search ends because main() caps the
            // depth at 60000, which leaves IDs free.
            while (c.sentAt[id] != 0)
                ++id;
            c.nextId = uint16_t(id + 1);
            const std::string &q = queries[next++ % queries.size()];
            // The frame length counts the ID too: the 27 bytes for "example.com A" give 29, sent
            // as 00 1d.
            const size_t len = q.size() + 2;
            c.out += char(len >> 8);
            c.out += char(len & 0xff);
            c.out += char(id >> 8);
            c.out += char(id & 0xff);
            c.out += q;
            // Time starts when the query is queued, so waiting for the connection or for buffer
            // space counts as latency.
            c.sentAt[id] = nowNs();
            ++c.outstanding;
            ++stats.sent;
            added = true;
        }
        if (added)
            flush(c);
    }

    void flush(Connection &c)
    {
        while (c.outPos < c.out.size()) {
            const ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n < 0) {
                // The rest stays in out from outPos on; the next EPOLLOUT or fill() continues
                // there.
                if (errno == EAGAIN || errno == ENOTCONN)
                    return;
                reopen(c);
                return;
            }
            c.outPos += size_t(n);
        }
        c.out.clear();
        c.outPos = 0;
    }

    void readFrom(Connection &c)
    {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                reopen(c);
                return;
            }
            if (n < 0)
                break;
            c.in.insert(c.in.end(), buf, buf + n);
        }
        size_t pos = 0;
        const uint64_t now = nowNs();
        while (c.in.size() - pos >= 2) {
            const size_t len = (size_t(c.in[pos]) << 8) | c.in[pos + 1];
            // An answer cut off by the end of the data waits for the next read; the loop condition
            // keeps the subtraction from going below zero.
            if (c.in.size() - pos - 2 < len)
                break;
            if (len >= 2) {
                const uint16_t id = uint16_t((c.in[pos + 2] << 8) | c.in[pos + 3]);
                // An ID that is not outstanding, such as a second answer to the same query, is
                // ignored.
                if (c.sentAt[id] != 0) {
                    const uint64_t latency = now - c.sentAt[id];
                    c.sentAt[id] = 0;
                    --c.outstanding;
                    ++stats.answered;
                    stats.latencySumNs += latency;
                    // 1234567 ns falls in bucket 1234; 100 ms or more goes to the last one,
                    // 100000.
                    ++stats.histogramUs[std::min<uint64_t>(latency / 1000, stats.histogramUs.size() - 1)];
                }
            }
            pos += 2 + len;
        }
        c.in.erase(c.in.begin(), c.in.begin() + long(pos));
    }

    Options opt;
    std::vector<std::string> queries;
    std::vector<Connection> conns;
    sockaddr_in addr;
    int epfd = -1;
    size_t next = 0;
    bool sending = true;
    Stats stats;
};

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int ch;
    while ((ch = getopt(argc, argv, "s:p:c:q:l:t:d:")) != -1) {
        switch (ch) {
        case 's':
            opt.server = optarg;
            break;
        case 'p':
            opt.port = std::atoi(optarg);
            break;
        case 'c':
            opt.connections = std::max(1, std::atoi(optarg));
            break;
        case 'q':
            opt.depth = std::max(1, std::min(60000, std::atoi(optarg)));
            break;
        case 'l':
            opt.seconds = std::atof(optarg);
            break;
        case 't':
            opt.timeout = std::atof(optarg);
            break;
        case 'd':
            opt.file = optarg;
            break;
        default:
            std::fprintf(stderr,
                         "usage: %s -s ADDR [-p PORT] [-c CONNS] [-q DEPTH] [-l SECONDS] [-t TIMEOUT] -d FILE\n",
                         argv[0]);
            return 2;
        }
    }
    std::vector<std::string> queries;
    std::ifstream in(opt.file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type = "A";
        if (fields >> name) {
            fields >> type;
            queries.push_back(encodeQuery(name, typeCode(type)));
        }
    }
    // A file that cannot be opened ends here too. fill() takes a remainder by queries.size(), so
    // the list must not be empty.
    if (queries.empty()) {
        std::fprintf(stderr, "dnstcpbench: no queries in '%s'\n", opt.file.c_str());
        return 2;
    }
    Client client(opt, std::move(queries));
    const Stats s = client.run();
    uint64_t seen = 0, p99 = 0;
    // The rank is 99 % of the answers, rounded up: 250 answers give 24849 / 100 = 248, and the
    // first bucket that brings the running count to 248 is the p99.
    const uint64_t rank = (s.answered * 99 + 99) / 100;
    for (size_t us = 0; us < s.histogramUs.size(); ++us) {
        seen += s.histogramUs[us];
        if (seen >= rank && s.answered) {
            p99 = us;
            break;
        }
    }
    std::printf("sent=%llu answered=%llu lost=%llu closed=%llu qps=%.1f avg_us=%.1f p99_us=%llu\n",
                (unsigned long long)s.sent, (unsigned long long)s.answered, (unsigned long long)s.lost,
                (unsigned long long)s.closed, client.elapsed > 0 ? double(s.answered) / client.elapsed : 0.0,
                s.answered ? double(s.latencySumNs) / double(s.answered) / 1000.0 : 0.0, (unsigned long long)p99);
    return 0;
}
