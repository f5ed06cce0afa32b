#include "velmor_tunnel/tls/cipher_bio.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>

namespace velmor_tunnel::tls {
namespace {

// A TLS record: type, version (2 bytes), length (2 bytes), then that many bytes.
constexpr std::size_t record_header = 5;

}  // namespace

CipherBio::CipherBio() : rx_(std::make_unique_for_overwrite<std::byte[]>(receive_capacity)) {}

CipherBio::~CipherBio() = default;

const BIO_METHOD* CipherBio::method() {
  static const BIO_METHOD* const m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmor ciphertext");
    if (!made) throw std::bad_alloc();
    BIO_meth_set_read_ex(made, &on_read);
    BIO_meth_set_write_ex(made, &on_write);
    BIO_meth_set_ctrl(made, &on_ctrl);
    BIO_meth_set_create(made, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return made;
  }();
  return m;
}

BIO* CipherBio::make_bio() {
  BIO* b = BIO_new(method());
  if (b) BIO_set_data(b, this);
  return b;
}

std::span<std::byte> CipherBio::receive_room() {
  if (receive_capacity - rx_end_ < min_receive_room) {
    // What is left is short: OpenSSL reads every whole record before the next receive.
    std::memmove(rx_.get(), rx_.get() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  return {rx_.get() + rx_end_, receive_capacity - rx_end_};
}

void CipherBio::received(std::size_t n) {
  // Records follow each other from the connection's first byte; a peer's garbage only makes
  // this count wrong until OpenSSL fails on it. One step per record, not per byte.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rx_.get() + rx_end_);
  const unsigned char* end = p + n;
  rx_end_ += n;
  while (p < end) {
    std::size_t left = static_cast<std::size_t>(end - p);
    if (body_left_ > 0) {
      std::size_t take = std::min(body_left_, left);
      body_left_ -= take;
      p += take;
    } else {
      std::size_t take = std::min(record_header - header_have_, left);
      std::memcpy(header_ + header_have_, p, take);
      header_have_ += take;
      p += take;
      if (header_have_ < record_header) break;
      header_have_ = 0;
      body_left_ = (std::size_t{header_[3]} << 8) | header_[4];
    }
    if (body_left_ == 0) whole_total_ = rx_total_ + static_cast<std::size_t>(p - (end - n));
  }
  rx_total_ += n;
}

void CipherBio::sent(std::size_t n) noexcept {
  tx_sent_ += n;
  if (tx_sent_ == tx_.size()) {
    tx_.clear();
    tx_sent_ = 0;
  }
}

int CipherBio::on_read(BIO* b, char* out, std::size_t len, std::size_t* got) {
  auto* self = static_cast<CipherBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t n = std::min(len, self->rx_end_ - self->rx_begin_);
  if (n == 0) {
    // The end of the TCP stream is the transport's to judge: here there is only "not yet".
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  std::memcpy(out, self->rx_.get() + self->rx_begin_, n);
  self->rx_begin_ += n;
  self->read_total_ += n;
  if (self->rx_begin_ == self->rx_end_) self->rx_begin_ = self->rx_end_ = 0;
  *got = n;
  return 1;
}

int CipherBio::on_write(BIO* b, const char* in, std::size_t len, std::size_t* put) {
  auto* self = static_cast<CipherBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto* p = reinterpret_cast<const std::byte*>(in);
  self->tx_.insert(self->tx_.end(), p, p + len);
  *put = len;
  return 1;
}

long CipherBio::on_ctrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<CipherBio*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the transport sends what was written
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->rx_end_ - self->rx_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->tx_.size() - self->tx_sent_);
    default:
      return 0;
  }
}

}  // namespace velmor_tunnel::tls
