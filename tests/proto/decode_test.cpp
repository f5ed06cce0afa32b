/*
 * Checks decode<M> against hand-built MessagePack bodies for OpenAck, HelloAck, Open, Hello,
 * Control and the Protocol enum. Each test passes a table of cases to expect_accepts, which
 * compares the decoded message, or to expect_rejects, which compares the exact error text from
 * display(). The cases cover the map and array forms, key and value encodings, unknown keys that
 * are skipped, and length headers that announce more than the body holds. They also cover the
 * nesting depth limit.
 */
#include <gtest/gtest.h>

#include "proto/test_bytes.hpp"
#include "velmor_tunnel/proto/msg/codec.hpp"

using namespace velmor_tunnel::proto::msg;
using namespace velmor_tunnel::proto::testing;

namespace {

// One body that must decode to want. M needs operator== and a gtest-printable form for the
// EXPECT_EQ below.
template <class M>
struct Accepts {
  const char* name;
  Bytes body;
  M want;
};

// One body that must fail; text is the whole display() string, so any change in wording breaks the
// case.
struct Rejects {
  const char* name;
  Bytes body;
  std::string text;
};

// ASSERT_TRUE returns from this helper, so the first failing case stops the rest of its table.
template <class M>
void expect_accepts(const std::vector<Accepts<M>>& cases) {
  for (const auto& c : cases) {
    auto r = decode<M>(c.body);
    // The error is only read when the decode failed, so r.error() is reached only on the failure
    // path.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// A case that unexpectedly decodes stops the table here, before its error text is compared.
template <class M>
void expect_rejects(const std::vector<Rejects>& cases) {
  for (const auto& c : cases) {
    auto r = decode<M>(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

// The "ok" key with the true marker 0xc3. Several tables splice it in, sometimes twice, to make
// duplicate-field bodies.
const Bytes ok_true = s("ok") + x("c3");

// An Open map with the given protocol value (and port 22).
Bytes open_with_protocol(const Bytes& protocol) {
  // 0x83 opens a map of three entries, so protocol must be a single complete value for the map to
  // close exactly.
  return x("83") + s("target_host") + s("h") + s("target_port") + x("16") + s("protocol") + protocol;
}
// The port bytes go in unchanged, so each integer width, a sign, a string or a float can be tried
// under the same key.
Bytes open_with_port(const Bytes& port) {
  return x("83") + s("target_host") + s("h") + s("target_port") + port + s("protocol") + s("tcp");
}

}  // namespace

// Fields may come as names, as binary names or as integer indexes (0 is ok, 1 is reason). Unknown
// integer or string keys skip their whole value. Bytes after the top-level value are ignored.
TEST(DecodeRecord, MapAndArrayForms) {
  expect_accepts<OpenAck>({
      {"worked example", x("81") + ok_true, {true, {}}},
      {"integer keys 0 and 1", x("82 00 c3 01") + s("no route"), {true, "no route"}},
      {"unknown integer key 5 skipped", x("82 05 92 01 02 00 c2"), {false, {}}},
      {"binary key", x("81") + bin("ok") + x("c2"), {false, {}}},
      {"reason as nil is absent", x("82") + ok_true + s("reason") + x("c0"), {true, {}}},
      {"reason as binary UTF-8", x("82") + ok_true + s("reason") + bin("bye"), {true, "bye"}},
      {"keys in any order", x("82") + s("reason") + s("r") + ok_true, {true, "r"}},
      {"array form", x("92 c2") + s("busy"), {false, "busy"}},
      {"bytes after the value ignored", x("81") + ok_true + x("ff ff c1"), {true, {}}},
      {"map 16 header", x("de 00 01") + ok_true, {true, {}}},
      {"array 32 header", x("dd 00 00 00 01 c3"), {true, {}}},
  });
  // An array may stop after its required leading fields: one true fills ok and leaves reason and
  // session_id absent.
  expect_accepts<HelloAck>({
      {"array of only true", x("91 c3"), {true, {}, {}}},
      {"unknown key with nested array of maps skipped",
       x("82") + ok_true + s("extra") + x("92 81") + s("a") + x("93 01 c0 80 81 01") + s("b"),
       {true, {}, {}}},
      {"all fields", x("83") + ok_true + s("reason") + s("r") + s("session_id") + s("s"),
       {true, "r", "s"}},
      {"array with nil reason", x("93 c3 c0") + s("s"), {true, {}, "s"}},
  });
  // Any integer encoding is accepted for the port if the value fits u16, for example uint 64
  // holding 65535.
  expect_accepts<Open>({
      {"with source", x("84") + s("target_host") + s("h") + s("target_port") + x("16") +
                          s("protocol") + s("tcp") + s("source") + s("10.1.2.3"),
       {"h", 22, Protocol::tcp, "10.1.2.3"}},
      {"port as uint 16", open_with_port(x("cd 00 16")), {"h", 22, Protocol::tcp, {}}},
      {"port as int 16", open_with_port(x("d1 00 16")), {"h", 22, Protocol::tcp, {}}},
      {"port as uint 64 max u16", open_with_port(x("cf 00 00 00 00 00 00 ff ff")),
       {"h", 65535, Protocol::tcp, {}}},
      {"array form", x("93") + s("h") + x("16") + s("http"), {"h", 22, Protocol::http, {}}},
  });
  // In the array form a role can be an index, and index 0 gives Role::device.
  expect_accepts<Hello>({
      {"map", x("84") + s("version") + x("01") + s("role") + s("client") + s("session_id") +
                  s("s") + s("token") + s("t"),
       {1, Role::client, "s", "t"}},
      {"array with role index", x("94 01 00") + s("s") + s("t"), {1, Role::device, "s", "t"}},
  });
}

// Arrays may be shorter than the field count if the required fields are present, but never longer.
// "array too long" gives 4 elements against at most 3.
TEST(DecodeRecord, Failures) {
  // A field named once by "ok" and once by index 0 counts as a duplicate, so both spellings share
  // one seen-flag.
  expect_rejects<HelloAck>({
      {"empty map", x("80"), "missing field `ok`"},
      {"ok twice", x("82") + ok_true + ok_true, "duplicate field `ok`"},
      {"ok twice, by name and by index", x("82") + ok_true + x("00 c3"), "duplicate field `ok`"},
      {"empty array", x("90"), "invalid length 0, expected struct HelloAck with 3 elements"},
      {"nil body", x("c0"), "invalid type: unit value, expected struct HelloAck"},
      {"array too long", x("94 c3 c0 c0 c0"), "length mismatch: array of 4 elements, expected at most 3"},
  });
  // A binary body is read as a sequence of its bytes: c4 00 fails like an empty array, and c4 01
  // 01 offers the integer 1 where ok expects a boolean. Keys must be unsigned integers or strings;
  // even 0 written as int 8 (d0 00) is refused. A length header larger than the remaining body
  // ends with the end-of-body error, as for the 32-bit headers announcing ff ff ff ff.
  expect_rejects<OpenAck>({
      {"empty body", x(""), "unexpected end of message body"},
      {"empty array", x("90"), "invalid length 0, expected struct OpenAck with 2 elements"},
      {"empty binary", x("c4 00"), "invalid length 0, expected struct OpenAck with 2 elements"},
      {"binary of bytes", x("c4 01 01"), "invalid type: integer `1`, expected a boolean"},
      {"string body", s("ok"), "invalid type: string \"ok\", expected struct OpenAck"},
      {"integer body", x("05"), "invalid type: integer `5`, expected struct OpenAck"},
      {"nil key", x("81 c0 c3"), "invalid type: unit value, expected field identifier"},
      {"negative key", x("81 ff c3"), "invalid type: integer `-1`, expected field identifier"},
      {"signed-encoded key", x("81 d0 00 c3"), "invalid type: integer `0`, expected field identifier"},
      {"boolean key", x("81 c3 c3"), "invalid type: boolean `true`, expected field identifier"},
      {"float key", x("81 cb 3f f8 00 00 00 00 00 00 c3"),
       "invalid type: floating point `1.5`, expected field identifier"},
      {"array key", x("81 90 c3"), "invalid type: sequence, expected field identifier"},
      {"map key", x("81 80 c3"), "invalid type: map, expected field identifier"},
      {"ok as integer", x("81") + s("ok") + x("01"), "invalid type: integer `1`, expected a boolean"},
      {"ok as nil", x("81") + s("ok") + x("c0"), "invalid type: unit value, expected a boolean"},
      {"reason as integer", x("82") + ok_true + s("reason") + x("05"),
       "invalid type: integer `5`, expected a string"},
      {"reason not UTF-8", x("82") + ok_true + s("reason") + x("a2 c3 28"),
       "invalid value: byte array, expected a string"},
      {"reason binary not UTF-8", x("82") + ok_true + s("reason") + x("c4 01 ff"),
       "invalid value: byte array, expected a string"},
      {"map announcing more than the body", x("83") + ok_true, "unexpected end of message body"},
      {"string 32 announcing 4 GiB", x("81 db ff ff ff ff 6f 6b"), "unexpected end of message body"},
      {"array 32 announcing 4 Gi elements", x("dd ff ff ff ff c3"), "unexpected end of message body"},
      {"map 32 announcing 4 Gi entries", x("df ff ff ff ff"), "unexpected end of message body"},
      {"binary value cut", x("82") + ok_true + s("x") + x("c6 00 00 01 00 00"),
       "unexpected end of message body"},
      {"reserved marker in a skipped value", x("82") + ok_true + s("x") + x("c1"),
       "invalid MessagePack marker 0xc1"},
      {"unknown value cut short", x("82") + ok_true + s("x") + x("92 01"),
       "unexpected end of message body"},
      {"missing required after unknown keys", x("81") + s("reason") + s("r"), "missing field `ok`"},
  });
  // The range check holds for every width and sign: 70000 in uint 32 and -70000 in int 64 both
  // fail as values, while a string or float port fails as a type.
  expect_rejects<Open>({
      {"port 70000", open_with_port(x("ce 00 01 11 70")), "invalid value: integer `70000`, expected u16"},
      {"port -1", open_with_port(x("ff")), "invalid value: integer `-1`, expected u16"},
      {"port as int 64 -70000", open_with_port(x("d3 ff ff ff ff ff fe ee 90")),
       "invalid value: integer `-70000`, expected u16"},
      {"port as string", open_with_port(s("22")), "invalid type: string \"22\", expected u16"},
      {"port as float", open_with_port(x("cb 40 36 00 00 00 00 00 00")),
       "invalid type: floating point `22.0`, expected u16"},
      {"one element", x("91") + s("h"), "invalid length 1, expected struct Open with 4 elements"},
      {"missing protocol", x("82") + s("target_host") + s("h") + s("target_port") + x("16"),
       "missing field `protocol`"},
      {"missing target_host", x("80"), "missing field `target_host`"},
      {"binary body", bin("h"), "invalid type: integer `104`, expected a string"},
      {"host as array", x("81") + s("target_host") + x("90"),
       "invalid type: sequence, expected a string"},
      {"host as boolean", x("81") + s("target_host") + x("c3"),
       "invalid type: boolean `true`, expected a string"},
  });
  // Version must fit u8, so 256 in uint 16 fails. A role by name must match exactly, and a role by
  // index must be 0 or 1.
  expect_rejects<Hello>({
      {"version 256", x("81") + s("version") + x("cd 01 00"), "invalid value: integer `256`, expected u8"},
      {"role unknown", x("82") + s("version") + x("01") + s("role") + s("admin"),
       "unknown variant `admin`, expected `device` or `client`"},
      {"role index 2", x("82") + s("version") + x("01") + s("role") + x("02"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"empty array", x("90"), "invalid length 0, expected struct Hello with 4 elements"},
  });
}

TEST(DecodeRecord, FoundValuesAreShownLikeTheDecoderShowsThem) {
  expect_rejects<OpenAck>({
      {"string with escapes", x("81") + s("ok") + s("a\"b\\c\n\x01"),
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean"},
      {"string not UTF-8", x("81") + s("ok") + x("a1 ff"), "invalid type: byte array, expected a boolean"},
      {"float 32", x("81") + s("ok") + x("ca 3f c0 00 00"), "invalid type: floating point `1.5`, expected a boolean"},
      {"extension", x("81") + s("ok") + x("d4 01 00"), "invalid type: newtype struct, expected a boolean"},
      {"negative fixint", x("81") + s("ok") + x("e0"), "invalid type: integer `-32`, expected a boolean"},
      {"uint 64 max", x("81") + s("ok") + x("cf ff ff ff ff ff ff ff ff"),
       "invalid type: integer `18446744073709551615`, expected a boolean"},
      {"int 64 min", x("81") + s("ok") + x("d3 80 00 00 00 00 00 00 00"),
       "invalid type: integer `-9223372036854775808`, expected a boolean"},
  });
}

// A Protocol is accepted as a name, a binary name, an index in any unsigned width, or a one-entry
// map from name or index to nil.
TEST(DecodeProtocol, Forms) {
  expect_accepts<Open>({
      {"tcp", open_with_protocol(s("tcp")), {"h", 22, Protocol::tcp, {}}},
      {"https", open_with_protocol(s("https")), {"h", 22, Protocol::https, {}}},
      {"index 2", open_with_protocol(x("02")), {"h", 22, Protocol::https, {}}},
      {"index 1 as uint 8", open_with_protocol(x("cc 01")), {"h", 22, Protocol::http, {}}},
      {"binary name", open_with_protocol(bin("http")), {"h", 22, Protocol::http, {}}},
      {"map from http to nil", open_with_protocol(x("81") + s("http") + x("c0")),
       {"h", 22, Protocol::http, {}}},
      {"map from index 0 to nil", open_with_protocol(x("81 00 c0")), {"h", 22, Protocol::tcp, {}}},
  });
  // Names are case-sensitive. Invalid UTF-8 in a binary name is shown with the replacement
  // character, not rejected as a type. Index 3 is out of range as a value, while -1 is a type
  // error. A map must have exactly one entry, and that entry's value must be nil.
  expect_rejects<Open>({
      {"TCP in capitals", open_with_protocol(s("TCP")),
       "unknown variant `TCP`, expected one of `tcp`, `http`, `https`"},
      {"empty name", open_with_protocol(s("")), "unknown variant ``, expected one of `tcp`, `http`, `https`"},
      {"invalid UTF-8 replaced", open_with_protocol(x("c4 03 74 ff 70")),
       "unknown variant `t\xEF\xBF\xBDp`, expected one of `tcp`, `http`, `https`"},
      {"index 3", open_with_protocol(x("03")),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"negative index", open_with_protocol(x("ff")),
       "invalid type: integer `-1`, expected variant identifier"},
      {"boolean", open_with_protocol(x("c3")), "invalid type: boolean `true`, expected variant identifier"},
      {"nil", open_with_protocol(x("c0")), "invalid type: unit value, expected variant identifier"},
      {"array", open_with_protocol(x("91") + s("tcp")), "invalid type: sequence, expected variant identifier"},
      {"empty map", open_with_protocol(x("80")), "length mismatch: map of 0 entries, expected 1"},
      {"map of two", open_with_protocol(x("82") + s("tcp") + x("c0") + s("http") + x("c0")),
       "length mismatch: map of 2 entries, expected 1"},
      {"map to a value", open_with_protocol(x("81") + s("http") + x("01")),
       "invalid type: integer `1`, expected unit"},
      {"map from unknown name", open_with_protocol(x("81") + s("ftp") + x("c0")),
       "unknown variant `ftp`, expected one of `tcp`, `http`, `https`"},
  });
}

// Control is internally tagged by "type", and the tag may come before or after reason. The tag and
// field may also be index 0, and keys and values may be binary. Unknown keys such as "extra" are
// skipped.
TEST(DecodeControl, Forms) {
  expect_accepts<Control>({
      {"type first", x("82") + s("type") + s("close") + s("reason") + s("expired"), {{"expired"}}},
      {"reason first", x("82") + s("reason") + s("expired") + s("type") + s("close"), {{"expired"}}},
      {"array", x("92") + s("close") + s("expired"), {{"expired"}}},
      {"tag index 0 and field index 0", x("82") + s("type") + x("00 00") + s("bye"), {{"bye"}}},
      {"binary tag, key and reason", x("83") + bin("type") + bin("close") + s("extra") + x("92 80 90") +
                                         bin("reason") + bin("bye"),
       {{"bye"}}},
      {"array tag index 0", x("92 00") + s("bye"), {{"bye"}}},
  });
  // An empty array reports the missing tag. An array holding only the tag reports the variant's
  // missing element, and extra elements are reported as a length error.
  expect_rejects<Control>({
      {"no type", x("81") + s("reason") + s("x"), "missing field `type`"},
      {"type twice", x("83") + s("type") + s("close") + s("type") + s("close") + s("reason") + s("x"),
       "duplicate field `type`"},
      {"other name", x("82") + s("type") + s("open") + s("reason") + s("x"),
       "unknown variant `open`, expected `close`"},
      {"Close in capitals", x("82") + s("type") + s("Close") + s("reason") + s("x"),
       "unknown variant `Close`, expected `close`"},
      {"tag index 1", x("82") + s("type") + x("01") + s("reason") + s("x"),
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"tag boolean", x("82") + s("type") + x("c3") + s("reason") + s("x"),
       "invalid type: boolean `true`, expected variant identifier"},
      {"no reason", x("81") + s("type") + s("close"), "missing field `reason`"},
      {"reason twice", x("83") + s("type") + s("close") + s("reason") + s("a") + s("reason") + s("b"),
       "duplicate field `reason`"},
      {"reason nil", x("82") + s("type") + s("close") + s("reason") + x("c0"),
       "invalid type: unit value, expected a string"},
      {"reason not UTF-8", x("82") + s("type") + s("close") + s("reason") + x("c4 01 80"),
       "invalid value: byte array, expected a string"},
      {"nil key", x("83") + s("type") + s("close") + x("c0 01") + s("reason") + s("x"),
       "invalid type: unit value, expected field identifier"},
      {"empty array", x("90"), "missing field `type`"},
      {"array of only the tag", x("91") + s("close"),
       "invalid length 0, expected struct variant Control::Close with 1 element"},
      {"array with two fields", x("93") + s("close") + s("a") + s("b"),
       "invalid length 2, expected 1 element in sequence"},
      {"array with another name", x("92") + s("stop") + s("a"), "unknown variant `stop`, expected `close`"},
      {"boolean body", x("c3"), "invalid type: boolean `true`, expected internally tagged enum Control"},
      {"string body", s("close"), "invalid type: string \"close\", expected internally tagged enum Control"},
      {"binary body", bin("close"), "invalid type: byte array, expected internally tagged enum Control"},
      {"empty body", x(""), "unexpected end of message body"},
      {"map cut short", x("82") + s("type") + s("close"), "unexpected end of message body"},
  });
}

// A map whose one unknown key holds `levels` nested arrays: the message is level 1.
static Bytes nested_in_unknown_key(std::size_t levels) {
  // Worked count: levels 1022 gives the outer map plus 1022 arrays, 1023 container levels. The nil
  // inside them sits at level 1024.
  return x("82") + ok_true + s("deep") + repeat(0x91, levels) + x("c0");
}

// With 1022 levels the unknown key is skipped and the decode succeeds; one more level fails on
// depth before any field is checked.
TEST(DecodeNesting, FewerThan1024Levels) {
  EXPECT_TRUE(decode<OpenAck>(nested_in_unknown_key(1022)).has_value());
  auto deep = decode<OpenAck>(nested_in_unknown_key(1023));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "depth limit exceeded");

  // Control reads all of its entries and elements before it uses them.
  const Bytes array_ok = x("92") + s("close") + repeat(0x91, 1022) + x("c0");
  // At 1022 levels the depth check passes, and only then is the nested sequence rejected as the
  // reason string.
  EXPECT_EQ(decode<Control>(array_ok).error().display(), "invalid type: sequence, expected a string");
  const Bytes array_deep = x("92") + s("close") + repeat(0x91, 1023) + x("c0");
  // One level deeper, the depth error comes first, so the type of the second element is never
  // looked at.
  EXPECT_EQ(decode<Control>(array_deep).error().display(), "depth limit exceeded");
  // The same limit holds inside an unknown key of the tagged map, even though its value would only
  // be skipped.
  const Bytes control_deep = x("82") + s("type") + s("close") + s("x") + repeat(0x91, 1023) + x("c0");
  EXPECT_EQ(decode<Control>(control_deep).error().display(), "depth limit exceeded");
  // A skipped unknown value at 1022 levels still lets the reason after it be read and used.
  const Bytes control_ok = x("83") + s("type") + s("close") + s("x") + repeat(0x91, 1022) + x("c0") +
                           s("reason") + s("r");
  EXPECT_EQ(decode<Control>(control_ok).value(), (Control{{"r"}}));
}
