/*
 * Matches, identifies and lists device records from the control API's search, reading members
 * leniently: text_member yields an empty string for a non-object record, a missing member or a
 * non-string one. find_device_by_name compares both name fields through
 * equals_ignoring_ascii_case, and device_list_lines formats at most DEVICE_LIST_LIMIT records that
 * format_device_list then joins.
 */
#include "app/platform/device_records.hpp"

#include <nlohmann/json.hpp>

#include "app/text/print_json.hpp"

namespace velmor_tunnel::app {
namespace {

std::string text_member(const nlohmann::json& device, const char* key) {
  if (!device.is_object()) return {};
  const auto it = device.find(key);
  if (it == device.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only A to Z are folded, so bytes of UTF-8 letters compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Folding keeps the length, so a length mismatch can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool find_device_by_name(const nlohmann::json& device, std::string_view text) {
  // A missing name reads as empty, so an empty search text matches a record without that member.
  return equals_ignoring_ascii_case(text_member(device, "name"), text) ||
         equals_ignoring_ascii_case(text_member(device, "display_name"), text);
}

std::string device_id_text(const nlohmann::json& device) {
  if (!device.is_object()) return "null";
  const auto it = device.find("id");
  if (it == device.end()) return "null";
  if (it->is_string()) return it->get<std::string>();
  // Other non-strings, such as 42 or true, become their compact dump, with invalid UTF-8 replaced
  // instead of throwing.
  if (it->is_number_float()) return json_number_text(it->get<double>());
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> device_list_lines(const std::vector<nlohmann::json>& devices) {
  std::vector<std::string> out;
  // Twenty-five records give ten lines.
  for (std::size_t i = 0; i < devices.size() && i < DEVICE_LIST_LIMIT; ++i) {
    out.push_back("  " + text_member(devices[i], "display_name") + " (" + text_member(devices[i], "name") + ", " +
                  device_id_text(devices[i]) + ")");
  }
  return out;
}

std::string format_device_list(const std::vector<nlohmann::json>& devices) {
  std::string out;
  for (const auto& line : device_list_lines(devices)) {
    // The line feed goes only between lines, so there is no trailing one, and no records give an
    // empty string.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace velmor_tunnel::app
