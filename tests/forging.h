// Forged datagrams from unused addresses, paced as an attacker beside the server sends them, and
// what the server's kernel shows of them: shared by the suite and by tests/system/neighbours.cpp,
// a static tool that links no GoogleTest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// The bytes of a UDP datagram from from:fromport to to:toport, its IPv4 header included, as a raw
// socket sends it (no UDP checksum).
inline std::vector<unsigned char> forgeddatagram(in_addr from, std::uint16_t fromport, in_addr to,
                                                 std::uint16_t toport,
                                                 const std::vector<unsigned char> &payload)
{
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip = {};
    udphdr udp = {};
    ip.ihl = 5;
    ip.version = 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(std::uint16_t(packet.size()));
    ip.saddr = from.s_addr;
    ip.daddr = to.s_addr;
    udp.source = htons(fromport);
    udp.dest = htons(toport);
    udp.len =
        htons(std::uint16_t(sizeof udp + payload.size())); // checksum 0: none, which IPv4 allows
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof ip + sizeof udp);
    return packet;
}

// An empty datagram to to:port from each of count consecutive addresses from first (host order),
// each from an ordinary port, which the server answers.
inline std::vector<std::vector<unsigned char>> fromeach(std::uint32_t first, unsigned count,
                                                        in_addr to, std::uint16_t port)
{
    std::vector<std::vector<unsigned char>> packets;
    for (unsigned i = 0; i < count; ++i) {
        in_addr from = {};
        from.s_addr = htonl(first + i);
        packets.push_back(forgeddatagram(from, 50000, to, port, {}));
    }
    return packets;
}

// Sends packets, in turn, through the raw socket to to at rate a second until end; returns how
// many it sent. Every millisecond it sends as many as the time since the start calls for, but
// never more than 5 ms' worth at once: on a loaded machine a forger woken late falls behind rather
// than sending a burst that would overflow the server's receive queue, which is not what is tested
// with it.
inline unsigned long forgeat(int raw, const std::vector<std::vector<unsigned char>> &packets,
                             in_addr to, unsigned rate, std::chrono::steady_clock::time_point end)
{
    sockaddr_in destination = {};
    destination.sin_family = AF_INET;
    destination.sin_addr = to;
    const auto begin = std::chrono::steady_clock::now();
    const unsigned long most = rate / 200 + 1;
    unsigned long sent = 0, missed = 0;
    for (auto now = begin; now < end; now = std::chrono::steady_clock::now()) {
        unsigned long due =
            static_cast<unsigned long>(std::chrono::duration<double>(now - begin).count() * rate) -
            missed;
        // Behind by more than a burst: what was missed is not made up.
        if (due > sent + most) {
            missed += due - (sent + most);
            due = sent + most;
        }
        for (; sent < due; ++sent) {
            const auto &p = packets[sent % packets.size()];
            sendto(raw, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&destination),
                   sizeof destination);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent;
}

// Where the process sleeps (its wchan), or "" where the kernel does not say.
inline std::string sleepsin(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string symbol;
    std::getline(in, symbol);
    return symbol == "0" ? "" : symbol;
}

// The datagrams that a network's UDP sockets dropped for a full receive buffer, from its
// /proc/net/snmp (that of the reader's network by default, /proc/PID/net/snmp for a process's);
// -1 where it says nothing of them.
inline long receivedrops(const std::string &snmp = "/proc/net/snmp")
{
    std::ifstream in(snmp);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stol(value);
    }
    return -1;
}
