// The one codec of the KORVANE sink's Props params (string keys and values in pairs, in
// SPA_PROP_params), for the driver that answers writes to them and for the backends that read
// what the driver publishes. Each key stands alone: a value of the wrong kind or out of range
// says nothing of its key, an unknown key nothing at all, and an odd last key has no value.
#pragma once

#include "contract/korvane_contract.h"

#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::contract {

// What one SPA_PROP_params struct says of the settings.
struct SettingsParams {
    std::optional<double> gainDb;       // finite; the driver clamps it to the gain range
    std::optional<std::int64_t> mode;   // 0 stereo or 1 mono
    std::optional<std::uint32_t> rate;  // one of the supported rates
};

// A number of any of SPA's numeric kinds; an integer of the integer kinds only.
inline std::optional<double> paramNumber(const spa_pod* value) {
    if (int32_t i; spa_pod_get_int(value, &i) == 0) return double(i);
    if (int64_t l; spa_pod_get_long(value, &l) == 0) return double(l);
    if (float f; spa_pod_get_float(value, &f) == 0) return double(f);
    if (double d; spa_pod_get_double(value, &d) == 0) return d;
    return std::nullopt;
}
inline std::optional<std::int64_t> paramInteger(const spa_pod* value) {
    if (int32_t i; spa_pod_get_int(value, &i) == 0) return i;
    if (int64_t l; spa_pod_get_long(value, &l) == 0) return l;
    return std::nullopt;
}

inline SettingsParams readSettingsParams(const spa_pod* params) {
    SettingsParams settings;
    if (!params || !spa_pod_is_struct(params)) return settings;
    const spa_pod* key = nullptr;
    const void* body = SPA_POD_BODY_CONST(params);
    const std::uint32_t size = SPA_POD_BODY_SIZE(params);
    for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
         item = static_cast<const spa_pod*>(spa_pod_next(item))) {
        if (!key) {
            key = item;
            continue;
        }
        const char* text = nullptr;
        const std::string_view name = spa_pod_get_string(key, &text) == 0 && text ? text : "";
        key = nullptr;
        if (name == kGainKey) {
            if (const auto gain = paramNumber(item); gain && std::isfinite(*gain)) settings.gainDb = *gain;
        } else if (name == kModeKey) {
            if (const auto mode = paramInteger(item); mode && (*mode == 0 || *mode == 1)) settings.mode = *mode;
        } else if (name == kRateKey) {
            if (const auto rate = paramInteger(item);
                rate && std::find(kSupportedRates.begin(), kSupportedRates.end(), *rate) != kSupportedRates.end())
                settings.rate = std::uint32_t(*rate);
        }
    }
    return settings;
}

}  // namespace korvane::contract
