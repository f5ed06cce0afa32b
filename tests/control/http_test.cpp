/*
 * Tests the program's HTTP layer: status texts, URL encoding, proxy selection from the
 * environment, the API client's default headers, JSON reading of answers, and the client's answer
 * size limit and error texts. Requests go over real loopback sockets. They go to FakePlatform when
 * the recorded requests are checked, and to RawHttpServer when exact reply bytes matter. Error
 * texts are compared whole, and several tests check that query strings, tokens and body contents
 * never appear in them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/api_client.hpp"
#include "app/platform/proxy_env.hpp"
#include "app/platform/read_json.hpp"
#include "app/platform/status_text.hpp"
#include "app/platform/url_text.hpp"
#include "fake_platform.hpp"
#include "support/run_async.hpp"

namespace velmor_tunnel::app {
namespace {

using testing::FakePlatform;
using testing::RawHttpServer;

// Runs the client's send to completion through run_async and hands back its result, so each test
// stays synchronous.
Result<HttpResponse, HttpError> send(const HttpClient& client, HttpRequest req) {
  return testing::run_async([&] { return client.send(req); });
}

// Recorded headers are [name, value] arrays. Turning them into pairs lets whole header lists be
// compared with EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : req["headers"]) out.emplace_back(h[0], h[1]);
  return out;
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  // A code with no known reason phrase keeps its number and gets a placeholder text.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(UrlText, FormEncodingAndPathSegments) {
  // Form encoding turns a space into '+' and keeps * - . _ as they are, while ~ and / are
  // percent-encoded.
  EXPECT_EQ(form_encode("pump 7&x=y*-._~/é"), "pump+7%26x%3Dy*-._%7E%2F%C3%A9");
  EXPECT_EQ(path_segment("dev-1_a.b~"), "dev-1_a.b~");
  // Unlike form encoding, a path segment encodes the separators / ? # and writes a space as %20.
  EXPECT_EQ(path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // "." and ".." on their own are fully encoded so the segment cannot act as a relative path step,
  // while "..." is left as it is.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("..."), "...");
  EXPECT_EQ(path_segment(""), "");
  // User info, query and fragment are dropped for display. The next case shows that an @ in the
  // path is not taken for user info.
  EXPECT_EQ(url_for_display("https://u:p@host:8/x/y?token=s#f"), "https://host:8/x/y");
  EXPECT_EQ(url_for_display("http://host/a@b"), "http://host/a@b");
}

TEST(ProxyEnv, Selection) {
  using Env = std::map<std::string, std::string>;
  // Feeds read_proxy_env a lookup over the case's map, so no real environment variable is read.
  auto read = [](const Env& env) {
    return read_proxy_env([&](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  // The cases show that upper-case names win over lower-case ones, that ALL_PROXY fills in for a
  // scheme without its own variable, that an empty value counts as unset, and that NO_PROXY is
  // passed through as the raw list.
  struct Case {
    Env env;
    std::optional<std::string> http, https, no_proxy;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{{"HTTP_PROXY", "http://up"}, {"http_proxy", "http://low"}}, "http://up", std::nullopt, std::nullopt},
      {{{"http_proxy", "http://low"}}, "http://low", std::nullopt, std::nullopt},
      {{{"ALL_PROXY", "socks5://all"}, {"https_proxy", "http://s"}}, "socks5://all", "http://s", std::nullopt},
      {{{"all_proxy", "http://all"}, {"HTTPS_PROXY", ""}}, "http://all", "http://all", std::nullopt},
      // Under CGI, HTTP_PROXY may come from a client's header: only the lower-case form counts.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}, {"http_proxy", "http://ok"}}, "http://ok",
       std::nullopt, std::nullopt},
      {{{"NO_PROXY", "a.example,10.0.0.0/8"}, {"no_proxy", "b"}}, std::nullopt, std::nullopt, "a.example,10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    const ProxyEnv env = read(c.env);
    EXPECT_EQ(env.http, c.http);
    EXPECT_EQ(env.https, c.https);
    EXPECT_EQ(env.no_proxy, c.no_proxy);
  }
  ProxyEnv env{"http://p", "http://s", std::nullopt};
  // The scheme matches without regard to case, and a scheme with no proxy variable gets no proxy.
  EXPECT_EQ(proxy_for_url(env, "HTTPS://x/"), "http://s");
  EXPECT_EQ(proxy_for_url(env, "http://x/"), "http://p");
  EXPECT_EQ(proxy_for_url(env, "ftp://x/"), std::nullopt);
}

TEST(ProxyEnv, RequestsGoThroughTheChosenProxy) {
  // The fake platform plays the proxy: an absolute-form target shows the request went through it.
  FakePlatform proxy;
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  // The proxy is read when the client is created: unsetting the variable right after does not
  // change where its requests go.
  auto client = HttpClient::create();
  ::unsetenv("http_proxy");
  // The assert comes after unsetenv, so the variable is cleared even if creation failed.
  ASSERT_TRUE(client);
  // The .invalid host is not resolved; the request succeeds only because the proxy answers it.
  auto resp = send(*client, HttpRequest{"GET", "http://platform.invalid/devices/", {}, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().display();
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "http://platform.invalid/devices/");
}

TEST(BuildApiClient, DefaultHeaders) {
  FakePlatform platform;
  // An absent organisation sends no organisation header, while an empty string still sends one
  // with an empty value.
  struct Case {
    std::optional<std::string> org;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {std::nullopt, {{"authorization", "Bearer to\tk\xC3\xA9"}}},
      {"", {{"authorization", "Bearer to\tk\xC3\xA9"}, {"x-velmor-organisation", ""}}},
      {"org-1", {{"authorization", "Bearer to\tk\xC3\xA9"}, {"x-velmor-organisation", "org-1"}}},
  };
  for (const auto& c : cases) {
    // Reset clears the recorded requests, so index 0 below is always this case's request.
    platform.control("POST", "/_api/reset");
    // The token holds a tab and non-ASCII bytes, and it is still accepted and sent after "Bearer "
    // unchanged.
    auto client = build_api_client("to\tk\xC3\xA9", c.org);
    ASSERT_TRUE(client);
    ASSERT_TRUE(send(*client, HttpRequest{"GET", platform.base_url() + "/devices/", {}, std::nullopt}));
    auto headers = headers_of(platform.requests()[0]);
    // Host and Accept are dropped, leaving only the client's own default headers, in order.
    std::erase_if(headers, [](const auto& h) { return h.first == "Host" || h.first == "Accept"; });
    EXPECT_EQ(headers, c.expected);
  }
}

TEST(BuildApiClient, RefusesValuesAHeaderCannotCarry) {
  // A newline would start a new header line, so the value is refused. The error must name the
  // header but never quote the token.
  auto r = build_api_client("secret\nInjected: 1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("authorization"), std::string::npos);
  EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
  // A DEL control byte in the organisation is refused the same way.
  r = build_api_client("tok", std::string("org\x7f"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("x-velmor-organisation"), std::string::npos);
}

TEST(ReadJson, Cases) {
  // The cases cover the following. A 404 with an empty body shows only the status text. Invalid
  // bytes in an error body become U+FFFD. A 204 reads as an empty object. A trailing newline is
  // fine. Whitespace alone fails at the end of input.
  struct Case {
    int status;
    std::string body;
    std::string result;  // compact JSON or the error text
  } cases[] = {
      {404, "", "404 Not Found: "},
      {500, "oops \xFF", "500 Internal Server Error: oops \xEF\xBF\xBD"},
      {204, "", "{}"},
      {200, "{\"a\":[1,2.5]}\n", "{\"a\":[1,2.5]}"},
      {200, "1 2", "parse error at line 1, column 3: syntax error while parsing value - unexpected number "
                   "literal; expected end of input"},
      {200, " \t\n", "parse error at line 2, column 1: syntax error while parsing value - unexpected end "
                     "of input; expected '[', '{', or a literal"},
      // A NUL byte does not end the body: what follows the value is still checked.
      {200, std::string("{\"a\":1}\n") + '\0' + "{\"a\":2}",
       "parse error at line 2, column 1: syntax error while parsing value - unexpected NUL byte; "
       "expected end of input"},
      {200, std::string("[\"x") + '\0' + "\"]",
       "parse error at line 1, column 4: syntax error while parsing value - invalid string: control "
       "character U+0000 (NUL) must be escaped to \\u0000"},
      {200, std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded: more than 128 levels of nesting"},
  };
  for (const auto& c : cases) {
    HttpResponse resp{c.status, c.body, std::nullopt};
    auto r = read_json(resp);
    // Compares either the compact dump or the error text, so one table covers both successes and
    // failures.
    EXPECT_EQ(r ? r->dump() : r.error().display(), c.result);
  }
  // A body error reported by the client wins over parsing, even with status 200 and a body
  // present.
  HttpResponse broken{200, "{", HttpError("error reading response body: x")};
  EXPECT_EQ(read_json(broken).error().display(), "error reading response body: x");
  // 128 levels are still read.
  HttpResponse deep{200, std::string(128, '[') + std::string(128, ']'), std::nullopt};
  // 200 levels fail while 128 pass, so nesting up to and including 128 levels is allowed.
  EXPECT_TRUE(read_json(deep));
}

TEST(ReadJson, ParseErrorsNameThePlaceButNeverQuoteTheBody) {
  // Each error gives only line and column. The check after it makes sure no part of the token's
  // text leaks into the message.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"access_token\":\"s3cret\x01\"}",
       "parse error at line 1, column 24: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\"refresh_token\":\"s3cret",
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: missing "
       "closing quote"},
      {"{\"a\":\"s3cret\\q\"}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid string: forbidden "
       "character after backslash"},
      {"{\"a\":s3cret}", "parse error at line 1, column 6: syntax error while parsing value - invalid literal"},
      {"[1,\n-s3cret]",
       "parse error at line 2, column 2: syntax error while parsing value - invalid number; expected digit "
       "after '-'"},
      // A quote inside the token does not end the part that is left out.
      {"{\"k\":\"s3'; x\x02\"}",
       "parse error at line 1, column 13: syntax error while parsing value - invalid string: control "
       "character U+0002 (STX) must be escaped to \\u0002"},
  };
  for (const auto& c : cases) {
    auto r = read_json(HttpResponse{200, c.body, std::nullopt});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().display().find("s3"), std::string::npos);
  }
}

TEST(ReadJson, ErrorBodyIsShownUpTo1024Bytes) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // The 1024-byte limit applies to the shown text, and an ellipsis marks a cut. 1025 'a' gives
  // 1024 'a' plus the ellipsis. With 1023 'a', a two-byte character would end at byte 1025, so it
  // and all after it are dropped. 1022 'a' plus the same character fits in exactly 1024.
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + ellipsis},
      {std::string(5000, 'a'), std::string(1024, 'a') + ellipsis},
      // The cut never splits a character.
      {std::string(1023, 'a') + "\xC3\xA9" + "b", std::string(1023, 'a') + ellipsis},
      {std::string(1022, 'a') + "\xC3\xA9", std::string(1022, 'a') + "\xC3\xA9"},
      // Invalid bytes grow to U+FFFD (3 bytes) before the cut.
      {std::string(400, '\xFF'), [] {
         std::string s;
         // 400 invalid bytes grow to 1200 bytes. 341 replacements take 1023 bytes, and a 342nd
         // would reach 1026, so the cut falls after 341.
         for (int i = 0; i < 341; ++i) s += "\xEF\xBF\xBD";
         return s;
       }() + ellipsis},
  };
  for (const auto& c : cases) {
    auto r = read_json(HttpResponse{500, c.body, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "500 Internal Server Error: " + c.shown) << c.body.size();
  }
}

TEST(HttpClient, AnswersOverTheLimitEndTheTransfer) {
  const std::string big(2048, 'x');
  // With a 1024-byte limit: a Content-Length of 2048 is refused before the body. 2048 bytes ended
  // by close are refused. Chunks of 1024 and 1 total 1025 and are refused. Exactly 1024 bytes
  // ended by close are kept in full.
  struct Case {
    std::string reply;
    bool refused;
  } cases[] = {
      // The announced length is refused before the body; without one the body is cut at the limit.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + big, true},
      {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n" + big, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + big.substr(0, 1024) +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big.substr(0, 1024), false},
  };
  for (const auto& c : cases) {
    RawHttpServer server(c.reply);
    // A limit of 1024 bytes shows up as "1 KiB" in the message.
    auto client = HttpClient::create({}, 1024);
    ASSERT_TRUE(client);
    auto resp = send(*client, HttpRequest{"GET", server.base_url() + "/x?token=s3cret", {}, std::nullopt});
    // Going over the limit does not fail the send: the status comes back and the problem sits in
    // body_error.
    ASSERT_TRUE(resp) << resp.error().display();
    if (!c.refused) {
      EXPECT_FALSE(resp->body_error);
      EXPECT_EQ(resp->body.size(), 1024u);
      continue;
    }
    ASSERT_TRUE(resp->body_error) << c.reply.substr(0, 40);
    // The message names the limit, the method and the URL without its query, so the token in the
    // query is not shown.
    EXPECT_EQ(resp->body_error->display(), "answer too large: more than 1 KiB (GET " + server.base_url() + "/x)");
    // read_json reports the body error rather than parsing the partial body.
    EXPECT_EQ(read_json(*resp).error().display(), resp->body_error->display());
  }
}

TEST(HttpClient, AnswerLimitIs64MiB) {
  // 64u << 20 is 67,108,864 bytes.
  EXPECT_EQ(HTTP_MAX_ANSWER_BYTES, 64u << 20);
  // A 65 MiB answer is refused on its announced length, before its body is sent.
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(65u << 20) + "\r\n\r\n{");
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto resp = send(*client, HttpRequest{"POST", server.base_url() + "/big?q=1", {}, std::string("{}")});
  ASSERT_TRUE(resp) << resp.error().display();
  ASSERT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body_error->display(), "answer too large: more than 64 MiB (POST " + server.base_url() + "/big)");
}

TEST(HttpClient, BodyCutShortIsAReadErrorWithTheStatus) {
  // The head promises 50 bytes, but only 5 arrive before the server closes.
  RawHttpServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nshort");
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto resp = send(*client, HttpRequest{"GET", server.base_url() + "/x", {}, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().display();
  // The status is kept even though reading the body failed.
  EXPECT_EQ(resp->status, 404);
  ASSERT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body_error->display().rfind("error reading response body: ", 0), 0u);
}

TEST(HttpClient, TransportErrorsNameTheUrlWithoutItsQuery) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // Nothing is expected to listen on loopback port 1, so the request fails at the transport level
  // with no response.
  auto resp = send(*client, HttpRequest{"GET", "http://127.0.0.1:1/p?token=abcdef", {}, std::nullopt});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().display().rfind("error sending request for url (http://127.0.0.1:1/p): ", 0), 0u)
      << resp.error().display();
  EXPECT_EQ(resp.error().display().find("abcdef"), std::string::npos);
  // Text that is not a URL, and a file: URL, are both refused rather than sent.
  resp = send(*client, HttpRequest{"GET", "not a url", {}, std::nullopt});
  ASSERT_FALSE(resp);
  resp = send(*client, HttpRequest{"GET", "file:///etc/passwd", {}, std::nullopt});
  ASSERT_FALSE(resp);
}

}  // namespace
}  // namespace velmor_tunnel::app
