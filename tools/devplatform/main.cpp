// velmor-devplatform: the development relay and fake platform APIs, for tests and demos.

#include <csignal>
#include <future>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fake_api.hpp"
#include "relay.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Splits at the last colon, so an IPv6 host such as "[::1]:8080" keeps its inner colons, and a
// bracketed host loses its first and last characters. make_address and stoi throw on a bad host or
// port; main reports that and exits with 1.
tcp::endpoint parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw CLI::ValidationError("address", "expected HOST:PORT: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

// Formats an endpoint for a URL, putting IPv6 addresses in brackets.
std::string url_host(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                   : a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development relay and fake platform APIs"};
  std::string listen = "127.0.0.1:0", tls_listen = "127.0.0.1:0", tls_cert, tls_key;
  std::vector<std::string> sessions;
  devplatform::Behaviour b;
  std::string refuse;
  int threads = 2;
  std::string answer_open;
  app.add_option("--listen", listen, "plain HTTP/WebSocket address (HOST:PORT, port 0 picks one)");
  app.add_option("--tls-listen", tls_listen, "TLS address, used with --tls-cert");
  app.add_option("--tls-cert", tls_cert, "PEM certificate chain for the TLS listener");
  app.add_option("--tls-key", tls_key, "PEM private key for the TLS listener");
  app.add_option("--session", sessions, "register a relay session id (repeatable)");
  app.add_option("--refuse", refuse, "answer every Hello with ok false and this reason");
  app.add_option("--refuse-count", b.refuse_count, "refuse only this many Hellos, then accept");
  app.add_option("--hello-delay-ms", b.hello_delay_ms, "wait this long before answering Hello");
  app.add_option("--hello", b.hello, "answer (default), never, or close (FIN instead of HelloAck)")
      ->check(CLI::IsMember({"answer", "never", "close"}));
  app.add_option("--hello-ack-hex", b.hello_ack_hex, "send these raw bytes instead of HelloAck");
  app.add_flag("--upgrade-never", b.upgrade_never, "never answer WebSocket upgrades");
  app.add_flag("--noise", b.noise, "send Text, Ping and empty Binary messages among the data");
  app.add_flag("--mute-pings", b.mute_pings, "never answer the clients' yamux pings");
  app.add_flag("--ignore-go-away", b.ignore_go_away, "never answer the clients' yamux GoAway");
  app.add_option("--answer-open", answer_open,
                 "play the device end: answer each Open with an OK OpenAck, then echo or discard")
      ->check(CLI::IsMember({"echo", "discard"}));
  app.add_option("--threads", threads, "worker threads")->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);
  // An empty --refuse leaves refuse unset, so no Hello is refused with an empty reason.
  if (!refuse.empty()) b.refuse = refuse;
  // A certificate without a key, or a key without one, is rejected before anything listens.
  if (tls_cert.empty() != tls_key.empty()) {
    std::cerr << "--tls-cert and --tls-key go together\n";
    return 2;
  }

  // Writes to a peer that has gone then fail with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  velmor_tunnel::Runtime runtime(static_cast<std::size_t>(threads));
  devplatform::Relay relay;
  relay.set_behaviour(b);
  if (answer_open == "echo") relay.set_answer_open(devplatform::Relay::AnswerOpen::echo);
  if (answer_open == "discard") relay.set_answer_open(devplatform::Relay::AnswerOpen::discard);
  // Ids are registered before any client can connect, since the relay refuses a Hello for an
  // unregistered id.
  for (const auto& s : sessions) relay.register_session(s);
  devplatform::Server server(runtime, relay);
  try {
    auto plain = server.listen(parse_endpoint(listen));
    // Built only after listening, so the relay URL in session answers names the port actually
    // bound, even when --listen asked for port 0.
    devplatform::FakeApi api("ws://" + url_host(plain) + "/relay");
    server.set_api(&api);
    std::cout << "listening http://" << url_host(plain) << "\n";
    if (!tls_cert.empty()) {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(tls_cert);
      ctx->use_private_key_file(tls_key, asio::ssl::context::pem);
      auto secure = server.listen_tls(parse_endpoint(tls_listen), ctx);
      std::cout << "listening https://" << url_host(secure) << "\n";
    }
    // Printed last and flushed, so a process reading stdout can wait for this line to know both
    // listeners are up and their addresses printed.
    std::cout << "ready" << std::endl;

    std::promise<void> stopped;
    // The handler runs on the first context's thread while main blocks on the future. _Exit then
    // skips all destructors, so api, which the server points to, is never destroyed under it.
    asio::signal_set stop(runtime.context(0), SIGINT, SIGTERM);
    stop.async_wait([&](auto, int) { stopped.set_value(); });
    stopped.get_future().wait();
    // Connections still open are cut off with the process.
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "velmor-devplatform: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
