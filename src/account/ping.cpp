#include "account/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "platform/trace.h"

namespace kilnar {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<in_addr> Resolve(const std::string& address) {
  in_addr addr{};
  if (inet_pton(AF_INET, address.c_str(), &addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return addr;
}

std::uint16_t Checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

class EchoSocket {
 public:
  EchoSocket() {
    // An unprivileged ICMP datagram socket where the system allows one
    // (net.ipv4.ping_group_range); else a raw one, for the superuser.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (m_fd < 0) {
      m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      m_raw = m_fd >= 0;
    }
    if (m_fd >= 0) {
      const int ttl = 255;
      ::setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
  }
  ~EchoSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  EchoSocket(const EchoSocket&) = delete;
  EchoSocket& operator=(const EchoSocket&) = delete;
  bool ok() const { return m_fd >= 0; }

  // One echo; its round-trip time in ms, or nothing when none came back in time.
  std::optional<int> Echo(const in_addr& to, std::uint16_t sequence) {
    unsigned char request[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
    request[4] = static_cast<unsigned char>(id >> 8);
    request[5] = static_cast<unsigned char>(id);
    request[6] = static_cast<unsigned char>(sequence >> 8);
    request[7] = static_cast<unsigned char>(sequence);
    const std::uint16_t sum = Checksum(request, sizeof request);  // the kernel redoes it for datagram sockets
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    const auto sent = Clock::now();
    if (::sendto(m_fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0)
      return std::nullopt;
    const auto deadline = sent + std::chrono::milliseconds(kPingTimeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      unsigned char reply[1500];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      std::size_t offset = 0;
      if (m_raw) offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;  // past the IP header
      if (static_cast<std::size_t>(n) < offset + 8 || from.sin_addr.s_addr != to.s_addr) continue;
      const unsigned char* icmp = reply + offset;
      if (icmp[0] != ICMP_ECHOREPLY) continue;
      const std::uint16_t gotSequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
      // The kernel picks the id of a datagram socket: match the sequence only.
      const bool idMatches = !m_raw || (icmp[4] == request[4] && icmp[5] == request[5]);
      if (gotSequence != sequence || !idMatches) continue;
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
    }
  }

 private:
  int m_fd = -1;
  bool m_raw = false;
};

}  // namespace

int PingGameServer(const std::string& address) {
  EchoSocket socket;
  if (!socket.ok()) {
    Trace("ping: no ICMP echo facility");
    return -1;
  }
  const auto to = Resolve(address);
  if (!to) return 0;
  int sum = 0;
  for (int i = 0; i < kPingEchoes; ++i) {
    const auto rtt = socket.Echo(*to, static_cast<std::uint16_t>(i + 1));
    if (!rtt) break;
    sum += *rtt;
  }
  return (sum + 1) / 3;
}

}  // namespace kilnar
