// tunnel_load: the load ends of bench/tunnel_bench, plain blocking sockets and one thread per
// connection, so the same code measures a direct loopback connection, `ssh -L` and the tunnel.
//
//   tunnel_load serve PORT                       the target (PORT 0 picks one; prints "port N")
//   tunnel_load send HOST:PORT BYTES CONNS       CONNS connections, each sends BYTES to a sink
//   tunnel_load recv HOST:PORT BYTES CONNS       CONNS connections, each receives BYTES
//   tunnel_load mixed HOST:PORT BYTES CONNS      CONNS connections at once, half send, half receive
//   tunnel_load pingpong HOST:PORT COUNT SIZE [WARMUP]
//                                                COUNT round trips of SIZE bytes on one connection,
//                                                after WARMUP (default COUNT/10, at most 500)
//
// A connection to the server starts with a 9-byte request, a mode byte and a big-endian 64-bit
// argument: 'u' reads exactly that many bytes and answers the count (8 bytes, big-endian); 'd'
// reads to the end and answers the count; 's' sends that many bytes and half-closes; 'e' echoes
// until the end. The clients announce every length ('u', 's'), so no answer is awaited after a
// half-close: a relay whose streams stop reading once they have sent FIN can carry them too.
// Writes are of 64 KiB. The bytes are a position-dependent pattern and every receiver compares
// them, so lost, reordered or corrupted data is a failure. The clients print one JSON line; a
// failure goes to standard error with exit status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t io_chunk = 64 * 1024;
// Odd length, so a chunk boundary rarely meets a pattern boundary.
constexpr std::size_t pattern_len = (1 << 20) + 7;

const std::vector<unsigned char>& pattern() {
  static const std::vector<unsigned char> p = [] {
    std::vector<unsigned char> v(pattern_len + io_chunk);
    std::uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    // The tail repeats the head, so any window of io_chunk bytes is one contiguous range.
    std::copy(v.begin(), v.begin() + io_chunk, v.begin() + pattern_len);
    return v;
  }();
  return p;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tunnel_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void fail_plain(const std::string& what) {
  std::fprintf(stderr, "tunnel_load: %s\n", what.c_str());
  std::exit(1);
}

void write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("send");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads exactly n bytes; false if the stream ends first.
bool read_exact(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("recv");
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends `total` pattern bytes.
void send_pattern(int fd, std::uint64_t total) {
  const auto& pat = pattern();
  std::uint64_t sent = 0;
  while (sent < total) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(io_chunk, total - sent));
    write_all(fd, pat.data() + sent % pattern_len, n);
    sent += n;
  }
}

// Reads up to `limit` bytes or to the end, comparing with the pattern; the byte count.
std::uint64_t receive_pattern(int fd, std::uint64_t limit = UINT64_MAX) {
  const auto& pat = pattern();
  std::vector<unsigned char> buf(io_chunk);
  std::uint64_t got = 0;
  while (got < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - got));
    ssize_t r = ::recv(fd, buf.data(), want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("recv");
    if (r == 0) return got;
    if (std::memcmp(buf.data(), pat.data() + got % pattern_len, static_cast<std::size_t>(r)) != 0) {
      fail_plain("received bytes differ from those sent, at offset " + std::to_string(got));
    }
    got += static_cast<std::uint64_t>(r);
  }
  return got;
}

sockaddr_in parse_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) fail_plain("expected HOST:PORT: " + text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    fail_plain("not an IPv4 address: " + text);
  }
  return a;
}

int connect_to(const sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("connect");
  set_nodelay(fd);
  return fd;
}

void request(int fd, char mode, std::uint64_t arg) {
  unsigned char h[9];
  h[0] = static_cast<unsigned char>(mode);
  put_u64(h + 1, arg);
  write_all(fd, h, sizeof h);
}

// Reads until the client closes.
void drain(int fd) {
  unsigned char rest[256];
  while (::recv(fd, rest, sizeof rest, 0) > 0) {
  }
}

void serve_one(int fd) {
  set_nodelay(fd);
  unsigned char h[9];
  if (!read_exact(fd, h, sizeof h)) {
    ::close(fd);
    return;
  }
  const std::uint64_t arg = get_u64(h + 1);
  if (h[0] == 'd' || h[0] == 'u') {
    unsigned char answer[8];
    put_u64(answer, h[0] == 'u' ? receive_pattern(fd, arg) : receive_pattern(fd));
    write_all(fd, answer, sizeof answer);
    if (h[0] == 'u') drain(fd);
  } else if (h[0] == 's') {
    send_pattern(fd, arg);
    ::shutdown(fd, SHUT_WR);
    drain(fd);
  } else if (h[0] == 'e') {
    std::vector<unsigned char> buf(io_chunk);
    for (;;) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      write_all(fd, buf.data(), static_cast<std::size_t>(r));
    }
  }
  ::close(fd);
}

int serve(int port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(lfd, 4096) != 0) fail("listen");
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  pattern();
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    std::thread(serve_one, fd).detach();
  }
}

// CONNS connections at once; each runs `one` with its index and the clock covers connect to
// last byte.
template <class F>
double timed_parallel(int conns, F one) {
  pattern();
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) ts.emplace_back(one, i);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One upload: the length goes first, so the sink answers without waiting for an end.
void send_one(const sockaddr_in& a, std::uint64_t bytes) {
  int fd = connect_to(a);
  request(fd, 'u', bytes);
  send_pattern(fd, bytes);
  unsigned char answer[8];
  if (!read_exact(fd, answer, sizeof answer)) fail_plain("the sink's count never came");
  if (get_u64(answer) != bytes) {
    fail_plain("the sink counted " + std::to_string(get_u64(answer)) + " bytes of " +
               std::to_string(bytes));
  }
  ::close(fd);
}

// One download, done at the announced length.
void recv_one(const sockaddr_in& a, std::uint64_t bytes) {
  int fd = connect_to(a);
  request(fd, 's', bytes);
  std::uint64_t got = receive_pattern(fd, bytes);
  if (got != bytes) {
    fail_plain("received " + std::to_string(got) + " bytes of " + std::to_string(bytes));
  }
  ::close(fd);
}

void print_transfer(double seconds, std::uint64_t bytes, int conns) {
  std::printf("{\"seconds\": %.6f, \"bytes\": %llu}\n", seconds,
              static_cast<unsigned long long>(bytes * static_cast<std::uint64_t>(conns)));
}

int send_cmd(const sockaddr_in& a, std::uint64_t bytes, int conns) {
  print_transfer(timed_parallel(conns, [&](int) { send_one(a, bytes); }), bytes, conns);
  return 0;
}

int recv_cmd(const sockaddr_in& a, std::uint64_t bytes, int conns) {
  print_transfer(timed_parallel(conns, [&](int) { recv_one(a, bytes); }), bytes, conns);
  return 0;
}

int mixed_cmd(const sockaddr_in& a, std::uint64_t bytes, int conns) {
  print_transfer(timed_parallel(conns, [&](int i) { i % 2 ? recv_one(a, bytes) : send_one(a, bytes); }),
                 bytes, conns);
  return 0;
}

int pingpong_cmd(const sockaddr_in& a, int count, std::size_t size, int warm_up) {
  int fd = connect_to(a);
  request(fd, 'e', 0);
  std::vector<unsigned char> out(pattern().begin(), pattern().begin() + size), in(size);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warm_up + count; ++i) {
    const auto t0 = Clock::now();
    write_all(fd, out.data(), size);
    if (!read_exact(fd, in.data(), size)) fail_plain("the echo ended early");
    const auto t1 = Clock::now();
    if (in != out) fail_plain("the echo differs from what was sent");
    if (i >= warm_up) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("{\"count\": %d, \"median_us\": %.2f, \"p99_us\": %.2f, \"mean_us\": %.2f, \"max_us\": %.2f}\n",
              count, at(0.5), at(0.99), sum / static_cast<double>(us.size()), us.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "serve") return serve(std::stoi(args[1]));
    if (args.size() == 4 && args[0] == "send") {
      return send_cmd(parse_address(args[1]), std::stoull(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 4 && args[0] == "recv") {
      return recv_cmd(parse_address(args[1]), std::stoull(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 4 && args[0] == "mixed") {
      return mixed_cmd(parse_address(args[1]), std::stoull(args[2]), std::stoi(args[3]));
    }
    if ((args.size() == 4 || args.size() == 5) && args[0] == "pingpong") {
      const int count = std::stoi(args[2]);
      const int warm_up = args.size() == 5 ? std::stoi(args[4]) : std::min(count / 10, 500);
      return pingpong_cmd(parse_address(args[1]), count, std::stoul(args[3]), warm_up);
    }
  } catch (const std::exception& e) {
    fail_plain(std::string("bad argument: ") + e.what());
  }
  std::fprintf(stderr,
               "usage: tunnel_load serve PORT | send HOST:PORT BYTES CONNS | "
               "recv HOST:PORT BYTES CONNS | mixed HOST:PORT BYTES CONNS | "
               "pingpong HOST:PORT COUNT SIZE [WARMUP]\n");
  return 2;
}
