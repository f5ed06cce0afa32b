#pragma once
// The ciphertext between a socket and an OpenSSL SSL object, as a BIO of our own: a receive
// lands straight in the buffer OpenSSL reads its records from, and every record OpenSSL writes
// collects in one buffer that one send hands to the socket. A memory BIO (BIO_s_mem) would cost
// a copy per receive and could not tell whether a whole record waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/bio.h>

namespace velmor_tunnel::tls {

class CipherBio {
 public:
  // A receive gets at least this much room (the socket may hold that much and more).
  static constexpr std::size_t min_receive_room = 64 * 1024;
  static constexpr std::size_t receive_capacity = 256 * 1024;

  CipherBio();
  ~CipherBio();
  CipherBio(const CipherBio&) = delete;
  CipherBio& operator=(const CipherBio&) = delete;

  // A new BIO reading from and writing to these buffers, for SSL_set_bio(ssl, b, b) (which
  // takes the one reference). It must not outlive this object.
  BIO* make_bio();

  // Free space behind the received bytes, at least min_receive_room (the unread rest moves to
  // the front when the tail is short).
  std::span<std::byte> receive_room();
  // n bytes were received into receive_room().
  void received(std::size_t n);
  // A whole record waits that OpenSSL has not read to its end yet.
  bool whole_record_waiting() const noexcept { return read_total_ < whole_total_; }

  // Ciphertext OpenSSL wrote that the socket has not taken yet.
  std::span<const std::byte> unsent() const noexcept {
    return {tx_.data() + tx_sent_, tx_.size() - tx_sent_};
  }
  void sent(std::size_t n) noexcept;

 private:
  static const BIO_METHOD* method();
  static int on_read(BIO* b, char* out, std::size_t len, std::size_t* got);
  static int on_write(BIO* b, const char* in, std::size_t len, std::size_t* put);
  static long on_ctrl(BIO* b, int cmd, long num, void* ptr);

  std::unique_ptr<std::byte[]> rx_;
  std::size_t rx_begin_ = 0;  // the first byte OpenSSL has not read
  std::size_t rx_end_ = 0;    // the end of what was received
  // Where records end, counted in bytes of the connection: OpenSSL may take a header or part
  // of a record before the rest arrives, so this does not depend on what rx_ still holds.
  std::uint64_t read_total_ = 0;   // taken by OpenSSL
  std::uint64_t whole_total_ = 0;  // the end of the last whole record received
  std::uint64_t rx_total_ = 0;     // received
  std::size_t body_left_ = 0;      // of the record being received, after its header
  unsigned char header_[5] = {};   // of the next record, header_have_ bytes so far
  std::size_t header_have_ = 0;
  std::vector<std::byte> tx_;
  std::size_t tx_sent_ = 0;
};

}  // namespace velmor_tunnel::tls
