#include "velmor_tunnel/tls/tls_transport.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "velmor_tunnel/tls/cipher_bio.hpp"
#include "velmor_tunnel/tls/client_context.hpp"
#include "velmor_tunnel/tls/tls_transport_stats.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Asio's ssl::stream is not used here: it hands the socket one record per write and asks it
// for one record per read, each through the event loop. Under the WebSocket's write queue that
// made 19,380 sendmsg for 256 MiB where plain TCP made 4,784, and 67,616 epoll_wait against
// 7,036 on the reading end. Here OpenSSL still does all of TLS (handshake, records, alerts,
// post-handshake messages, close_notify) but on buffers of ours (CipherBio), so that a write
// encrypts every record before one send and a read decrypts every record one receive brought.

namespace velmor_tunnel::tls {
namespace {

// Ciphertext waiting for the socket: a write encrypts no further ahead of it than this, so a
// peer that stops reading makes writes wait instead of growing memory.
constexpr std::size_t max_unsent = 256 * 1024;

// Like TcpByteStream: after this many results in a row without waiting, one trip through the
// event loop, so that a connection whose socket is always ready lets its thread's other work run.
constexpr unsigned max_immediate_run = 16;

error_code aborted() { return asio::error::operation_aborted; }
error_code truncated() { return asio::ssl::error::stream_truncated; }

// The error OpenSSL reports for a failed call, read from its queue as Asio's ssl::stream does,
// so that the texts are Asio's own ("certificate verify failed").
error_code ssl_failure(int ssl_error) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return truncated();
  }
  if (code != 0 && (ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL)) {
    return {static_cast<int>(code), asio::error::get_ssl_category()};
  }
  if (ssl_error == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
  return asio::ssl::error::unexpected_result;
}

struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
      : socket_(std::move(socket)), ctx_(std::move(ctx)) {}

  // The SSL handle over our buffers, on a non-blocking socket; an error when either fails.
  error_code set_up(bool server);
  SSL* ssl() { return ssl_.get(); }
  asio::awaitable<error_code> handshake();

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override;
  bool has_buffered_data() const noexcept override;
  asio::awaitable<IoResult<void>> shutdown_write() override;
  void close() noexcept override;

  TlsTransportStats stats() const noexcept;

 private:
  // Plain functions for the steps that never wait.
  std::size_t decrypt(std::span<std::byte> buf);
  error_code send_now();
  void push_read_side_output();
  void arm_flusher();
  // One receive of everything the socket holds, waiting until it holds something.
  asio::awaitable<error_code> receive(const asio::cancellation_state& cs, bool& waited);
  // Sends all unsent ciphertext, waiting for the socket as needed.
  asio::awaitable<error_code> drain(const asio::cancellation_state& cs);
  asio::awaitable<void> take_turn();

  tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> ctx_;
  CipherBio bio_;  // before ssl_: the SSL handle's BIO points into it
  std::unique_ptr<SSL, SslFree> ssl_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for the flusher's handler

  bool closed_ = false;
  bool read_end_ = false;     // close_notify read
  bool writing_ = false;      // a write or shutdown_write is in progress
  bool flusher_armed_ = false;
  bool shutdown_sent_ = false;
  error_code read_error_;     // sticky once set: the stream cannot be read further
  error_code write_error_;
  unsigned read_run_ = 0;
  unsigned write_run_ = 0;
  std::uint64_t sends_ = 0;
  std::uint64_t receives_ = 0;
  std::size_t most_unsent_ = 0;
};

error_code TlsTransport::set_up(bool server) {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return ec;
  ssl_.reset(SSL_new(ctx_->native_handle()));
  BIO* b = ssl_ ? bio_.make_bio() : nullptr;
  if (!b) {
    ERR_clear_error();
    return asio::error::no_memory;
  }
  SSL_set_bio(ssl_.get(), b, b);
  // A peer may not renegotiate (a server answers a client's request with an alert).
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
  const int min = SSL_get_min_proto_version(ssl_.get());
  if (min == 0 || min < TLS1_2_VERSION) SSL_set_min_proto_version(ssl_.get(), TLS1_2_VERSION);
  if (server) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
  return {};
}

asio::awaitable<error_code> TlsTransport::handshake() {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
      error_code failed = ssl_failure(e);
      send_now();  // the alert that says why, if the socket takes it now
      co_return failed;
    }
    // What this step wrote goes out before we wait for the answer (a server's tickets too).
    error_code sent = co_await drain(cs);
    if (sent) co_return sent;
    if (e == SSL_ERROR_NONE) co_return error_code{};
    bool waited = false;
    error_code got = co_await receive(cs, waited);
    if (got) co_return got;
  }
}

asio::awaitable<IoResult<std::size_t>> TlsTransport::read_some(std::span<std::byte> buf) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (read_run_ >= max_immediate_run && cs.cancelled() == asio::cancellation_type::none) {
    co_await take_turn();
  }
  bool waited = false;
  for (;;) {
    if (closed_) co_return unexpected(IoError::from_system(aborted()));
    const std::size_t n = decrypt(buf);
    push_read_side_output();
    if (n > 0) {
      read_run_ = waited ? 0 : read_run_ + 1;
      co_return n;
    }
    if (read_error_) co_return unexpected(IoError::from_system(read_error_));
    if (read_end_) co_return std::size_t{0};
    error_code got = co_await receive(cs, waited);
    if (got) {
      // A cancelled wait loses nothing: the next read goes on where this one stopped.
      if (got != aborted()) read_error_ = got;
      co_return unexpected(IoError::from_system(got));
    }
  }
}

// Every whole record already received, into buf until it is full. close_notify and errors
// are kept for the next call when bytes came before them.
std::size_t TlsTransport::decrypt(std::span<std::byte> buf) {
  std::size_t total = 0;
  while (total < buf.size() && !read_end_ && !read_error_) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data() + total, buf.size() - total, &got);
    if (r == 1) {
      total += got;
      continue;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      read_end_ = true;
    } else {
      read_error_ = ssl_failure(e);
    }
  }
  return total;
}

asio::awaitable<error_code> TlsTransport::receive(const asio::cancellation_state& cs, bool& waited) {
  for (;;) {
    auto room = bio_.receive_room();
    error_code ec;
    const std::size_t n = socket_.receive(asio::buffer(room.data(), room.size()), 0, ec);
    ++receives_;
    if (!ec) {
      bio_.received(n);
      co_return error_code{};
    }
    // The TCP stream ended without close_notify, or inside a record.
    if (ec == asio::error::eof) co_return truncated();
    if (!would_block(ec)) co_return ec;
    if (cs.cancelled() != asio::cancellation_type::none) co_return aborted();
    waited = true;
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return aborted();
    if (wec) co_return wec;
  }
}

asio::awaitable<IoResult<std::size_t>> TlsTransport::write_some(std::span<const std::byte> data) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (write_run_ >= max_immediate_run && cs.cancelled() == asio::cancellation_type::none) {
    co_await take_turn();
  }
  if (closed_) co_return unexpected(IoError::from_system(aborted()));
  if (write_error_) co_return unexpected(IoError::from_system(write_error_));
  writing_ = true;
  bool waited = false;
  std::size_t taken = 0;
  error_code failed;
  for (;;) {
    // Encrypt as far as the bound allows, then hand every record made to the socket at once.
    while (taken < data.size() && bio_.unsent().size() < max_unsent) {
      const std::size_t n = std::min(data.size() - taken, max_unsent - bio_.unsent().size());
      ERR_clear_error();
      std::size_t put = 0;
      const int r = SSL_write_ex(ssl_.get(), data.data() + taken, n, &put);
      if (r != 1) {
        failed = ssl_failure(SSL_get_error(ssl_.get(), r));
        break;
      }
      taken += put;
    }
    most_unsent_ = std::max(most_unsent_, bio_.unsent().size());
    if (failed) break;
    failed = send_now();
    if (failed) break;
    if (!bio_.unsent().empty()) {
      if (cs.cancelled() != asio::cancellation_type::none) {
        failed = aborted();
        break;
      }
      waited = true;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (closed_) ec = aborted();
      failed = ec;
      if (failed) break;
    } else if (taken == data.size()) {
      break;
    }
  }
  writing_ = false;
  if (failed) {
    // Part of data may be in records already: the stream cannot go on after this.
    write_error_ = failed;
    co_return unexpected(IoError::from_system(failed));
  }
  write_run_ = waited ? 0 : write_run_ + 1;
  co_return taken;
}

bool TlsTransport::has_buffered_data() const noexcept {
  if (closed_ || read_end_ || read_error_) return false;
  return SSL_pending(ssl_.get()) > 0 || bio_.whole_record_waiting();
}

asio::awaitable<IoResult<void>> TlsTransport::shutdown_write() {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (closed_) co_return unexpected(IoError::from_system(aborted()));
  if (write_error_) co_return unexpected(IoError::from_system(write_error_));
  if (!shutdown_sent_) {
    shutdown_sent_ = true;
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_.get());  // 0: ours sent, the peer's not yet read
    if (r < 0) {
      write_error_ = ssl_failure(SSL_get_error(ssl_.get(), r));
      co_return unexpected(IoError::from_system(write_error_));
    }
  }
  writing_ = true;
  error_code failed = co_await drain(cs);
  writing_ = false;
  if (!failed) socket_.shutdown(tcp::socket::shutdown_send, failed);
  if (failed) {
    write_error_ = failed;
    co_return unexpected(IoError::from_system(failed));
  }
  co_return IoResult<void>{};
}

void TlsTransport::close() noexcept {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<error_code> TlsTransport::drain(const asio::cancellation_state& cs) {
  for (;;) {
    error_code failed = send_now();
    if (failed) co_return failed;
    if (bio_.unsent().empty()) co_return error_code{};
    if (cs.cancelled() != asio::cancellation_type::none) co_return aborted();
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return aborted();
    if (ec) co_return ec;
  }
}

// One send of all unsent ciphertext; a full socket is not an error.
error_code TlsTransport::send_now() {
  auto unsent = bio_.unsent();
  if (unsent.empty()) return {};
  error_code ec;
  const std::size_t n = socket_.send(asio::buffer(unsent.data(), unsent.size()), 0, ec);
  ++sends_;
  if (would_block(ec)) return {};
  if (ec) return ec;
  bio_.sent(n);
  return {};
}

// Reading may make OpenSSL write (the answer to a KeyUpdate, an alert). A write in progress
// sends it with its own records; otherwise it leaves now, or once the socket has room.
void TlsTransport::push_read_side_output() {
  if (bio_.unsent().empty() || writing_ || closed_ || write_error_) return;
  error_code failed = send_now();
  if (failed) {
    write_error_ = failed;
    return;
  }
  if (!bio_.unsent().empty()) arm_flusher();
}

void TlsTransport::arm_flusher() {
  if (flusher_armed_) return;
  flusher_armed_ = true;
  socket_.async_wait(tcp::socket::wait_write, [this, alive = std::weak_ptr<int>(alive_)](error_code ec) {
    if (alive.expired()) return;
    flusher_armed_ = false;
    if (!ec) push_read_side_output();
  });
}

asio::awaitable<void> TlsTransport::take_turn() {
  read_run_ = 0;
  write_run_ = 0;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

TlsTransportStats TlsTransport::stats() const noexcept {
  TlsTransportStats s;
  s.sends = sends_;
  s.receives = receives_;
  s.unsent = bio_.unsent().size();
  s.most_unsent = most_unsent_;
  return s;
}

TlsOutcome failure(const char* step, error_code ec) {
  TlsOutcome out;
  out.step = step;
  out.ec = ec;
  return out;
}

// The outcome of a handshake; a failed one leaves the socket closed.
TlsOutcome finish(std::unique_ptr<TlsTransport> t, error_code ec) {
  if (ec) {
    t->close();
    return failure("TLS handshake", ec);
  }
  TlsOutcome out;
  out.transport = std::move(t);
  return out;
}

}  // namespace

asio::awaitable<TlsOutcome> connect_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                        std::string host) {
  auto t = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
  error_code ec = t->set_up(false);
  if (!ec && !prepare_client(t->ssl(), host)) {
    ERR_clear_error();
    ec = asio::error::invalid_argument;
  }
  if (ec) co_return failure("TLS set-up", ec);
  error_code shaken = co_await t->handshake();
  co_return finish(std::move(t), shaken);
}

asio::awaitable<TlsOutcome> accept_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  auto t = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
  error_code ec = t->set_up(true);
  if (ec) co_return failure("TLS set-up", ec);
  error_code shaken = co_await t->handshake();
  co_return finish(std::move(t), shaken);
}

std::optional<TlsTransportStats> tls_transport_stats(const Transport& t) {
  if (const auto* tls = dynamic_cast<const TlsTransport*>(&t)) return tls->stats();
  return std::nullopt;
}

}  // namespace velmor_tunnel::tls
