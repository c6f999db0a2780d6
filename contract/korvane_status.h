// The status snapshot's text form in the "korvane" metadata ("korvane.status" on the sink node's
// id): a JSON array of exactly kStatusSlotCount numbers in StatusSlot order, the counters written
// as whole numbers. The driver writes it; the backends read it and refuse any other form.
#pragma once

#include "contract/korvane_contract.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::contract {

using StatusSnapshot = std::array<double, kStatusSlotCount>;

inline std::string statusText(const StatusSnapshot& snapshot) {
    std::string text = "[";
    for (std::size_t slot = 0; slot < snapshot.size(); ++slot) {
        char number[32];
        const bool counter = slot == kPeakCounter || slot == kReadCounter;
        std::snprintf(number, sizeof number, counter ? "%.17g" : "%.9g", snapshot[slot]);
        text += (slot ? "," : "") + std::string(number);
    }
    return text + "]";
}

inline std::optional<StatusSnapshot> parseStatus(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array() || json.size() != kStatusSlotCount) return std::nullopt;
    StatusSnapshot snapshot{};
    for (std::size_t slot = 0; slot < snapshot.size(); ++slot) {
        if (!json[slot].is_number()) return std::nullopt;
        snapshot[slot] = json[slot].get<double>();
    }
    return snapshot;
}

}  // namespace korvane::contract
