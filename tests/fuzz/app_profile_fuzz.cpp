// A profile file and a refresh's new values through the parser and the rewriter. The input is
// "NAME\x1fOTHER\x1fTOKEN\x1fTOKEN_EXPIRES\x1fREFRESH_TOKEN\0FILE TEXT"; fields left out of the
// head are absent from the profile. A rewrite must keep every byte outside the section, read
// back with the new values in the lines that held them (or in lines added after the section's
// last key line), and leave sections it does not touch as they were; what it refuses, it refuses with the program's error.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/profile.hpp"
#include "app/auth/token_expiry.hpp"
#include "app/text/utf8_text.hpp"

using namespace velmor_tunnel::app;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* rewritten_keys[] = {"TOKEN", "TOKEN_EXPIRES", "REFRESH_TOKEN"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string header_of(std::string_view name) { return "[profile=" + std::string(name) + "]"; }

std::string_view section_text(std::string_view text, const SectionRange& r) {
  return text.substr(r.start, r.end - r.start);
}

// The section starts with its header at the header's first occurrence and runs to the first
// line feed followed by "[" after the header, or to the end.
void check_section(std::string_view text, std::string_view name, const std::optional<SectionRange>& r) {
  const std::string header = header_of(name);
  const std::size_t first = text.find(header);
  check(r.has_value() == (first != std::string_view::npos));
  if (!r) return;
  check(r->start == first && r->end >= r->start + header.size() && r->end <= text.size());
  check(r->end == text.size() || text.substr(r->end, 2) == "\n[");
  check(text.substr(r->start + header.size(), r->end - r->start - header.size()).find("\n[") ==
        std::string_view::npos);
}

// Keys and values come trimmed, a key holds no "=", neither holds a line feed.
void check_parsed(const Profile& p) {
  for (const auto& [key, value] : p) {
    check(trim_unicode_space(key) == key && trim_unicode_space(value) == value);
    check(key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
    check(value.find('\n') == std::string::npos);
  }
}

// An expiry that reads as a finite number is written back as text that reads as that number.
void check_expiry(std::string_view text) {
  const auto v = parse_token_expires(text);
  if (!v || !std::isfinite(*v)) return;
  const std::string written = format_token_expires(*v);
  check(written.find_first_of("eE") == std::string::npos);
  const auto back = parse_token_expires(written);
  check(back.has_value() && *back == *v && std::signbit(*back) == std::signbit(*v));
}

bool holds_line_feed(const Profile& p) {
  for (const char* key : rewritten_keys) {
    const auto it = p.find(key);
    if (it != p.end() && it->second.find('\n') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // The file is read as UTF-8 and refused otherwise; a refresh answer's texts are JSON strings.
  // The check agrees with the lossy reading of the same bytes.
  const std::string lossy = utf8_lossy(input);
  check(is_valid_utf8(lossy) && is_valid_utf8(input) == (lossy == input));
  if (!is_valid_utf8(input)) return 0;
  const std::size_t nul = input.find('\0');
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const auto head = nul == std::string_view::npos ? std::vector<std::string_view>{"default"}
                                                   : split(input.substr(0, nul), '\x1f');
  const std::string_view name = head[0];
  const std::optional<std::string_view> other =
      head.size() > 1 ? std::optional<std::string_view>(head[1]) : std::nullopt;
  Profile fresh;
  for (std::size_t i = 0; i < 3 && i + 2 < head.size(); ++i) fresh[rewritten_keys[i]] = std::string(head[i + 2]);
  if (const auto it = fresh.find("TOKEN_EXPIRES"); it != fresh.end()) check_expiry(it->second);

  // A name with a line feed splits its own header across lines; the rules below assume none.
  const bool plain_names = name.find('\n') == std::string_view::npos &&
                           (!other || other->find('\n') == std::string_view::npos);

  const auto range = find_profile_section(text, name);
  check_section(text, name, range);
  Profile old;
  if (range) {
    old = parse_profile(section_text(text, *range));
    check_parsed(old);
    if (const auto it = old.find("TOKEN_EXPIRES"); it != old.end()) check_expiry(it->second);
    (void)refresh_due(old, 1.7e9);
  }

  const auto rewritten = rewrite_profile_text(text, name, fresh);
  if (!range) {
    check(!rewritten && rewritten.error().display() == "profile vanished");
    return 0;
  }
  if (holds_line_feed(fresh)) {
    check(!rewritten && rewritten.error().kind() == CommandError::Kind::text &&
          rewritten.error().display().find("holds a line feed") != std::string::npos);
    return 0;
  }
  check(rewritten.has_value());
  const std::string_view out = *rewritten;
  const std::string_view before = text.substr(0, range->start);
  const std::string_view after = text.substr(range->end);
  check(out.size() >= before.size() + after.size());
  check(out.substr(0, before.size()) == before && out.substr(out.size() - after.size()) == after);
  if (!plain_names) return 0;

  // The section is found again in the same place and reads back with the new values.
  const auto again = find_profile_section(out, name);
  check(again && again->start == range->start && again->end == out.size() - after.size());
  const std::string_view new_section = section_text(out, *again);
  const Profile reread = parse_profile(new_section);
  check_parsed(reread);
  // A rewritten key the section lacked is added when the refresh has a value for it.
  Profile expected = old;
  for (const char* key : rewritten_keys) {
    const auto it = fresh.find(key);
    if (!old.count(key) && it == fresh.end()) continue;
    expected[key] = std::string(trim_unicode_space(it == fresh.end() ? "" : it->second));
  }
  check(reread == expected);
  // Added lines come after the section's last key line, so the lines that follow it (blank
  // lines, comments) still end the section, in their order.
  const std::string_view old_section = section_text(text, *range);
  const std::size_t old_tail = old_section.rfind('=') == std::string_view::npos
                                   ? std::string_view::npos
                                   : old_section.find('\n', old_section.rfind('='));
  if (old_tail != std::string_view::npos && old_section.rfind('=') > old_section.find('\n')) {
    std::string tail(old_section.substr(old_tail));
    std::string plain;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (tail[i] == '\r' && (i + 1 == tail.size() || tail[i + 1] == '\n')) continue;
      plain += tail[i];
    }
    while (!plain.empty() && plain.back() == '\n') plain.pop_back();
    check(new_section.size() >= plain.size() && new_section.substr(new_section.size() - plain.size()) == plain);
  }

  // Another profile whose section lies elsewhere, and whose header the rewrite neither removed
  // nor wrote, keeps its section byte for byte.
  if (other && *other != name) {
    const std::string header = header_of(*other);
    const auto was = find_profile_section(text, *other);
    if (was && (was->end <= range->start || was->start >= range->end) &&
        section_text(text, *range).find(header) == std::string_view::npos &&
        new_section.find(header) == std::string_view::npos) {
      const auto now = find_profile_section(out, *other);
      check(now && section_text(out, *now) == section_text(text, *was));
    }
  }
  return 0;
}
