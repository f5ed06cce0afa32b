#include "velmor_tunnel/device/stream_handler.hpp"

#include <memory>

#include "velmor_tunnel/device/connect_target.hpp"
#include "velmor_tunnel/core/log.hpp"
#include "velmor_tunnel/core/pipe_streams.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;

namespace velmor_tunnel::device {
namespace {

// "host:port", the host exactly as given (an IPv6 host without brackets).
std::string host_port(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// The device's access control: exact bytes, no case folding, trimming or resolution.
bool matches_pin(const msg::Open& open, const SessionInfo& info) {
  return open.target_host == info.target_host && open.target_port == info.target_port &&
         open.protocol == info.protocol;
}

asio::awaitable<TunnelResult<void>> refuse(mux::MuxStream& stream, std::string reason) {
  const msg::OpenAck refusal{false, std::move(reason)};
  auto w = co_await msg::write_open_ack(stream, refusal);
  if (!w) co_return unexpected(TunnelError(std::move(w).error()));
  // Half-closed, the stream is not reset when it is dropped: a relay may throw away unread data
  // on RST, and the refusal must reach the client end. A FIN that fails finds nobody to tell.
  auto fin = co_await stream.shutdown_write();
  (void)fin;
  co_return TunnelResult<void>{};
}

}  // namespace

asio::awaitable<TunnelResult<void>> handle_device_stream(mux::MuxStream stream,
                                                         const SessionInfo& info) {
  auto open = co_await msg::read_msg<msg::Open>(stream);
  if (!open) co_return unexpected(TunnelError(std::move(open).error()));

  if (!matches_pin(*open, info)) {
    VT_LOG(log::Level::warn, log::TARGET_DEVICE, "refusing stream: target does not match session",
           log::field("sid", info.session_id),
           log::field("requested", host_port(open->target_host, open->target_port)),
           log::field("pinned", host_port(info.target_host, info.target_port)));
    co_return co_await refuse(stream, REFUSED_TARGET_REASON);
  }

  // Only the pinned host and port are ever dialled, never the Open's own text.
  const std::string target = host_port(info.target_host, info.target_port);
  auto connection = co_await connect_target(info.target_host, info.target_port, target);
  if (!connection) {
    co_return co_await refuse(
        stream, "connect " + target + ": " + TunnelError(std::move(connection).error()).display());
  }
  boost::system::error_code ignored;
  connection->set_option(asio::ip::tcp::no_delay(true), ignored);
  const msg::OpenAck accepted{true, std::nullopt};
  if (auto w = co_await msg::write_open_ack(stream, accepted); !w) {
    co_return unexpected(TunnelError(std::move(w).error()));
  }
  VT_LOG(log::Level::info, log::TARGET_DEVICE, "stream open", log::field("sid", info.session_id),
         log::field("source", open->source.value_or("-")), log::field("target", target));

  auto copied = co_await pipe_streams(std::make_unique<mux::MuxStream>(std::move(stream)),
                                      std::make_unique<TcpByteStream>(std::move(*connection)));
  if (!copied) co_return unexpected(std::move(copied).error());
  VT_LOG(log::Level::info, log::TARGET_DEVICE, "stream closed", log::field("sid", info.session_id),
         log::field("target", target), log::field("up", copied->first),
         log::field("down", copied->second));
  co_return TunnelResult<void>{};
}

asio::awaitable<void> device_stream_task(mux::MuxStream stream, SessionInfo info) {
  auto result = co_await handle_device_stream(std::move(stream), info);
  if (!result) {
    VT_LOG(log::Level::debug, log::TARGET_DEVICE, "stream ended: " + result.error().display(),
           log::field("sid", info.session_id));
  }
}

}  // namespace velmor_tunnel::device
