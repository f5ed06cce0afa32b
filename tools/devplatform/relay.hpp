#pragma once
// The development relay: one yamux server session per WebSocket, Hello/HelloAck on the first
// stream, and stream passing between the client and device ends of a session, with the fault
// modes the tests script.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "relay_ws.hpp"
#include "velmor_tunnel/mux/yamux/stream.hpp"

namespace devplatform {

// How the relay treats the connections that come next (settable any time).
struct Behaviour {
  std::optional<std::string> refuse;  // answer Hello with ok false and this reason
  int refuse_count = -1;              // only this many times (then accept); -1: always
  int hello_delay_ms = 0;             // wait before answering Hello
  std::string hello = "answer";       // "answer", "never" (no answer), "close" (FIN instead)
  std::string hello_ack_hex;          // send these raw bytes (a whole frame) instead of HelloAck
  bool upgrade_never = false;         // read the upgrade request and never answer it
  bool noise = false;                 // Text/Ping/empty Binary before each message (new connections)
  bool mute_pings = false;            // never answer the client's Pings (new connections)
  bool ignore_go_away = false;        // never answer the client's GoAway (new connections)
};

void apply_json(Behaviour& b, const nlohmann::json& j);  // throws on a bad field
nlohmann::json to_json(const Behaviour& b);

struct UpgradeRecord {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

class Relay {
 public:
  Relay() = default;

  // What the relay does with a client end's streams: pass them to the device end, or play the
  // device end itself (answer each Open with an OK OpenAck, then echo or discard the bytes).
  // Set before serving; with the relay answering, a client is admitted without a device end.
  enum class AnswerOpen { no, echo, discard };
  void set_answer_open(AnswerOpen mode) { answer_open_ = mode; }

  void register_session(const std::string& id);
  Behaviour behaviour();
  void set_behaviour(Behaviour b);
  void record_upgrade(UpgradeRecord r);

  // Serves one accepted WebSocket until it ends.
  boost::asio::awaitable<void> serve(std::shared_ptr<RelayWs> ws);

  // The control endpoint's commands on the newest admitted connection of a session's end
  // ("client" or "device"); the texts are the errors shown to the caller, nullopt on success.
  boost::asio::awaitable<std::optional<std::string>> command(const std::string& session,
                                                             const std::string& role,
                                                             const std::string& action,
                                                             const nlohmann::json& args);
  nlohmann::json state();

  struct Conn;
  boost::asio::awaitable<std::optional<std::string>> command_on(std::shared_ptr<Conn> c, std::string action,
                                                                nlohmann::json args);
  struct Session;

 private:
  boost::asio::awaitable<void> on_hello(std::shared_ptr<Conn> c, std::shared_ptr<velmor_tunnel::mux::yamux::Stream> stream);
  boost::asio::awaitable<void> on_stream(std::shared_ptr<Conn> c, std::shared_ptr<velmor_tunnel::mux::yamux::Stream> stream);
  std::shared_ptr<Conn> find(const std::string& session, const std::string& role);

  boost::asio::awaitable<void> answer_stream(std::shared_ptr<velmor_tunnel::mux::yamux::Stream> s);

  AnswerOpen answer_open_ = AnswerOpen::no;
  std::mutex mu_;
  Behaviour behaviour_;
  int refused_ = 0;
  int next_conn_ = 1;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<UpgradeRecord> upgrades_;
  std::vector<nlohmann::json> hellos_;
};

}  // namespace devplatform
