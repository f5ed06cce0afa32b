#pragma once
// Device records of the control API's device search.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmor_tunnel::app {

inline constexpr std::size_t DEVICE_LIST_LIMIT = 10;

// Equal byte for byte after ASCII capitals are made small; other bytes compare exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// `name`, else `display_name`, equal to the text ignoring ASCII case (absent counts as empty).
bool find_device_by_name(const nlohmann::json& device, std::string_view text);

// The record's `id`: its text when a string, else its compact JSON ("null" when absent).
std::string device_id_text(const nlohmann::json& device);

// "  {display_name} ({name}, {id})" for each of the first DEVICE_LIST_LIMIT records.
std::vector<std::string> device_list_lines(const std::vector<nlohmann::json>& devices);
// Those lines joined with line feeds.
std::string format_device_list(const std::vector<nlohmann::json>& devices);

}  // namespace velmor_tunnel::app
