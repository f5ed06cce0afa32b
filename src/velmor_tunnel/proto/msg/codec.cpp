/*
 * Turns the five control messages into MessagePack maps and back. Encoding runs a field-writing
 * lambda through encode_with, which returns the writer's recorded failure in place of a body.
 * Decoding takes the top token from a MsgpackReader and dispatches through read_message: Control
 * goes to read_control, the other messages to read_record, which reads the map, array and binary
 * forms using each message's Schema (field names, how many leading fields are required, and a
 * reader for each field). Any broken rule is recorded on the reader by r.fail and its result is
 * passed straight back up, so decode reports the reader's failure.
 */
#include "velmor_tunnel/proto/msg/codec.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "velmor_tunnel/proto/msg/msgpack_reader.hpp"
#include "velmor_tunnel/proto/msg/msgpack_writer.hpp"
#include "velmor_tunnel/proto/msg/value_text.hpp"

namespace velmor_tunnel::proto::msg {
namespace {

using detail::describe;
using detail::MsgpackReader;
using detail::MsgpackWriter;
using detail::Token;
using Kind = Token::Kind;

// Runs write on a fresh writer; if any write step recorded a failure, that failure is returned and
// the partial body is dropped.
template <class F>
Result<Body, CodecError> encode_with(F&& write) {
  MsgpackWriter w;
  write(w);
  if (w.failure()) return unexpected(CodecError(*w.failure()));
  return std::move(w).take();
}

// The value rules shared by every message.

bool invalid_type(MsgpackReader& r, const Token& t, std::string_view expected) {
  // Each of these records its message on the reader and returns what r.fail returns, so a caller
  // can return it directly as its own failure result.
  return r.fail("invalid type: " + describe(t) + ", expected " + std::string(expected));
}

bool invalid_value(MsgpackReader& r, const std::string& what, std::string_view expected) {
  return r.fail("invalid value: " + what + ", expected " + std::string(expected));
}

bool invalid_length(MsgpackReader& r, std::uint64_t n, std::string_view expected) {
  return r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return backquoted(names[0]);
  if (names.size() == 2) return backquoted(names[0]) + " or " + backquoted(names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += backquoted(names[i]);
  }
  return s;
}

bool read_text(MsgpackReader& r, const Token& t, std::string& out) {
  if (!t.is_bytes()) return invalid_type(r, t, "a string");
  // A string or binary value whose bytes are not valid UTF-8 is refused as a byte array, so text
  // fields only ever hold valid UTF-8.
  if (!detail::is_utf8(t.bytes)) return invalid_value(r, "byte array", "a string");
  out.assign(t.text());
  return true;
}

bool read_optional_text(MsgpackReader& r, const Token& t, std::optional<std::string>& out) {
  // Nil clears the field; any other value must pass read_text, and out is left untouched when it
  // fails.
  if (t.kind == Kind::nil) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_text(r, t, s)) return false;
  out = std::move(s);
  return true;
}

bool read_bool(MsgpackReader& r, const Token& t, bool& out) {
  if (t.kind != Kind::boolean) return invalid_type(r, t, "a boolean");
  out = t.b;
  return true;
}

// Any integer, unsigned or signed, whose value fits.
template <class U>
bool read_unsigned(MsgpackReader& r, const Token& t, std::string_view name, U& out) {
  // The limit is widened to 64 bits so the same comparisons serve every U. For u8, a uint 300 is
  // refused as an invalid value while a sint 7 is accepted as 7.
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  if (t.kind == Kind::uint) {
    if (t.u > max) return invalid_value(r, describe(t), name);
    out = static_cast<U>(t.u);
    return true;
  }
  if (t.kind == Kind::sint) {
    // Negative values are refused before the cast, which would otherwise turn -1 into a huge
    // unsigned value.
    if (t.i < 0 || static_cast<std::uint64_t>(t.i) > max) return invalid_value(r, describe(t), name);
    out = static_cast<U>(t.i);
    return true;
  }
  return invalid_type(r, t, name);
}

// A variant named by a string or binary value, or by its unsigned index.
bool read_variant(MsgpackReader& r, const Token& t, std::span<const std::string_view> names,
                  std::size_t& index) {
  // Names are compared exactly, and the first match gives the index; an unknown name is put into
  // the error through utf8_lossy.
  if (t.is_bytes()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (t.text() == names[i]) {
        index = i;
        return true;
      }
    }
    return r.fail("unknown variant `" + detail::utf8_lossy(t.bytes) + "`, expected " +
                  expected_names(names));
  }
  if (t.kind == Kind::uint) {
    // The index must be below the number of names: with PROTOCOL_NAMES, 2 selects the third name
    // and 3 is refused.
    if (t.u >= names.size()) {
      return invalid_value(r, describe(t),
                           "variant index 0 <= i < " + std::to_string(names.size()));
    }
    index = static_cast<std::size_t>(t.u);
    return true;
  }
  return invalid_type(r, t, "variant identifier");
}

// A unit enum: the variant itself, or a map of one entry from the variant to nil.
template <class E>
bool read_unit_enum(MsgpackReader& r, const Token& t, std::span<const std::string_view> names,
                    E& out) {
  std::size_t index = 0;
  // The map form must hold exactly one entry; its key follows the same variant rules and its value
  // must be nil.
  if (t.kind == Kind::map) {
    if (t.len != 1) {
      return r.fail("length mismatch: map of " + std::to_string(t.len) + " entries, expected 1");
    }
    if (!r.enter()) return false;
    Token key, value;
    if (!r.next(key) || !read_variant(r, key, names, index) || !r.next(value)) return false;
    if (value.kind != Kind::nil) return invalid_type(r, value, "unit");
    r.leave();
  } else if (!read_variant(r, t, names, index)) {
    return false;
  }
  // The index becomes the enumerator with that value, so each names array's order is tied to its
  // enum's values.
  out = static_cast<E>(index);
  return true;
}

constexpr std::array<std::string_view, 3> PROTOCOL_NAMES = {"tcp", "http", "https"};
constexpr std::array<std::string_view, 2> ROLE_NAMES = {"device", "client"};
constexpr std::array<std::string_view, 1> CONTROL_NAMES = {"close"};

// Per message: name for error text; fields in declaration order, where a field's index is also its
// array position and its numeric map key; required, the number of leading fields that must be
// present; and field, the reader for field i.
template <class M>
struct Schema;

template <>
struct Schema<Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr std::array<std::string_view, 4> fields = {"version", "role", "session_id", "token"};
  static constexpr std::size_t required = 4;
  static bool field(MsgpackReader& r, const Token& t, std::size_t i, Hello& m) {
    switch (i) {
      case 0: return read_unsigned(r, t, "u8", m.version);
      case 1: return read_unit_enum(r, t, ROLE_NAMES, m.role);
      case 2: return read_text(r, t, m.session_id);
      default: return read_text(r, t, m.token);
    }
  }
};

template <>
struct Schema<HelloAck> {
  static constexpr std::string_view name = "HelloAck";
  static constexpr std::array<std::string_view, 3> fields = {"ok", "reason", "session_id"};
  // Only ok is required; a missing reason or session_id keeps the default from the
  // value-initialised message in decode.
  static constexpr std::size_t required = 1;
  static bool field(MsgpackReader& r, const Token& t, std::size_t i, HelloAck& m) {
    switch (i) {
      case 0: return read_bool(r, t, m.ok);
      case 1: return read_optional_text(r, t, m.reason);
      default: return read_optional_text(r, t, m.session_id);
    }
  }
};

template <>
struct Schema<Open> {
  static constexpr std::string_view name = "Open";
  static constexpr std::array<std::string_view, 4> fields = {"target_host", "target_port", "protocol",
                                                             "source"};
  // source, the last field, is the only optional one.
  static constexpr std::size_t required = 3;
  static bool field(MsgpackReader& r, const Token& t, std::size_t i, Open& m) {
    switch (i) {
      case 0: return read_text(r, t, m.target_host);
      case 1: return read_unsigned(r, t, "u16", m.target_port);
      case 2: return read_unit_enum(r, t, PROTOCOL_NAMES, m.protocol);
      default: return read_optional_text(r, t, m.source);
    }
  }
};

template <>
struct Schema<OpenAck> {
  static constexpr std::string_view name = "OpenAck";
  static constexpr std::array<std::string_view, 2> fields = {"ok", "reason"};
  static constexpr std::size_t required = 1;
  static bool field(MsgpackReader& r, const Token& t, std::size_t i, OpenAck& m) {
    switch (i) {
      case 0: return read_bool(r, t, m.ok);
      default: return read_optional_text(r, t, m.reason);
    }
  }
};

// The field a map key names: by name (string or binary) or by declaration index; nullopt for a
// key that names no field.
bool field_index(MsgpackReader& r, const Token& key, std::span<const std::string_view> fields,
                 std::optional<std::size_t>& index) {
  // String keys are matched by exact name. Unsigned keys at or beyond the field count, like
  // unmatched names, leave index empty and are skipped rather than refused; only keys of other
  // types fail.
  index.reset();
  if (key.is_bytes()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key.text() == fields[i]) index = i;
    }
    return true;
  }
  if (key.kind == Kind::uint) {
    if (key.u < fields.size()) index = static_cast<std::size_t>(key.u);
    return true;
  }
  return invalid_type(r, key, "field identifier");
}

// The map form of a struct: keys in any order, unknown keys skipped with their values.
template <class FieldFn>
bool read_struct_map(MsgpackReader& r, std::uint32_t entries,
                     std::span<const std::string_view> fields, std::size_t required,
                     FieldFn&& field, const std::string_view* skip_key = nullptr) {
  if (!r.enter()) return false;
  // Sized for the largest schema, which has four fields. Because it is indexed by field, a field
  // given once by name and once by number (say "ok" and 0) counts as a duplicate.
  std::array<bool, 4> seen{};
  for (std::uint32_t e = 0; e < entries; ++e) {
    Token key, value;
    if (!r.next(key)) return false;
    std::optional<std::size_t> index;
    // skip_key lets read_control pass over its tag entry here; a skipped key leaves index empty,
    // so its value is skipped like that of an unknown field.
    const bool skipped = skip_key && key.is_bytes() && key.text() == *skip_key;
    if (!skipped && !field_index(r, key, fields, index)) return false;
    if (!index) {
      if (!r.next(value) || !r.skip(value)) return false;
      continue;
    }
    if (seen[*index]) return r.fail("duplicate field " + backquoted(fields[*index]));
    if (!r.next(value) || !field(value, *index)) return false;
    seen[*index] = true;
  }
  r.leave();
  // The required fields are the first required indices: an OpenAck map holding only reason fails
  // with missing field `ok`.
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return r.fail("missing field " + backquoted(fields[i]));
  }
  return true;
}

template <class M>
bool read_record(MsgpackReader& r, const Token& top, M& m) {
  using S = Schema<M>;
  constexpr std::size_t count = S::fields.size();
  auto field = [&](const Token& t, std::size_t i) { return S::field(r, t, i, m); };
  // Expected text for sequences that are too short, e.g. "struct Open with 4 elements".
  const std::string as_seq =
      "struct " + std::string(S::name) + " with " + std::to_string(count) + " elements";

  switch (top.kind) {
    case Kind::map:
      return read_struct_map(r, top.len, S::fields, S::required, field);
    case Kind::array: {
      if (!r.enter()) return false;
      // Elements fill fields in order and may stop once the required ones are in: an Open array of
      // 3 leaves source unset, while one of 2 fails with invalid length 2.
      for (std::size_t i = 0; i < count; ++i) {
        if (i == top.len) {
          if (i < S::required) return invalid_length(r, i, as_seq);
          break;
        }
        Token t;
        if (!r.next(t) || !field(t, i)) return false;
      }
      // A longer array is refused only after its first count elements were read and checked, so a
      // bad element is reported ahead of the length.
      if (top.len > count) {
        return r.fail("length mismatch: array of " + std::to_string(top.len) +
                      " elements, expected at most " + std::to_string(count));
      }
      r.leave();
      return true;
    }
    case Kind::bin: {
      // Binary data reads as a sequence of its bytes.
      for (std::size_t i = 0; i < count; ++i) {
        if (i == top.bytes.size()) {
          if (i < S::required) return invalid_length(r, i, as_seq);
          break;
        }
        if (!field(Token::unsigned_int(static_cast<std::uint8_t>(top.bytes[i])), i)) return false;
      }
      if (top.bytes.size() > count) {
        return r.fail("length mismatch: array of " + std::to_string(top.bytes.size()) +
                      " elements, expected at most " + std::to_string(count));
      }
      // The bytes arrived inside the token itself, so there is nothing to enter or leave.
      return true;
    }
    default:
      return invalid_type(r, top, "struct " + std::string(S::name));
  }
}

// Control is tagged internally by "type".
constexpr std::string_view CONTROL_TAG = "type";
constexpr std::array<std::string_view, 1> CLOSE_FIELDS = {"reason"};

bool read_control(MsgpackReader& r, const Token& top, Control& m) {
  std::size_t variant = 0;
  auto reason = [&](const Token& t, std::size_t) { return read_text(r, t, m.close.reason); };

  if (top.kind == Kind::map) {
    // First the tag, wherever it stands; then the variant's fields from the other entries.
    const MsgpackReader start = r;
    if (!r.enter()) return false;
    bool tagged = false;
    for (std::uint32_t e = 0; e < top.len; ++e) {
      Token key, value;
      if (!r.next(key)) return false;
      if (key.is_bytes() && key.text() == CONTROL_TAG) {
        if (tagged) return r.fail("duplicate field `type`");
        if (!r.next(value) || !read_variant(r, value, CONTROL_NAMES, variant)) return false;
        tagged = true;
      } else if (!r.skip(key) || !r.next(value) || !r.skip(value)) {
        return false;
      }
    }
    r.leave();
    if (!tagged) return r.fail("missing field `type`");
    r = start;
    // The tag entry counts in top.len but is skipped by key, so the other entries must supply
    // reason: {"type":"close"} alone fails with missing field `reason`.
    return read_struct_map(r, top.len, CLOSE_FIELDS, 1, reason, &CONTROL_TAG);
  }

  if (top.kind == Kind::array) {
    if (!r.enter()) return false;
    if (top.len == 0) return r.fail("missing field `type`");
    Token tag;
    if (!r.next(tag) || !read_variant(r, tag, CONTROL_NAMES, variant)) return false;
    // The variant's fields are the remaining elements, all read before they are used.
    const std::uint32_t rest = top.len - 1;
    // Copy of the position just after the tag, to rewind to once the check pass has run.
    const MsgpackReader start = r;
    for (std::uint32_t e = 0; e < rest; ++e) {
      Token t;
      if (!r.next(t) || !r.skip(t)) return false;
    }
    r = start;
    // Exactly one field must follow the tag: ["close"] fails with length 0, and ["close","x","y"]
    // reads x as reason and then fails with length 2.
    if (rest == 0) return invalid_length(r, 0, "struct variant Control::Close with 1 element");
    Token t;
    if (!r.next(t) || !read_text(r, t, m.close.reason)) return false;
    if (rest > 1) return invalid_length(r, rest, "1 element in sequence");
    return true;
  }

  return invalid_type(r, top, "internally tagged enum Control");
}

template <class M>
bool read_message(MsgpackReader& r, const Token& top, M& m) {
  // Chosen at compile time, so read_record is never instantiated for Control, which has no Schema.
  if constexpr (std::is_same_v<M, Control>) {
    return read_control(r, top, m);
  } else {
    return read_record(r, top, m);
  }
}

}  // namespace

// Fields go out by name in declaration order, enums as their names, which matches the map form
// that decode reads.
Result<Body, CodecError> encode(const Hello& m) {
  return encode_with([&](MsgpackWriter& w) {
    w.map_header(4);
    w.str("version");
    w.uint(m.version);
    w.str("role");
    w.str(to_string(m.role));
    w.str("session_id");
    w.str(m.session_id);
    w.str("token");
    w.str(m.token);
  });
}

Result<Body, CodecError> encode(const HelloAck& m) {
  return encode_with([&](MsgpackWriter& w) {
    // The header count must equal the entries written: ok plus each optional field that is
    // present, e.g. 3 when both are set.
    w.map_header(1 + (m.reason ? 1 : 0) + (m.session_id ? 1 : 0));
    w.str("ok");
    w.boolean(m.ok);
    if (m.reason) {
      w.str("reason");
      w.str(*m.reason);
    }
    if (m.session_id) {
      w.str("session_id");
      w.str(*m.session_id);
    }
  });
}

Result<Body, CodecError> encode(const Open& m) {
  return encode_with([&](MsgpackWriter& w) {
    w.map_header(m.source ? 4 : 3);
    w.str("target_host");
    w.str(m.target_host);
    w.str("target_port");
    w.uint(m.target_port);
    w.str("protocol");
    w.str(to_string(m.protocol));
    if (m.source) {
      w.str("source");
      w.str(*m.source);
    }
  });
}

Result<Body, CodecError> encode(const OpenAck& m) {
  return encode_with([&](MsgpackWriter& w) {
    w.map_header(m.reason ? 2 : 1);
    w.str("ok");
    w.boolean(m.ok);
    if (m.reason) {
      w.str("reason");
      w.str(*m.reason);
    }
  });
}

// Always tagged close, the only variant, followed by reason; this matches the map form of
// read_control.
Result<Body, CodecError> encode(const Control& m) {
  return encode_with([&](MsgpackWriter& w) {
    w.map_header(2);
    w.str(CONTROL_TAG);
    w.str("close");
    w.str("reason");
    w.str(m.close.reason);
  });
}

template <class M>
Result<M, CodecError> decode(std::span<const std::byte> body) {
  MsgpackReader r(body);
  Token top;
  M m{};
  // The error text comes from whichever helper called r.fail, or from the reader itself when the
  // body ends early.
  if (!r.next(top) || !read_message(r, top, m)) return unexpected(CodecError(r.failure()));
  return m;
}

// The template is defined in this file, so only these five instantiations exist for other files to
// link against.
template Result<Hello, CodecError> decode<Hello>(std::span<const std::byte>);
template Result<HelloAck, CodecError> decode<HelloAck>(std::span<const std::byte>);
template Result<Open, CodecError> decode<Open>(std::span<const std::byte>);
template Result<OpenAck, CodecError> decode<OpenAck>(std::span<const std::byte>);
template Result<Control, CodecError> decode<Control>(std::span<const std::byte>);

}  // namespace velmor_tunnel::proto::msg
