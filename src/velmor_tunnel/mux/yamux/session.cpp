#include "velmor_tunnel/mux/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "velmor_tunnel/mux/yamux/detail/session_core.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux::yamux {

namespace detail {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;
// Large Data frames grow the read buffer up to this, so that one read of the byte stream
// takes several frames: every completion costs far more than copying the bytes once more.
constexpr std::size_t MAX_READ_BUFFER = 512 * 1024;
constexpr std::size_t WRITE_BUFFER_SIZE = 8192;
// Each handing of the writer's buffer to the byte stream is one WebSocket message; the byte
// stream is flushed once no stream has queued more, or after this much. A turn of the event
// loop that copies several buffers of local data then costs one system call to send.
constexpr std::size_t MAX_UNFLUSHED = 128 * 1024;
// Control frames (ping answers, refusals) a peer can make us queue while it does not read
// ours; beyond this the reader waits for the writer instead of buffering more.
constexpr std::size_t CONTROL_LIMIT = 64 * 1024;

MuxError mux_error(Error e) { return MuxError(make_error_code(e)); }

// The protocol's initial window is fixed; a larger configured one is announced on open/accept.
Config checked(Config c) {
  c.stream_window = std::max(c.stream_window, INITIAL_STREAM_WINDOW);
  c.write_flush_threshold = std::max<std::size_t>(c.write_flush_threshold, 1);
  c.command_queue = std::max<std::size_t>(c.command_queue, 1);
  return c;
}

}  // namespace

SessionCore::SessionCore(asio::any_io_executor e, std::unique_ptr<ByteStream> t, Mode m, Config c,
                         std::function<void()> end_hook)
    : ex(std::move(e)),
      transport(std::move(t)),
      mode(m),
      config(checked(c)),
      on_end(std::move(end_hook)),
      next_id(m == Mode::client ? 1 : 2),
      keep_alive_timer(ex),
      go_away_timer(ex) {
  rbuf = std::make_unique_for_overwrite<std::byte[]>(READ_BUFFER_SIZE);
  rcap = READ_BUFFER_SIZE;
  out.reserve(WRITE_BUFFER_SIZE);
  sending.reserve(WRITE_BUFFER_SIZE);
}

void SessionCore::start() {
  auto self = shared_from_this();
  loops = 2;
  writer_running = true;
  asio::co_spawn(ex, reader(),
                 asio::bind_cancellation_slot(reader_stop.slot(),
                                              [self](std::exception_ptr) { self->loop_done(); }));
  asio::co_spawn(ex, writer(),
                 asio::bind_cancellation_slot(writer_stop.slot(),
                                              [self](std::exception_ptr) { self->loop_done(); }));
  if (config.keep_alive) {
    asio::co_spawn(ex, keep_alive(), [self](std::exception_ptr) {});
  }
}

void SessionCore::loop_done() {
  // The byte stream goes once nothing uses it any more.
  if (--loops == 0) transport.reset();
}

void SessionCore::terminate() {
  outcome_reported = true;
  finish(std::nullopt, Drain::none);
  writer_stop.emit(asio::cancellation_type::terminal);
}

void SessionCore::finish(std::optional<MuxError> e, Drain drain) {
  // A broken byte stream stops the writer's drain also after the end.
  if (drain == Drain::none) drain_on_end = false;
  if (state == State::ended) return;
  state = State::ended;
  closed = true;
  error = std::move(e);
  auto cut = cut_off_streams(error ? error->display() : std::string());
  for (auto& s : due) s->progress_due = false;
  cut.insert(cut.end(), due.begin(), due.end());
  due.clear();
  stop_loops();
  if (auto hook = std::exchange(on_end, nullptr)) hook();
  for (auto& s : cut) s->progress();
}

// Every stream is marked before any of them resumes: a stream operation resumed by progress()
// may act on others.
std::vector<std::shared_ptr<StreamCore>> SessionCore::cut_off_streams(const std::string& cause) {
  std::vector<std::shared_ptr<StreamCore>> cut;
  cut.reserve(streams.size() + backlog.size());
  for (auto& [id, s] : streams) {
    s->in_table = false;
    cut.push_back(s);
  }
  streams.clear();
  for (auto& s : backlog) cut.push_back(s);
  backlog.clear();
  for (auto& s : cut) {
    s->session_ended = true;
    s->end_cause = cause;
  }
  return cut;
}

// Wakes every wait of the session and stops the reader; the writer sends what is queued (our
// GoAway) but may not hold the end up for long.
void SessionCore::stop_loops() {
  keep_alive_timer.cancel();
  go_away_timer.cancel();
  gate.wake_all();
  events.wake_all();
  command_room.wake_all();
  out_room.wake_all();
  out_ready.wake_all();
  reader_stop.emit(asio::cancellation_type::terminal);
  if (writer_running && drain_on_end) {
    go_away_timer.expires_after(config.go_away_wait);
    go_away_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->writer_stop.emit(asio::cancellation_type::terminal);
    });
  }
}

void SessionCore::fail_transport(const IoError& e) {
  finish(MuxError(e.code(), e.display()), Drain::none);
}

bool SessionCore::protocol_failure(Error e) {
  if (state != State::ended) {
    queue_frame(Header::make(FrameType::go_away, 0, 0,
                             static_cast<std::uint32_t>(GoAwayCode::protocol_error)));
  }
  finish(mux_error(e));
  return false;
}

void SessionCore::queue_frame(const Header& h, std::span<const std::byte> payload) {
  if (state == State::ended && !drain_on_end) return;
  std::size_t at = out.size();
  out.resize(at + HEADER_SIZE + payload.size());
  h.encode(out.data() + at);
  if (!payload.empty()) std::memcpy(out.data() + at + HEADER_SIZE, payload.data(), payload.size());
  if (payload.empty()) control_bytes += HEADER_SIZE;
  wake_writer_later();
}

// The writer goes on once the code that queued has returned to the event loop, so that frames
// queued in the same turn leave together; write_now() lets it go at once.
void SessionCore::wake_writer_later() {
  if (writer_kick_pending || out_ready.empty()) return;
  writer_kick_pending = true;
  asio::defer(ex, [self = shared_from_this()] {
    self->writer_kick_pending = false;
    self->out_ready.wake_all_now();
  });
}

void SessionCore::write_now() {
  if (!out.empty()) out_ready.wake_all_now();
}

void SessionCore::wake_room_waiters() {
  if (room_waiters.empty()) return;
  auto waiters = std::move(room_waiters);
  room_waiters.clear();
  for (auto& w : waiters) {
    if (auto s = w.lock()) {
      s->waiting_room = false;
      s->progress();
    }
  }
}

void SessionCore::remove_stream(StreamCore& s) {
  if (!s.in_table) return;
  s.in_table = false;
  streams.erase(s.id);
}

std::shared_ptr<StreamCore> SessionCore::make_stream(std::uint32_t id) {
  auto s = std::make_shared<StreamCore>(weak_from_this(), id, config.stream_window);
  streams.emplace(id, s);
  return s;
}

asio::awaitable<bool> SessionCore::await_driven() {
  while (drivers == 0 && state != State::ended) {
    bool woken = co_await gate.wait();
    if (!woken) co_return false;
  }
  co_return state != State::ended;
}

asio::awaitable<bool> SessionCore::command_slot() {
  while (pending_commands >= config.command_queue && state != State::ended) {
    auto woken = co_await command_room.wait();
    if (!woken) co_return false;
  }
  ++pending_commands;
  bool ok = co_await await_driven();
  --pending_commands;
  command_room.wake_all();
  co_return ok;
}

// ---- the reader

asio::awaitable<void> SessionCore::reader() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (drivers == 0 || control_bytes > CONTROL_LIMIT) wake_due();
    auto driven = co_await await_driven();
    if (!driven) co_return;
    if (control_bytes > CONTROL_LIMIT) {
      auto woken = co_await out_room.wait();
      if (!woken) co_return;
      continue;
    }
    auto filled = co_await fill(HEADER_SIZE, true);
    if (!filled) co_return;
    Header h = Header::decode(rbuf.get() + rpos);
    rpos += HEADER_SIZE;
    auto going_on = co_await dispatch(h);
    if (!going_on) co_return;
  }
}

void SessionCore::grow_read_buffer() {
  std::size_t cap = std::min(MAX_READ_BUFFER, rcap * 4);
  auto bigger = std::make_unique_for_overwrite<std::byte[]>(cap);
  std::memcpy(bigger.get(), rbuf.get() + rpos, rend - rpos);
  rend -= rpos;
  rpos = 0;
  rbuf = std::move(bigger);
  rcap = cap;
}

// Ensures n bytes in the read buffer. An end of the byte stream between frames ends the
// session cleanly; inside a frame it is an error.
asio::awaitable<bool> SessionCore::fill(std::size_t n, bool at_boundary) {
  while (rend - rpos < n) {
    if (rcap - rpos < n) {
      std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    if (!transport->has_buffered_data()) {
      wake_due();
      if (state == State::ended) co_return false;
    }
    auto got = co_await transport->read_some(std::span(rbuf.get() + rend, rcap - rend));
    if (state == State::ended) co_return false;
    if (!got) {
      fail_transport(got.error());
      co_return false;
    }
    if (*got == 0) {
      if (at_boundary && rend == rpos) {
        finish(std::nullopt);
      } else {
        finish(mux_error(Error::bytes_remaining), Drain::none);
      }
      co_return false;
    }
    rend += *got;
  }
  co_return true;
}

asio::awaitable<bool> SessionCore::dispatch(const Header& h) {
  if (h.version != PROTOCOL_VERSION) co_return protocol_failure(Error::invalid_version);
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::data:
    case FrameType::window_update:
      co_return co_await stream_frame(h);
    case FrameType::ping:
      on_ping(h);
      co_return true;
    case FrameType::go_away:
      on_go_away();
      co_return false;
  }
  co_return protocol_failure(Error::invalid_frame_type);
}

// Moves a Data payload into the stream's buffer, or drops it when s is null. Large payloads
// are read straight into the stream's buffer, past the reader's own.
asio::awaitable<bool> SessionCore::read_payload(StreamCore* s, std::uint32_t len) {
  std::size_t left = len;
  if (s && left > rcap / 2 && rcap < MAX_READ_BUFFER) grow_read_buffer();
  if (left <= rcap / 2) {
    auto filled = co_await fill(left, false);
    if (!filled) co_return false;
  }
  std::size_t have = std::min(left, rend - rpos);
  if (s) s->recv.append(rbuf.get() + rpos, have);
  rpos += have;
  left -= have;
  if (rpos == rend) rpos = rend = 0;
  if (s && left > 0) {
    auto room = s->recv.prepare(left);
    s->recv.filling = true;
    s->progress();
    while (left > 0) {
      // The streams woken here and by progress() run inside these calls and may end the
      // session; a read then would wait with nothing left to stop it.
      if (!transport->has_buffered_data()) wake_due();
      if (state == State::ended) break;
      auto got = co_await transport->read_some(room);
      if (state == State::ended) break;
      if (!got) {
        fail_transport(got.error());
        break;
      }
      if (*got == 0) {
        finish(mux_error(Error::bytes_remaining), Drain::none);
        break;
      }
      s->recv.commit(*got);
      room = room.subspan(*got);
      left -= *got;
      s->progress();
    }
    s->recv.filling = false;
    if (left > 0) {
      s->progress();  // a read that found the stream being filled learns of the end
      co_return false;
    }
  }
  while (left > 0) {  // dropped payload, read through the reader's buffer
    auto filled = co_await fill(1, false);
    if (!filled) co_return false;
    std::size_t n = std::min(left, rend - rpos);
    rpos += n;
    left -= n;
    if (rpos == rend) rpos = rend = 0;
  }
  co_return true;
}

asio::awaitable<bool> SessionCore::stream_frame(const Header& h) {
  const bool data = static_cast<FrameType>(h.type) == FrameType::data;
  const std::uint32_t data_len = data ? h.length : 0;
  if (data_len > config.stream_window) co_return protocol_failure(Error::receive_window_exceeded);

  std::shared_ptr<StreamCore> s;
  if (h.has(flags::SYN)) {
    const bool ours = (h.stream_id % 2 == 1) == (mode == Mode::client);
    if (h.stream_id == 0 || ours) co_return protocol_failure(Error::protocol_error);
    if (streams.contains(h.stream_id)) co_return protocol_failure(Error::duplicate_stream);
    if (state != State::running || backlog.size() >= config.accept_backlog ||
        streams.size() >= config.max_streams) {
      queue_frame(Header::make(FrameType::window_update, flags::RST, h.stream_id, 0));
      co_return co_await read_payload(nullptr, data_len);
    }
    s = make_stream(h.stream_id);
    backlog.push_back(s);
    queue_frame(Header::make(FrameType::window_update, flags::ACK, h.stream_id,
                             config.stream_window - INITIAL_STREAM_WINDOW));
    events.wake_all();
  } else {
    auto it = streams.find(h.stream_id);
    if (it == streams.end()) {
      co_return co_await read_payload(nullptr, data_len);
    }
    s = it->second;
  }

  if (data) {
    if (s->remote_closed() || s->state == detail::StreamState::reset) {
      auto skipped = co_await read_payload(nullptr, data_len);
      if (!skipped) co_return false;
    } else {
      if (data_len > s->recv_window) co_return protocol_failure(Error::receive_window_exceeded);
      s->recv_window -= data_len;
      auto placed = co_await read_payload(s.get(), data_len);
      if (!placed) co_return false;
      if (s->dropped) s->discard_unread();
    }
  } else if (h.length > 0) {
    s->send_window = std::min<std::uint64_t>(s->send_window + h.length,
                                             std::numeric_limits<std::uint32_t>::max());
  }
  if (h.has(flags::RST)) {
    s->state = detail::StreamState::reset;
    remove_stream(*s);
  } else if (h.has(flags::FIN)) {
    if (s->fin_came_in()) remove_stream(*s);
  }
  progress_later(std::move(s));
  co_return true;
}

// A stream the reader changed goes on once the reader has taken everything the byte stream
// holds: a copy loop then finds a whole burst of frames in one go.
void SessionCore::progress_later(std::shared_ptr<StreamCore> s) {
  if (s->progress_due) return;
  s->progress_due = true;
  due.push_back(std::move(s));
}

void SessionCore::wake_due() {
  if (due.empty()) return;
  auto woken = std::move(due);
  due.clear();
  for (auto& s : woken) {
    s->progress_due = false;
    s->progress();
  }
}

void SessionCore::on_ping(const Header& h) {
  if (h.has(flags::SYN)) {
    queue_frame(Header::make(FrameType::ping, flags::ACK, 0, h.length));
  } else if (h.has(flags::ACK) && ping_sent && h.length == ping_id) {
    ping_sent.reset();
  }
}

void SessionCore::on_go_away() {
  remote_go_away = true;
  if (state == State::running) {
    queue_frame(Header::make(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal)));
  }
  finish(std::nullopt);
}

// ---- the writer

asio::awaitable<void> SessionCore::writer() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const bool ended = state == State::ended;
    const bool waits = ended ? (out.empty() || !drain_on_end)
                             : (out.empty() || (drivers == 0 && state == State::running));
    // What was handed to the byte stream goes out before the writer waits or stops.
    if (waits && unflushed > 0 && (!ended || drain_on_end)) {
      const bool flushed = co_await flush_transport();
      if (!flushed) break;
      continue;
    }
    if (!ended) {
      if (out.empty()) {
        auto woken = co_await out_ready.wait();
        if (!woken) break;
        continue;
      }
      // Once closing, our GoAway goes out even while nobody drives the session.
      if (drivers == 0 && state == State::running) {
        auto woken = co_await gate.wait();
        if (!woken) break;
        continue;
      }
    } else if (waits) {
      break;
    }
    std::swap(out, sending);
    control_bytes = 0;
    out_room.wake_all();
    wake_room_waiters();
    auto r = co_await write_all(*transport, sending);
    unflushed += sending.size();
    sending.clear();
    if (!r) {
      fail_transport(r.error());
      break;
    }
    // Streams woken above may have queued more at once; their messages go out with this one
    // unless it has grown large.
    if (ended || unflushed >= MAX_UNFLUSHED) {
      const bool flushed = co_await flush_transport();
      if (!flushed) break;
    }
    if (ended) break;
  }
  writer_running = false;
  writer_done.wake_all();
  if (state == State::ended) go_away_timer.cancel();
}

asio::awaitable<bool> SessionCore::flush_transport() {
  unflushed = 0;
  auto r = co_await transport->flush();
  if (!r) fail_transport(r.error());
  co_return r.has_value();
}

// ---- keep-alive

asio::awaitable<void> SessionCore::keep_alive() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  for (;;) {
    keep_alive_timer.expires_after(config.keep_alive_interval);
    auto [ec] = co_await keep_alive_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state == State::ended) co_return;
    const bool held = drivers == 0;
    auto driven = co_await await_driven();
    if (!driven) co_return;
    auto now = std::chrono::steady_clock::now();
    if (ping_sent) {
      // While the session was held nothing read the answer: its limit starts again from here.
      if (held) {
        ping_sent = now;
        continue;
      }
      if (now - *ping_sent > config.ping_answer_limit) {
        finish(mux_error(Error::keepalive_timeout));
        co_return;
      }
      continue;
    }
    ping_sent = now;
    queue_frame(Header::make(FrameType::ping, flags::SYN, 0, ++ping_id));
  }
}

// ---- commands and events

asio::awaitable<Result<Stream, MuxError>> SessionCore::open_stream() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (state != State::ended) {
    bool served = co_await command_slot();
    if (!served && state != State::ended) co_return unexpected(MuxError(asio::error::operation_aborted));
  }
  if (state == State::ended) co_return unexpected(mux_error(Error::session_shutdown));
  if (remote_go_away) co_return unexpected(mux_error(Error::remote_go_away));
  if (next_id > std::numeric_limits<std::uint32_t>::max()) {
    co_return unexpected(mux_error(Error::streams_exhausted));
  }
  auto id = static_cast<std::uint32_t>(next_id);
  next_id += 2;
  auto s = make_stream(id);
  queue_frame(Header::make(FrameType::window_update, flags::SYN, id,
                           config.stream_window - INITIAL_STREAM_WINDOW));
  co_return Stream(std::move(s));
}

// Not held back like the other commands: a driver that waits for its consumer to take a stream
// asks for nothing, and the close must still get through.
asio::awaitable<void> SessionCore::shutdown() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (state != State::running) co_return;
  out.clear();
  control_bytes = 0;
  out_room.wake_all();
  wake_room_waiters();
  queue_frame(Header::make(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal)));
  state = State::closing;
  gate.wake_all();  // the writer, if it waits to be driven
  go_away_timer.expires_after(config.go_away_wait);
  go_away_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && self->state == State::closing) self->finish(std::nullopt);
  });
}

asio::awaitable<SessionEvent> SessionCore::next_event() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (state != State::ended && backlog.empty()) {
    ++drivers;
    gate.wake_all();
    bool ok = true;
    while (ok && backlog.empty() && state != State::ended) {
      ok = co_await events.wait();
    }
    --drivers;
    if (!ok) throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (state == State::ended) {
    co_return co_await end_event();
  }
  auto s = std::move(backlog.front());
  backlog.pop_front();
  co_return SessionEvent{SessionEvent::Kind::inbound, Stream(std::move(s)), {}};
}

// The first call after the end reports the error (or the end); its frames are written first.
asio::awaitable<SessionEvent> SessionCore::end_event() {
  while (writer_running) {
    auto woken = co_await writer_done.wait();
    if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!outcome_reported && error) {
    outcome_reported = true;
    co_return SessionEvent{SessionEvent::Kind::error, std::nullopt, *error};
  }
  outcome_reported = true;
  co_return SessionEvent{SessionEvent::Kind::end, std::nullopt, {}};
}

}  // namespace detail

// ---- public handles

std::unique_ptr<Session> Session::create(asio::any_io_executor ex,
                                         std::unique_ptr<ByteStream> transport, Mode mode,
                                         Config config, std::function<void()> on_end) {
  auto core = std::make_shared<detail::SessionCore>(std::move(ex), std::move(transport), mode, config,
                                                    std::move(on_end));
  auto core_ex = core->executor();
  asio::post(core_ex, [core] { core->start(); });
  return std::make_unique<Session>(std::move(core));
}

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

// The end runs from the event loop, not inside the caller's frame (which may be one of the
// coroutines the end wakes).
Session::~Session() {
  if (!core_) return;
  core_->mark_closed();
  auto ex = core_->executor();
  asio::post(ex, [core = std::move(core_)] { core->terminate(); });
}

Control Session::control() const { return Control(core_); }

asio::awaitable<SessionEvent> Session::next_event() {
  const auto core = core_;
  co_return co_await core->next_event();
}

Control::Control(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

asio::awaitable<Result<Stream, MuxError>> Control::open_stream() const {
  const auto core = core_;
  co_return co_await core->open_stream();
}

asio::awaitable<void> Control::shutdown() const {
  const auto core = core_;
  co_await core->shutdown();
}

bool Control::is_closed() const noexcept { return core_->is_closed(); }

}  // namespace velmor_tunnel::mux::yamux
