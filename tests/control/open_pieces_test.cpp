/*
 * Checks the pure helpers behind opening a tunnel: splitting ssh command words, building the ssh
 * destination and a paste-ready hint, counting minutes left, choosing a device, and choosing a
 * tunnel. Each test runs a table of cases through the function under test and compares the result
 * with the expected value or error text. The helpers sorted, tunnel and choice shorten the
 * SelectTunnel tables. choice turns a selection into the tunnel id, "<create>" when no tunnel is
 * chosen, or the error's display text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/open/ssh_args.hpp"
#include "app/open/tunnel_selection.hpp"

namespace velmor_tunnel::app {
namespace {

using nlohmann::json;
using proto::msg::Protocol;
using Words = std::vector<std::string>;

TEST(SplitSshArgs, Cases) {
  struct Case {
    // Options end at the first word not starting with "-", or at "-" or an empty word; "--" stays
    // an option, and only the word after it goes to rest. "-lroot" carries its value, so "host" is
    // rest, while "-p" takes the next word as its value even when that word starts with "-".
    Words words, options, rest;
  } cases[] = {
      {{"-L", "8080:localhost:80", "-v", "ls", "-la"}, {"-L", "8080:localhost:80", "-v"}, {"ls", "-la"}},
      {{"-lroot", "host"}, {"-lroot"}, {"host"}},
      {{"-v", "-o"}, {"-v", "-o"}, {}},
      {{"--", "x"}, {"--"}, {"x"}},
      {{"-", "-v"}, {}, {"-", "-v"}},
      {{"", "-v"}, {}, {"", "-v"}},
      {{"-p", "-v", "cmd"}, {"-p", "-v"}, {"cmd"}},  // a value word is taken whatever it looks like
      {{"-x", "y"}, {"-x"}, {"y"}},                  // x takes no value
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto split = split_ssh_args(c.words);
    EXPECT_EQ(split.options, c.options);
    EXPECT_EQ(split.rest, c.rest);
  }
}

TEST(SshTexts, DestinationHintAndMinutes) {
  TunnelDef ssh{"t", "SSH", 22, Protocol::tcp, std::nullopt, "root"};
  TunnelDef web{"w", "web", 80, Protocol::http, std::nullopt, "root"};
  EXPECT_EQ(ssh_destination(ssh), "root@localhost");
  ssh.username = "";
  EXPECT_EQ(ssh_destination(ssh), "localhost");
  EXPECT_EQ(ssh_destination(web), std::nullopt);
  EXPECT_EQ(ssh_host_or_localhost(std::nullopt), "localhost");
  EXPECT_EQ(ssh_hint(std::string("root@localhost"), 40022), "ssh -p 40022 root@localhost");
  EXPECT_EQ(ssh_hint(std::nullopt, 40022), std::nullopt);

  const std::uint64_t now = 1'700'000'000;
  // The expiry is in milliseconds and now is in seconds; the count is floored. 90 s ahead gives 1
  // minute, 59.999 s ahead gives 0, and an expiry already past gives 0 rather than a wrapped
  // count.
  EXPECT_EQ(minutes_left((now + 90) * 1000, now), 1u);
  EXPECT_EQ(minutes_left((now + 59) * 1000 + 999, now), 0u);
  EXPECT_EQ(minutes_left((now - 100) * 1000, now), 0u);
  EXPECT_EQ(minutes_left_suffix(1), " for 1 min");
  EXPECT_EQ(minutes_left_suffix(std::nullopt), "");
}

// The hint is for pasting into a shell: never a destination the ssh launch refuses, and quoted
// whenever the shell would read it otherwise.
TEST(SshTexts, HintForEachUsername) {
  struct Case {
    std::optional<std::string> username;
    // An empty hint means the destination is refused, so no command is offered at all.
    std::optional<std::string> hint;
  } cases[] = {
      {"root", "ssh -p 2222 root@localhost"},
      {std::nullopt, "ssh -p 2222 localhost"},
      {"", "ssh -p 2222 localhost"},
      {"first.last_2-x", "ssh -p 2222 first.last_2-x@localhost"},
      {"-oProxyCommand=touch x", std::nullopt},
      {"-", std::nullopt},
      {"a-b", "ssh -p 2222 a-b@localhost"},
      {"a b", "ssh -p 2222 'a b@localhost'"},
      {"it's", R"(ssh -p 2222 'it'\''s@localhost')"},
      {"$(touch x)", "ssh -p 2222 '$(touch x)@localhost'"},
      {"x;rm -rf ~", "ssh -p 2222 'x;rm -rf ~@localhost'"},
      {R"(`id`"*?)", R"(ssh -p 2222 '`id`"*?@localhost')"},
      {R"(user\n)", R"(ssh -p 2222 'user\n@localhost')"},
      {"\xc3\xa9", "ssh -p 2222 '\xc3\xa9@localhost'"},
  };
  for (const auto& c : cases) {
    // Every case uses a tcp port 22 tunnel with service "ssh", so only the username changes the
    // destination.
    const TunnelDef ssh{"t", "SSH", 22, Protocol::tcp, "ssh", c.username};
    EXPECT_EQ(ssh_hint(ssh_destination(ssh), 2222), c.hint) << c.username.value_or("(none)");
  }
}

TEST(SshTexts, RefusedDestinationsAndShellWords) {
  // The refusal is a ready message naming the destination; a "-" later in the text, as in
  // "a-b@localhost", is accepted.
  EXPECT_EQ(refused_ssh_destination("-oProxyCommand=x@localhost"),
            R"(the destination "-oProxyCommand=x@localhost" begins with "-")");
  EXPECT_EQ(refused_ssh_destination("a-b@localhost"), std::nullopt);
  EXPECT_EQ(refused_ssh_destination("localhost"), std::nullopt);
  EXPECT_EQ(ssh_hint(std::string("-x"), 1), std::nullopt);
  EXPECT_EQ(ssh_hint(std::string("h;x"), 1), "ssh -p 1 'h;x'");
  // Words made only of letters, digits and ".", "_", "@", "-" stay bare; anything else, even "=",
  // is single-quoted. An embedded quote becomes '\'' (close, escaped quote, reopen).
  EXPECT_EQ(shell_word(""), "''");
  EXPECT_EQ(shell_word("''"), R"(''\'''\''')");
  EXPECT_EQ(shell_word("a=b"), "'a=b'");
  EXPECT_EQ(shell_word("A.z_0@-"), "A.z_0@-");
}

TEST(ChooseDevice, Cases) {
  EXPECT_TRUE(is_device_id("12345"));
  EXPECT_FALSE(is_device_id("123a"));
  EXPECT_FALSE(is_device_id(""));

  // The names differ only in case, so "PUMP" matches both, and the error lists each as
  // display_name (name, id). "P2" matches a display name and yields the numeric id as "7".
  const std::vector<json> two{json::parse(R"({"name":"pump","display_name":"P1","id":"a"})"),
                              json::parse(R"({"name":"Pump","display_name":"P2","id":7})")};
  EXPECT_EQ(choose_device("PUMP", two).error().display(),
            "several devices are named \"PUMP\"; use an id:\n  P1 (pump, a)\n  P2 (Pump, 7)");
  EXPECT_EQ(choose_device("P2", two).value(), "7");
  // A device without an id still matches, and its id comes back as "null".
  EXPECT_EQ(choose_device("x", {json::parse(R"({"name":"x"})")}).value(), "null");
  // Fifteen devices that do not match: the suggestion list is capped, so the message holds ten
  // line feeds. A device without a display_name starts its line with three spaces.
  std::vector<json> fifteen(15, json::parse(R"({"name":"other","id":"o"})"));
  const std::string miss = choose_device("pump", fifteen).error().display();
  EXPECT_EQ(miss.rfind("no device named \"pump\"; did you mean:\n   (other, o)\n", 0), 0u);
  EXPECT_EQ(std::count(miss.begin(), miss.end(), '\n'), 10);
  EXPECT_EQ(choose_device("pump", {}).error().display(), "no device named \"pump\"");
}

std::vector<TunnelDef> sorted(std::vector<TunnelDef> t) {
  sort_tunnels_by_name(t);
  return t;
}

TunnelDef tunnel(std::string id, std::string name, Protocol p = Protocol::tcp, std::uint16_t port = 80,
                 std::optional<std::string> service = std::nullopt) {
  // Tunnels built here never carry a username.
  return TunnelDef{std::move(id), std::move(name), port, p, std::move(service), std::nullopt};
}

std::string choice(const std::vector<TunnelDef>& tunnels, std::optional<std::string> text, TunnelMode mode,
                   bool ssh) {
  // "42" is the device label that the error texts quote.
  auto r = select_tunnel(tunnels, text, mode, ssh, "42");
  if (!r) return r.error().display();
  return *r ? (*r)->id : "<create>";
}

TEST(SelectTunnel, SortIsByteOrderAndStable) {
  // Byte order puts "B" before "a" and "a" before "ab". The two tunnels named "a" keep their input
  // order, ids 2 then 4.
  const auto t = sorted({tunnel("1", "b"), tunnel("2", "a"), tunnel("3", "B"), tunnel("4", "a"), tunnel("5", "ab")});
  std::vector<std::string> ids;
  for (const auto& x : t) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "2", "4", "5", "1"}));
}

TEST(SelectTunnel, Cases) {
  const auto mixed = sorted({tunnel("web", "db"), tunnel("t2", "web", Protocol::https, 8443), tunnel("t3", "WEB")});
  // The listing follows the sorted order, and an https tunnel is shown as "http".
  const std::string mixed_list = "  WEB (t3, tcp port 80)\n  db (web, tcp port 80)\n  web (t2, http port 8443)";
  const auto one_tcp = std::vector<TunnelDef>{tunnel("t1", "db", Protocol::tcp, 5432)};
  const auto tcp_and_https = sorted({tunnel("t1", "db"), tunnel("t2", "site", Protocol::https)});
  // s1 has no service, s2 has service "ssh" on http port 80, and s3 has service "SSH" on tcp port
  // 22.
  const auto ssh_like = sorted({tunnel("s1", "a", Protocol::tcp, 22), tunnel("s2", "b", Protocol::http, 80, "ssh"),
                                tunnel("s3", "c", Protocol::tcp, 22, "SSH")});
  // From the cases: an id is matched before any name, and names match regardless of case. With no
  // text, the mode chooses the protocol: cli wants tcp, and http accepts an https tunnel. With ssh
  // set, a lone tunnel whose service is "SSH" leads to creating a new one, and beside an "ssh"
  // service tunnel the latter is chosen.
  struct Case {
    std::vector<TunnelDef> tunnels;
    std::optional<std::string> text;
    TunnelMode mode;
    bool ssh;
    std::string result;
  } cases[] = {
      // An id wins over another tunnel's name.
      {mixed, "web", TunnelMode::cli, false, "web"},
      {mixed, "Db", TunnelMode::cli, false, "web"},
      {sorted({tunnel("a", "site"), tunnel("b", "SITE")}), "site", TunnelMode::cli, false,
       "several tunnels are named \"site\"; use an id:\n  SITE (b, tcp port 80)\n  site (a, tcp port 80)"},
      {mixed, "nope", TunnelMode::http, true, "no tunnel \"nope\" on 42; it has:\n" + mixed_list},
      {{}, "nope", TunnelMode::cli, false, "no tunnel \"nope\" on 42; it has:\n"},
      {{}, std::nullopt, TunnelMode::cli, false, "device 42 has no tunnels"},
      {one_tcp, std::nullopt, TunnelMode::http, false, "42 has no http tunnel; it has:\n  db (t1, tcp port 5432)"},
      {tcp_and_https, std::nullopt, TunnelMode::public_, false, "t1"},
      {tcp_and_https, std::nullopt, TunnelMode::http, false, "t2"},
      {mixed, std::nullopt, TunnelMode::cli, false, "42 has several tunnels; name one:\n" + mixed_list},
      {sorted({tunnel("h", "site", Protocol::http)}), std::nullopt, TunnelMode::cli, false,
       "42 has no tcp tunnel; it has:\n  site (h, http port 80)"},
      {ssh_like, std::nullopt, TunnelMode::cli, true,
       "42 has several SSH tunnels; name one:\n  a (s1, tcp port 22)\n  b (s2, http port 80)\n  c (s3, tcp port 22)"},
      {sorted({tunnel("s3", "c", Protocol::tcp, 22, "SSH"), tunnel("s2", "b", Protocol::http, 80, "ssh")}),
       std::nullopt, TunnelMode::cli, true, "s2"},
      {{tunnel("s3", "c", Protocol::tcp, 22, "SSH")}, std::nullopt, TunnelMode::cli, true, "<create>"},
      {{}, std::nullopt, TunnelMode::cli, true, "<create>"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice(c.tunnels, c.text, c.mode, c.ssh), c.result) << c.text.value_or("-");
}

}  // namespace
}  // namespace velmor_tunnel::app
