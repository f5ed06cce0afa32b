/*
 * Tests resolve_credentials. An explicit token bypasses the profile file. The tests cover profile
 * lookup errors and the trimming of trailing slashes from profile endpoints. Against a fake auth
 * platform, they cover refreshing a due token and writing it back into the profile. A failed
 * refresh leaves the file as it was, and no error shows a token.
 */
#include <gtest/gtest.h>

#include "app/auth/endpoints.hpp"
#include "app/auth/profile.hpp"
#include "app/auth/resolve_credentials.hpp"
#include "app/auth/token_expiry.hpp"
#include "fake_platform.hpp"
#include "support/run_async.hpp"
#include "temp_home.hpp"

namespace velmor_tunnel::app {
namespace {

using testing::FakePlatform;
using testing::TempHome;

// resolve runs the asynchronous resolve_credentials to completion through run_async, so each test
// reads a plain result.
CommandResult<Credentials> resolve(const AuthArgs& auth) {
  return testing::run_async([&] { return resolve_credentials(auth); });
}

// error_of maps success to "<ok>", so an unexpected success fails the string comparison with a
// readable value.
std::string error_of(const CommandResult<Credentials>& r) { return r ? "<ok>" : r.error().display(); }

TEST(ResolveCredentials, ExplicitTokenSkipsTheProfile) {
  TempHome home;
  ::unsetenv("HOME");
  AuthArgs auth;
  // Even an empty token counts as given: it is returned as "" and the default data and control
  // URLs are used.
  auth.token = "";
  auto r = resolve(auth);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->token, "");
  EXPECT_EQ(r->data_url, DEFAULT_DATA_API);
  EXPECT_EQ(r->control_url, DEFAULT_CONTROL_API);

  auth.token = "tok";
  auth.api = "http://d/api/";
  auth.control_api = "http://c/";
  r = resolve(auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_url, "http://d/api/");
  EXPECT_EQ(r->control_url, "http://c/");
}

TEST(ResolveCredentials, ProfileErrors) {
  TempHome home;
  AuthArgs auth;
  auth.profile = "work";
  const std::string path = home.config_path();
  // A missing file reports the path, the system error text and the login hint.
  EXPECT_EQ(error_of(resolve(auth)), path + ": No such file or directory; run `velmor login`");
  home.write_config("[profile=work]\nTOKEN=\xC3(\n");
  EXPECT_EQ(error_of(resolve(auth)), path + ": stream did not contain valid UTF-8; run `velmor login`");
  home.write_config("[profile=other]\nTOKEN=t\n");
  EXPECT_EQ(error_of(resolve(auth)), "no [profile=work] in " + path);
  home.write_config("[profile=work]\nAUTH_SERVER_CLIENT_ID=c\n");
  EXPECT_EQ(error_of(resolve(auth)), "profile has no refresh token; run `velmor login`");
  home.write_config("[profile=work]\nREFRESH_TOKEN=r\nAUTH_SERVER_CLIENT_ID=\n");
  EXPECT_EQ(error_of(resolve(auth)), "profile has no AUTH_SERVER_CLIENT_ID; run `velmor login`");
  ::unsetenv("HOME");
  EXPECT_EQ(error_of(resolve(auth)), "HOME is not set");
  ::setenv("HOME", "/\xFF", 1);
  EXPECT_EQ(error_of(resolve(auth)), "HOME is not set");
}

TEST(ResolveCredentials, EndpointsFromProfileLoseTrailingSlashes) {
  TempHome home;
  home.write_config("[profile=default]\nTOKEN=t\nBASE_DATA_URL=https://d/api//\nBASE_URL=\n");
  auto r = resolve(AuthArgs{});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->data_url, "https://d/api");
  EXPECT_EQ(r->control_url, DEFAULT_CONTROL_API);

  AuthArgs auth;
  auth.api = "http://x/";
  // A BASE_URL made only of slashes trims to "" and is kept, not replaced by the default. The api
  // argument still beats the profile and keeps its slash.
  home.write_config("[profile=default]\nTOKEN=t\nBASE_URL=///\n");
  r = resolve(auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_url, "http://x/");
  EXPECT_EQ(r->control_url, "");
}

class Refresh : public ::testing::Test {
 protected:
  TempHome home;
  FakePlatform platform;

  std::string profile_text(const std::string& extra) {
    // The profile's token is long expired (TOKEN_EXPIRES=100), so every resolve must refresh. The
    // space and "&" in the values check form encoding. The trailing "//" on AUTH_SERVER_URL must
    // be trimmed, since the request path is exactly "/oauth2/token".
    return "[profile=default]\nTOKEN=old token\nTOKEN_EXPIRES=100\nREFRESH_TOKEN=r&1\n"
           "AUTH_SERVER_CLIENT_ID=cli ent\nAUTH_SERVER_URL=" + platform.base_url() + "//\n" + extra;
  }
};

TEST_F(Refresh, SendsTheGrantAndWritesTheNewTokenBack) {
  home.write_config(profile_text("BASE_URL=http://c\n\n[profile=next]\nTOKEN=n\n"));
  ::testing::internal::CaptureStderr();
  // before and after bracket the refresh, so the stored expiry must lie between before+3600 and
  // after+3600.
  const double before = unix_now_f64();
  auto r = resolve(AuthArgs{});
  const double after = unix_now_f64();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "refreshed token for profile default\n");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->token, "fake-access-1");
  EXPECT_EQ(r->control_url, "http://c");

  const auto reqs = platform.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/oauth2/token");
  // The grant travels in the query string: the space becomes "+" and "&" becomes "%26". The body
  // is empty, and no authorization, organisation or Content-Type header is sent.
  EXPECT_EQ(reqs[0]["query"],
            "grant_type=refresh_token&access_token=old+token&refresh_token=r%261&client_id=cli+ent");
  EXPECT_EQ(reqs[0]["body"], "");
  for (const auto& h : reqs[0]["headers"]) {
    const std::string name = h[0];
    EXPECT_NE(name, "authorization");
    EXPECT_NE(name, "x-velmor-organisation");
    EXPECT_NE(name, "Content-Type");
  }

  const std::string text = home.read_config();
  const std::string head = "[profile=default]\nTOKEN=fake-access-1\nTOKEN_EXPIRES=";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::size_t end = text.find('\n', head.size());
  const double expires = *parse_token_expires(text.substr(head.size(), end - head.size()));
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, after + 3600);
  // Only TOKEN, TOKEN_EXPIRES and REFRESH_TOKEN change. The other keys, the unchanged "//" suffix
  // and the next section follow in their original order.
  EXPECT_EQ(text.substr(end), "\nREFRESH_TOKEN=fake-refresh-1\nAUTH_SERVER_CLIENT_ID=cli ent\nAUTH_SERVER_URL=" +
                                  platform.base_url() + "//\nBASE_URL=http://c\n[profile=next]\nTOKEN=n\n");
}

// The new token and its expiry are kept even where the section had no line for them: the next
// run uses the token without a request, and the expiry will renew it in time.
TEST_F(Refresh, KeysTheSectionLackedAreStoredForTheNextRun) {
  // Three starting shapes are checked: no token lines at all, an empty TOKEN, and only an expiry.
  for (const std::string lines : {"", "TOKEN=\n", "TOKEN_EXPIRES=100\n"}) {
    platform.control("POST", "/_api/reset");
    home.write_config("[profile=default]\n" + lines + "REFRESH_TOKEN=r1\nAUTH_SERVER_CLIENT_ID=c\nAUTH_SERVER_URL=" +
                      platform.base_url() + "\n\n[profile=next]\nTOKEN=n\n");
    ::testing::internal::CaptureStderr();
    auto r = resolve(AuthArgs{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "refreshed token for profile default\n") << lines;
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->token, "fake-access-1");
    const std::string text = home.read_config();
    // Only the default section is parsed, cut at the next section header, so TOKEN=n cannot be
    // mistaken for it.
    const Profile stored = parse_profile(text.substr(0, text.find("\n[profile=next]")));
    EXPECT_EQ(stored.at("TOKEN"), "fake-access-1") << text;
    // Now+3000 leaves a margin under the 3600-second lifetime the fake grants.
    EXPECT_GT(*parse_token_expires(stored.at("TOKEN_EXPIRES")), unix_now_f64() + 3000) << text;
    EXPECT_EQ(stored.at("REFRESH_TOKEN"), "fake-refresh-1") << text;
    EXPECT_EQ(text.substr(text.find("\n[profile=next]")), "\n[profile=next]\nTOKEN=n\n");

    ::testing::internal::CaptureStderr();
    // The second resolve uses the stored token: nothing is printed and the request count stays at
    // 1.
    r = resolve(AuthArgs{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << lines;
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->token, "fake-access-1");
    EXPECT_EQ(platform.requests().size(), 1u) << lines;
  }
}

// With no expires_in the lifetime is 3600. A string expires_in and a numeric refresh_token are
// ignored, so the old refresh token "r&1" stays. A negative expires_in and an empty access_token
// are stored as given.
TEST_F(Refresh, AnswerVariants) {
  struct Case {
    const char* body;
    const char* token_line;
    const char* refresh_line;
    double lifetime;
  } cases[] = {
      {R"({"access_token":"a"})", "TOKEN=a", "REFRESH_TOKEN=r&1", 3600},
      {R"({"access_token":"a","expires_in":"60","refresh_token":7})", "TOKEN=a", "REFRESH_TOKEN=r&1", 3600},
      {R"({"access_token":"","expires_in":-10.5,"refresh_token":"r2"})", "TOKEN=", "REFRESH_TOKEN=r2", -10.5},
  };
  for (const auto& c : cases) {
    home.write_config(profile_text(""));
    // This overrides the fake's answer to the token request for this case only.
    platform.answer("POST", "/oauth2/token", 200, c.body);
    const double before = unix_now_f64();
    ::testing::internal::CaptureStderr();
    auto r = resolve(AuthArgs{});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << error_of(r);
    const std::string text = home.read_config();
    EXPECT_NE(text.find(std::string("\n") + c.token_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.refresh_line + "\n"), std::string::npos) << text;
    // 14 is the length of "TOKEN_EXPIRES=", so at points to the first character of the stored
    // value.
    const auto at = text.find("TOKEN_EXPIRES=") + 14;
    const double expires = *parse_token_expires(text.substr(at, text.find('\n', at) - at));
    // A 5-second tolerance covers the time between before and the write.
    EXPECT_NEAR(expires - before, c.lifetime, 5.0) << c.body;
  }
}

// Every failure leaves the file as it was. The cases are a non-2xx status, a body whose
// access_token is missing or not a string, a body that does not parse, and a new token that
// contains a line feed.
TEST_F(Refresh, FailuresLeaveTheFileUntouched) {
  struct Case {
    int status;
    const char* body;
    std::string error;
  } cases[] = {
      {401, "bad", "token refresh failed: 401 Unauthorized bad; run `velmor login`"},
      {200, R"({"token":"a"})", "refresh response has no access_token"},
      {200, R"(["access_token"])", "refresh response has no access_token"},
      {200, R"({"access_token":5})", "refresh response has no access_token"},
      {200, "", "error decoding response body: parse error at line 1, column 1: syntax error while "
                "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      // Written out, a line feed would end the key's line and add lines (keys, sections) of its own.
      {200, R"({"access_token":"a\n[profile=x]\nBASE_URL=http://elsewhere"})",
       "the new TOKEN holds a line feed; the profile is left as it was"},
      {200, R"({"access_token":"a","refresh_token":"r\nBASE_URL=http://elsewhere"})",
       "the new REFRESH_TOKEN holds a line feed; the profile is left as it was"},
  };
  for (const auto& c : cases) {
    const std::string original = profile_text("");
    home.write_config(original);
    platform.answer("POST", "/oauth2/token", c.status, c.body);
    EXPECT_EQ(error_of(resolve(AuthArgs{})), c.error);
    // The whole file is compared, not just the token lines.
    EXPECT_EQ(home.read_config(), original);
  }
}

// Tokens are masked as "***" in both their raw and form-encoded forms. Parse errors give only a
// position and a reason. A long error body is cut to 1024 characters and a marker is appended.
TEST_F(Refresh, ErrorsDoNotShowTheTokens) {
  // The profile's tokens are "old token" and "r&1"; the request carried them form-encoded.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, "invalid_grant: r&1 (r%261) does not go with old token (old+token)",
       "token refresh failed: 400 Bad Request invalid_grant: *** (***) does not go with *** (***); run `velmor login`"},
      {200, R"({"access_token":"fresh-secret)",
       "error decoding response body: parse error at line 1, column 30: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {200, "{\"access_token\":\"a\",\"refresh_token\":\"fresh-secret\x01\"}",
       "error decoding response body: parse error at line 1, column 50: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {500, std::string(2000, 'e'), "token refresh failed: 500 Internal Server Error " + std::string(1024, 'e') +
                                        "\xE2\x80\xA6; run `velmor login`"},
  };
  for (const auto& c : cases) {
    const std::string original = profile_text("");
    home.write_config(original);
    platform.answer("POST", "/oauth2/token", c.status, c.body);
    EXPECT_EQ(error_of(resolve(AuthArgs{})), c.error);
    EXPECT_EQ(home.read_config(), original);
  }
}

// The auth server URL points where the request cannot be sent. The transport error names the URL
// but never the refresh token.
TEST_F(Refresh, TransportErrorDoesNotShowTheTokens) {
  home.write_config("[profile=default]\nREFRESH_TOKEN=secret-refresh\nAUTH_SERVER_CLIENT_ID=c\n"
                    "AUTH_SERVER_URL=http://127.0.0.1:1\n");
  const std::string error = error_of(resolve(AuthArgs{}));
  // rfind with position 0 tests that the error starts with the given prefix.
  EXPECT_EQ(error.rfind("error sending request for url (http://127.0.0.1:1/oauth2/token): ", 0), 0u) << error;
  EXPECT_EQ(error.find("secret-refresh"), std::string::npos) << error;
}

TEST_F(Refresh, NoRefreshWhenTheTokenIsFreshEnough) {
  // A token that expires 60 seconds from now counts as fresh enough: it is returned unchanged and
  // the fake sees no request.
  home.write_config("[profile=default]\nTOKEN=t\nTOKEN_EXPIRES=" + format_token_expires(unix_now_f64() + 60) +
                    "\nREFRESH_TOKEN=r\nAUTH_SERVER_CLIENT_ID=c\nAUTH_SERVER_URL=" + platform.base_url() + "\n");
  auto r = resolve(AuthArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "t");
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace velmor_tunnel::app
