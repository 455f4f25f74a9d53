#pragma once
#include <string>

namespace kilnar {

// Round-trip time to the game server in milliseconds: up to 3 ICMP echoes
// (5000 ms each, TTL 255, no payload), stopping at the first one lost, and
// (sum + 1) / 3 whatever the number answered. -1 when this machine offers no
// echo facility to us (no ICMP datagram socket allowed, and not the superuser).
// A host name that does not resolve counts as a server that does not answer: 0.
int PingGameServer(const std::string& address);

inline constexpr int kPingEchoes = 3;
inline constexpr int kPingTimeoutMs = 5000;
inline constexpr int kPageTimerMs = 3000;

}  // namespace kilnar
