#include <array>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>

#include "endpoints/loopback.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/core/pipe_streams.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace endpoints_test;
using velmor_tunnel::ByteStream;
using velmor_tunnel::IoResult;
using velmor_tunnel::TcpByteStream;
using velmor_tunnel::TunnelError;
using velmor_tunnel::device::pipe_streams;
using velmor_tunnel::testing::run_async;

namespace {

using PipeResult = velmor_tunnel::TunnelResult<std::pair<std::uint64_t, std::uint64_t>>;

// local <-> [a | pipe_streams | b] <-> remote, over two loopback connections.
struct Piped {
  tcp::socket local;
  tcp::socket remote;
};

template <class Body>
PipeResult run_piped(Body body) {
  // run_async needs a default-constructible result, hence the optional.
  return *run_async([&]() -> asio::awaitable<std::optional<PipeResult>> {
    auto [local, a] = co_await tcp_pair();
    auto [b, remote] = co_await tcp_pair();
    Piped ends{std::move(local), std::move(remote)};
    auto [result, unused] = co_await (
        pipe_streams(std::make_unique<TcpByteStream>(std::move(a)),
                     std::make_unique<TcpByteStream>(std::move(b))) &&
        body(ends));
    (void)unused;
    co_return std::move(result);
  });
}

}  // namespace

TEST(PipeStreams, UploadWithHalfCloseThenAnswer) {
  auto r = run_piped([](Piped& p) -> asio::awaitable<int> {
    co_await send(p.local, std::string(1000, 'u'));
    shutdown_send(p.local);
    auto up = co_await read_to_end(p.remote);
    EXPECT_EQ(up, std::string(1000, 'u'));
    co_await send(p.remote, std::string(20, 'd'));
    shutdown_send(p.remote);
    EXPECT_EQ(co_await read_to_end(p.local), std::string(20, 'd'));
    co_return 0;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first, 1000u);
  EXPECT_EQ(r->second, 20u);
}

TEST(PipeStreams, RemoteEndsFirstAndLocalMayStillSend) {
  auto r = run_piped([](Piped& p) -> asio::awaitable<int> {
    co_await send(p.remote, "bye");
    shutdown_send(p.remote);
    EXPECT_EQ(co_await read_to_end(p.local), "bye");
    co_await send(p.local, "late words");
    shutdown_send(p.local);
    EXPECT_EQ(co_await read_to_end(p.remote), "late words");
    co_return 0;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(r->second, 3u);
}

TEST(PipeStreams, LargeTransfersBothWaysArriveIntact) {
  std::string up(1 << 20, '\0'), down(300000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 251);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + i / 97);
  auto r = run_piped([&](Piped& p) -> asio::awaitable<int> {
    auto upload = [&]() -> asio::awaitable<void> {
      co_await send(p.local, up);
      shutdown_send(p.local);
    };
    auto download = [&]() -> asio::awaitable<void> {
      co_await send(p.remote, down);
      shutdown_send(p.remote);
    };
    auto [got_up, got_down] = co_await (
        (upload() && read_to_end(p.remote)) && (download() && read_to_end(p.local)));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    co_return 0;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first, up.size());
  EXPECT_EQ(r->second, down.size());
}

// A reset on one side ends the whole copy at once, though the other direction is idle, and
// both streams are released (the local peer sees its connection end).
TEST(PipeStreams, FirstFailureEndsBothDirections) {
  auto r = run_piped([](Piped& p) -> asio::awaitable<int> {
    p.remote.set_option(asio::socket_base::linger(true, 0));
    p.remote.close();
    co_await read_to_end(p.local);
    co_return 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(r.error().display().rfind("io: ", 0), 0u) << r.error().display();
}

namespace {

// Gives `data` once, then end of stream; takes nothing when written to.
class StuckWriter final : public ByteStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (given_) co_return std::size_t{0};
    given_ = true;
    buf[0] = std::byte{'x'};
    co_return std::size_t{1};
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

 private:
  bool given_ = false;
};

}  // namespace

TEST(PipeStreams, DestinationTakingNothingIsWriteZero) {
  auto r = *run_async([]() -> asio::awaitable<std::optional<PipeResult>> {
    co_return co_await pipe_streams(std::make_unique<StuckWriter>(),
                                    std::make_unique<StuckWriter>());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: write zero byte into writer");
  EXPECT_EQ(r.error().io().kind(), velmor_tunnel::IoErrorKind::write_zero);
}

// Reads and writes give the same results whether the data is already there (answered by the
// system call at once) or has to be waited for.
TEST(TcpByteStreamOps, ImmediateAndWaitingResultsAgree) {
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 509);
  auto ok = run_async([&]() -> asio::awaitable<bool> {
    auto [raw, peer] = co_await tcp_pair();
    TcpByteStream s(std::move(raw));
    std::array<std::byte, 64> buf{};

    // Data already queued: many reads in a row, past any run of immediate answers.
    std::string queued(40 * 8, 'q');
    co_await send(peer, queued);
    std::string got;
    while (got.size() < queued.size()) {
      auto n = co_await s.read_some(std::span(buf).first(8));
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return false;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, queued);

    // Nothing there yet: the read waits for the peer.
    auto later = [&]() -> asio::awaitable<void> { co_await send(peer, "late"); };
    auto n = co_await (s.read_some(std::span(buf)) && later());
    EXPECT_TRUE(n && *n > 0);

    // Far more than the socket buffers hold: writes block part-way and still deliver it all.
    auto write_all = [&]() -> asio::awaitable<void> {
      std::span<const std::byte> left(reinterpret_cast<const std::byte*>(big.data()), big.size());
      while (!left.empty()) {
        auto w = co_await s.write_some(left);
        EXPECT_TRUE(w && *w > 0);
        if (!w || *w == 0) break;
        left = left.subspan(*w);
      }
      co_await s.shutdown_write();
    };
    auto echoed = co_await (write_all() && read_to_end(peer));
    EXPECT_TRUE(echoed == big) << echoed.size();

    // The peer's end is an end of stream, not an error; also once it was seen.
    peer.close();
    for (int i = 0; i < 2; ++i) {
      auto end = co_await s.read_some(std::span(buf));
      EXPECT_TRUE(end && *end == 0);
    }
    co_return true;
  }, 3);
  EXPECT_TRUE(ok);
}

namespace {

// Gives its chunks one per read (the bytes are left as they are), then the end; logs how each
// write came: "more N" through write_some_more, "write N" through write_some, and "flush" and
// "shutdown".
class ChunkStream final : public ByteStream {
 public:
  ChunkStream(std::vector<std::size_t> chunks, std::vector<std::string>* log)
      : chunks_(std::move(chunks)), log_(log) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (next_ == chunks_.size()) co_return std::size_t{0};
    co_return std::min(buf.size(), chunks_[next_++]);
  }
  bool has_buffered_data() const noexcept override { return next_ < chunks_.size(); }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> d) override {
    log_->push_back("write " + std::to_string(d.size()));
    co_return d.size();
  }
  asio::awaitable<IoResult<std::size_t>> write_some_more(std::span<const std::byte> d) override {
    log_->push_back("more " + std::to_string(d.size()));
    co_return d.size();
  }
  asio::awaitable<IoResult<void>> flush() override {
    log_->push_back("flush");
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown_write() override {
    log_->push_back("shutdown");
    co_return IoResult<void>{};
  }

 private:
  std::vector<std::size_t> chunks_;
  std::size_t next_ = 0;
  std::vector<std::string>* log_;
};

}  // namespace

// While its source holds more data the copy lets the destination keep a partial segment for the
// next write; the last write of a run goes through write_some, and after a short read (the
// source looks drained) the destination is flushed at once.
TEST(PipeStreams, WritesSayWhetherMoreFollows) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::string> to_b;
  };
  const std::vector<Case> cases = {
      {{8192, 8192, 8192}, {"more 8192", "more 8192", "write 8192", "flush", "shutdown"}},
      {{100}, {"write 100", "flush", "flush", "shutdown"}},
      {{8192, 100, 8192}, {"more 8192", "more 100", "write 8192", "flush", "shutdown"}},
      {{8192, 100}, {"more 8192", "write 100", "flush", "flush", "shutdown"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> to_a, to_b;
    auto r = run_async([&]() -> asio::awaitable<std::optional<PipeResult>> {
      co_return co_await pipe_streams(std::make_unique<ChunkStream>(c.chunks, &to_a),
                                      std::make_unique<ChunkStream>(std::vector<std::size_t>{}, &to_b));
    });
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(to_b, c.to_b) << "chunks " << ::testing::PrintToString(c.chunks);
    EXPECT_EQ(to_a, (std::vector<std::string>{"flush", "shutdown"}));
  }
}
