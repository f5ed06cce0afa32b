/*
 * Runs the development relay. Each WebSocket connection carries a yamux session whose first
 * inbound stream is read as Hello and answered per the current Behaviour, admitting the connection
 * as a device or client of a registered session. serve drives one connection's session on its own
 * thread. Later streams from an admitted client go to on_stream, which either answers Open itself
 * or opens a stream on the newest device connection of that session and copies both ways, hopping
 * threads through over. Relay::mu_ guards the shared tables and, where both are held, is taken
 * before a Conn's mu; command and state give tests control and a snapshot.
 */
#include "relay.hpp"

#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/mux/yamux/session.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace yamux = velmor_tunnel::mux::yamux;
namespace msg = velmor_tunnel::proto::msg;
using json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;
using StreamPtr = std::shared_ptr<yamux::Stream>;

// The streams a session may hold while the relay answers Open itself.
constexpr std::size_t ANSWERED_MAX_STREAMS = 65536;
// What a spliced stream moves per step, io.Copy's size: every step toward the other end's
// session may cross to that session's thread.
constexpr std::size_t COPY_BUFFER_LEN = 32 * 1024;

namespace devplatform {

// One WebSocket connection's bookkeeping, shared by its serve loop, its stream tasks and the
// relay's tables; a Conn stays in conns_ after it ends, so state keeps reporting it.
struct Relay::Conn {
  int id = 0;
  std::shared_ptr<RelayWs> ws;
  // The thread of the connection's session: its control and streams are used only there.
  asio::any_io_executor ex;
  // Filled by serve before any Hello can be read, so every admitted connection has one.
  std::optional<yamux::Control> control;
  std::mutex mu;  // guards the fields below
  std::string role;
  std::string session;
  // Set once a Hello is accepted; find and on_stream act only on admitted connections.
  bool admitted = false;
  // Set when the serve loop stops; after that hold no longer keeps streams and find skips the
  // connection.
  bool ended = false;
  // Counts every inbound stream, the Hello stream included.
  std::uint64_t streams_from_peer = 0;
  StreamPtr control_stream;
  std::vector<StreamPtr> held;  // streams kept open on purpose (unanswered Hello, opened by command)

  // Once the connection has ended, the stream is not kept and is released as hold returns.
  void hold(StreamPtr s) {
    std::lock_guard lock(mu);
    if (!ended) held.push_back(std::move(s));
  }
};

// A registered session id's entry. device is weak, so a device connection that has gone reads as
// not connected without being removed.
struct Relay::Session {
  std::weak_ptr<Conn> device;
};

namespace {

// One lock for all notes keeps lines from different threads whole on stderr.
void note(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cerr << "devplatform: " << text << std::endl;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Two hex digits per byte; an odd count throws, and stoi throws on a pair it cannot parse at all.
std::vector<std::byte> from_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd number of hex digits");
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs op on ex (another connection's session thread) and resumes on the caller's. Nothing
// cancels it: a cancellation would cross threads.
template <class T>
asio::awaitable<T> over(asio::any_io_executor ex, asio::awaitable<T> op) {
  // An empty cancellation slot: cancelling the awaiting coroutine does not reach op, which runs to
  // its end on ex.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(ex, std::move(op), token);
}

inline asio::awaitable<void> over(asio::any_io_executor ex, asio::awaitable<void> op) {
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(ex, std::move(op), token);
}

asio::awaitable<velmor_tunnel::IoResult<void>> write_to(StreamPtr to, std::span<const std::byte> data) {
  co_return co_await velmor_tunnel::write_all(*to, data);
}

// reset aborts the stream at once; otherwise only the write side is closed.
asio::awaitable<velmor_tunnel::IoResult<void>> finish_to(StreamPtr to, bool reset) {
  if (reset) {
    to->reset();
    co_return velmor_tunnel::IoResult<void>{};
  }
  co_return co_await to->shutdown_write();
}

// Copies until end of stream, then half-closes the other side. A failed read is passed on as a
// reset, not as a FIN: a stream dropped after its FIN is not reset. Runs on from's thread; what
// touches `to` runs on to_ex, the thread of to's session.
asio::awaitable<void> copy(StreamPtr from, StreamPtr to, asio::any_io_executor to_ex) {
  std::vector<std::byte> buf(COPY_BUFFER_LEN);
  for (;;) {
    auto n = co_await from->read_some(buf);
    if (!n) {
      auto reset = over(to_ex, finish_to(to, true));
      (void)co_await std::move(reset);
      co_return;
    }
    if (*n == 0) break;
    // The span points into buf, which is not refilled until this write has completed on to_ex.
    auto write = over(to_ex, write_to(to, std::span<const std::byte>(buf.data(), *n)));
    auto w = co_await std::move(write);
    // A failed write stops copying at once, with neither FIN nor reset sent to the other side.
    if (!w) co_return;
  }
  auto fin = over(to_ex, finish_to(to, false));
  (void)co_await std::move(fin);
}

// Runs on the device connection's thread; a failed open gives nullptr, which on_stream treats as
// no stream.
asio::awaitable<StreamPtr> open_on(yamux::Control control) {
  auto opened = co_await control.open_stream();
  if (!opened) co_return nullptr;
  co_return std::make_shared<yamux::Stream>(std::move(*opened));
}

}  // namespace

// Starts from a default Behaviour, not from b, so fields absent from j go back to their defaults;
// a null refuse unsets it. A wrongly typed value throws from get, and an unknown key or bad hello
// value throws invalid_argument. b is assigned only after every check, so a throwing call leaves
// it unchanged.
void apply_json(Behaviour& b, const json& j) {
  Behaviour n;
  for (auto& [k, v] : j.items()) {
    if (k == "refuse") n.refuse = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
    else if (k == "refuse_count") n.refuse_count = v.get<int>();
    else if (k == "hello_delay_ms") n.hello_delay_ms = v.get<int>();
    else if (k == "hello") n.hello = v.get<std::string>();
    else if (k == "hello_ack_hex") n.hello_ack_hex = v.get<std::string>();
    else if (k == "upgrade_never") n.upgrade_never = v.get<bool>();
    else if (k == "noise") n.noise = v.get<bool>();
    else if (k == "mute_pings") n.mute_pings = v.get<bool>();
    else if (k == "ignore_go_away") n.ignore_go_away = v.get<bool>();
    else throw std::invalid_argument("unknown behaviour field " + k);
  }
  if (n.hello != "answer" && n.hello != "never" && n.hello != "close") {
    throw std::invalid_argument("hello must be answer, never or close");
  }
  // Decoded only to validate; the bytes are decoded again when a Hello is answered.
  from_hex(n.hello_ack_hex);
  b = std::move(n);
}

// Writes the same keys that apply_json reads, so its output fed back gives the same Behaviour.
json to_json(const Behaviour& b) {
  return json{{"refuse", b.refuse ? json(*b.refuse) : json(nullptr)},
              {"refuse_count", b.refuse_count},
              {"hello_delay_ms", b.hello_delay_ms},
              {"hello", b.hello},
              {"hello_ack_hex", b.hello_ack_hex},
              {"upgrade_never", b.upgrade_never},
              {"noise", b.noise},
              {"mute_pings", b.mute_pings},
              {"ignore_go_away", b.ignore_go_away}};
}

void Relay::register_session(const std::string& id) {
  std::lock_guard lock(mu_);
  // An id already registered keeps its entry, and with it the bound device.
  sessions_.try_emplace(id, std::make_shared<Session>());
}

Behaviour Relay::behaviour() {
  std::lock_guard lock(mu_);
  return behaviour_;
}

void Relay::set_behaviour(Behaviour b) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(b);
  // A new behaviour restarts the refusal count, so refuse_count counts from this call.
  refused_ = 0;
}

void Relay::record_upgrade(UpgradeRecord r) {
  std::lock_guard lock(mu_);
  upgrades_.push_back(std::move(r));
}

asio::awaitable<void> Relay::serve(std::shared_ptr<RelayWs> ws) {
  auto c = std::make_shared<Conn>();
  c->ws = ws;
  {
    std::lock_guard lock(mu_);
    c->id = next_conn_++;
    // Fault switches are copied once per connection; set_behaviour affects only later connections,
    // while the faults command changes a live one.
    ws->faults.noise = behaviour_.noise;
    ws->faults.mute_pings = behaviour_.mute_pings;
    ws->faults.ignore_go_away = behaviour_.ignore_go_away;
    conns_.push_back(c);
  }
  yamux::Config cfg;
  cfg.keep_alive = false;  // the relay only answers the client's pings
  // Playing the device end, the relay holds every stream a client opens, with no device end's
  // limit in between.
  if (answer_open_ != AnswerOpen::no) cfg.max_streams = ANSWERED_MAX_STREAMS;
  // The connection's session and its streams' tasks stay on the connection's own thread.
  auto ex = co_await asio::this_coro::executor;
  // Stored so that other connections' tasks and commands can hop onto this thread.
  c->ex = ex;
  auto session = yamux::Session::create(ex, share(ws), yamux::Mode::server, cfg);
  c->control = session->control();
  bool first = true;
  for (;;) {
    auto ev = co_await session->next_event();
    if (ev.kind == yamux::SessionEvent::Kind::error) note("connection " + std::to_string(c->id) + ": " + ev.error.display());
    // Any event other than a new inbound stream, an error included, ends the connection's service.
    if (ev.kind != yamux::SessionEvent::Kind::inbound) break;
    auto s = std::make_shared<yamux::Stream>(std::move(*ev.stream));
    {
      std::lock_guard lock(c->mu);
      c->streams_from_peer++;
    }
    // The first stream the peer opens is its Hello; every later one is a data stream.
    if (first) {
      first = false;
      asio::co_spawn(ex, on_hello(c, s), asio::detached);
    } else {
      asio::co_spawn(ex, on_stream(c, s), asio::detached);
    }
  }
  // held and the control stream are moved out under the lock and released after it, so their drop
  // does not run with c->mu held; setting ended in the same step keeps hold from adding more.
  std::vector<StreamPtr> dropped;
  {
    std::lock_guard lock(c->mu);
    c->ended = true;
    dropped.swap(c->held);
    dropped.push_back(std::move(c->control_stream));
  }
  dropped.clear();
  session.reset();
}

asio::awaitable<void> Relay::on_hello(std::shared_ptr<Conn> c, StreamPtr s) {
  auto hello = co_await msg::read_msg<msg::Hello>(*s);
  if (!hello) {
    note("connection " + std::to_string(c->id) + ": bad Hello: " + hello.error().display());
    co_return;
  }
  const std::string role(msg::to_string(hello->role));
  Behaviour b;
  {
    std::lock_guard lock(mu_);
    // Every readable Hello is logged, token included, before any behaviour applies, including one
    // later refused or left unanswered.
    hellos_.push_back(json{{"connection", c->id}, {"version", hello->version}, {"role", role},
                           {"session_id", hello->session_id}, {"token", hello->token}});
    // A snapshot: a set_behaviour during the delay does not change how this Hello is answered.
    b = behaviour_;
  }
  if (b.hello_delay_ms > 0) co_await sleep_ms(b.hello_delay_ms);
  if (b.hello == "never") {
    // Kept open with no answer, so the client waits; dropping it would reset the stream.
    c->hold(s);
    co_return;
  }
  if (b.hello == "close") {
    (void)co_await s->shutdown_write();
    // Held after the FIN so that its drop does not reset it; the client sees the stream end with
    // no HelloAck.
    c->hold(s);
    co_return;
  }

  auto admit = [&] {
    std::lock_guard lock(c->mu);
    c->role = role;
    c->session = hello->session_id;
    c->admitted = true;
    c->control_stream = s;
  };
  // Raw bytes replace the answer: the connection is admitted, and a registered session's device
  // bound, without the refusal and session checks, whatever the bytes say.
  if (!b.hello_ack_hex.empty()) {
    auto raw = from_hex(b.hello_ack_hex);
    admit();
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(hello->session_id);
      if (it != sessions_.end() && role == "device") it->second->device = c;
    }
    (void)co_await velmor_tunnel::write_all(*s, raw);
    (void)co_await s->flush();
    co_return;
  }

  msg::HelloAck ack;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(hello->session_id);
    // refuse_count below zero refuses without limit; otherwise only the first refuse_count Hellos
    // after set_behaviour are refused, e.g. with 2 the third Hello is judged on its session.
    if (b.refuse && (b.refuse_count < 0 || refused_ < b.refuse_count)) {
      ++refused_;
      ack.reason = *b.refuse;
    } else if (it == sessions_.end()) {
      ack.reason = "unknown session";
    } else if (role == "client" && answer_open_ == AnswerOpen::no && !it->second->device.lock()) {
      ack.reason = "not connected";
    } else {
      ack.ok = true;
      ack.session_id = hello->session_id;
      // The newest device Hello for a session takes over its device slot.
      if (role == "device") it->second->device = c;
    }
  }
  // Admitted only after mu_ is released, so mu_ and c->mu are never held together here.
  if (ack.ok) admit();
  note("connection " + std::to_string(c->id) + ": " + role + " Hello for " + hello->session_id + ": " +
       (ack.ok ? std::string("ok") : "refused, " + *ack.reason));
  auto w = co_await msg::write_msg(*s, ack);
  if (!w) co_return;
  if (!ack.ok) {
    // Half-closed, so that the stream's drop does not reset it under the unread answer.
    (void)co_await s->shutdown_write();
    // A refused end is not served further; give the answer time to leave first.
    co_await sleep_ms(300);
    c->ws->drop();
  }
}

asio::awaitable<void> Relay::on_stream(std::shared_ptr<Conn> c, StreamPtr s) {
  std::string role, session;
  {
    std::lock_guard lock(c->mu);
    // Streams from a connection not admitted, refused or still awaiting its answer, are dropped.
    if (!c->admitted) co_return;
    role = c->role;
    session = c->session;
  }
  if (role != "client") co_return;  // devices do not open streams; dropping resets it
  if (answer_open_ != AnswerOpen::no) {
    co_await answer_stream(std::move(s));
    co_return;
  }
  // The newest admitted, not-ended device connection of the session; with none, the client's
  // stream is dropped.
  auto device = find(session, "device");
  if (!device) co_return;
  // The device's connection may live on another worker: its stream is opened, read and written
  // there, and each side's writes hop to the other's thread.
  auto open = over(device->ex, open_on(*device->control));
  auto d = co_await std::move(open);
  if (!d) co_return;
  // there reads the client stream on this thread and writes on the device's; back is started on
  // the device's thread and writes onto this one.
  auto there = copy(s, d, device->ex);
  auto back = over(device->ex, copy(d, s, c->ex));
  // Awaits both directions, so the task, and the two streams it holds, last until each side has
  // finished.
  auto both = std::move(there) && std::move(back);
  co_await std::move(both);
}

asio::awaitable<void> Relay::answer_stream(StreamPtr s) {
  auto open = co_await msg::read_msg<msg::Open>(*s);
  if (!open) co_return;  // dropping the stream resets it
  // Every readable Open is accepted, whatever it asks for.
  const msg::OpenAck ok{true, std::nullopt};
  if (auto w = co_await msg::write_msg(*s, ok); !w) co_return;
  if (answer_open_ == AnswerOpen::echo) {
    auto here = co_await asio::this_coro::executor;
    // Reading and writing the same stream: each chunk is written back, and the client's FIN is
    // answered with a FIN.
    auto echo = copy(s, s, here);
    co_await std::move(echo);
    co_return;
  }
  std::vector<std::byte> buf(COPY_BUFFER_LEN);
  // Reads until end or error, then half-closes, so the client sees a clean end.
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
  }
  (void)co_await s->shutdown_write();
}

std::shared_ptr<Relay::Conn> Relay::find(const std::string& session, const std::string& role) {
  std::lock_guard lock(mu_);
  // Newest connections first, so a reconnected device or client wins over an older one still
  // admitted.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    std::lock_guard clock((*it)->mu);
    if ((*it)->admitted && !(*it)->ended && (*it)->session == session && (*it)->role == role) return *it;
  }
  return nullptr;
}

asio::awaitable<std::optional<std::string>> Relay::command(const std::string& session,
                                                           const std::string& role,
                                                           const std::string& action,
                                                           const json& args) {
  // Returns an error text, or nullopt when the action was done.
  auto c = find(session, role);
  if (!c) co_return "no admitted " + role + " connection for session " + session;
  // The connection's session is used on its own thread only.
  auto op = over(c->ex, command_on(c, action, args));
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> Relay::command_on(std::shared_ptr<Conn> c, std::string action,
                                                              json args) {
  if (action == "drop") {
    c->ws->drop();
  } else if (action == "ws-close") {
    c->ws->send_close();
  } else if (action == "goaway") {
    co_await c->control->shutdown();
  } else if (action == "faults") {
    // Only the switches named in args change; the others keep their values.
    if (args.contains("noise")) c->ws->faults.noise = args["noise"].get<bool>();
    if (args.contains("mute_pings")) c->ws->faults.mute_pings = args["mute_pings"].get<bool>();
    if (args.contains("ignore_go_away")) c->ws->faults.ignore_go_away = args["ignore_go_away"].get<bool>();
  } else if (action == "control-close") {
    StreamPtr s;
    {
      std::lock_guard lock(c->mu);
      s = c->control_stream;
    }
    if (!s) co_return "no control stream";
    msg::Control m;
    // args may override the Close reason.
    m.close.reason = args.value("reason", std::string("closed by the development relay"));
    auto w = co_await msg::write_msg(*s, m);
    if (!w) co_return "Control Close not sent: " + w.error().display();
  } else if (action == "open") {
    // A count of zero or less opens nothing and succeeds; each opened stream gets the same data
    // and is held open until the connection ends.
    int count = args.value("count", 1);
    auto data = from_hex(args.value("data_hex", std::string()));
    for (int i = 0; i < count; ++i) {
      auto opened = co_await c->control->open_stream();
      // Stops at the first failure; streams opened before it stay held.
      if (!opened) co_return "open failed: " + opened.error().display();
      auto s = std::make_shared<yamux::Stream>(std::move(*opened));
      if (!data.empty()) {
        auto w = co_await velmor_tunnel::write_all(*s, data);
        if (!w) co_return "write failed: " + w.error().display();
      }
      c->hold(std::move(s));
    }
  } else {
    co_return "unknown action " + action;
  }
  co_return std::nullopt;
}

// A snapshot for tests that includes ended connections; each counter is loaded separately, so
// counters of one connection need not agree at a single instant.
json Relay::state() {
  std::lock_guard lock(mu_);
  json ups = json::array();
  for (auto& u : upgrades_) {
    json hs = json::array();
    // Headers become [name, value] arrays, as in the fake API's request log.
    for (auto& [n, v] : u.headers) hs.push_back(json::array({n, v}));
    ups.push_back(json{{"target", u.target}, {"headers", hs}});
  }
  json conns = json::array();
  for (auto& c : conns_) {
    std::lock_guard clock(c->mu);
    auto& k = c->ws->counters;
    conns.push_back(json{{"id", c->id},
                         {"role", c->role},
                         {"session", c->session},
                         {"admitted", c->admitted},
                         {"ended", c->ended},
                         {"streams_from_peer", c->streams_from_peer},
                         {"messages", k.messages.load()},
                         {"bytes", k.bytes.load()},
                         {"split_messages", k.split_messages.load()},
                         {"empty_messages", k.empty_messages.load()},
                         {"pings", k.pings.load()},
                         {"go_aways", k.go_aways.load()}});
  }
  json sessions = json::array();
  for (auto& [id, s] : sessions_) sessions.push_back(id);
  return json{{"upgrades", ups}, {"hellos", hellos_}, {"connections", conns},
              {"sessions", sessions}, {"behaviour", to_json(behaviour_)}};
}

}  // namespace devplatform
