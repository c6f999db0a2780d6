/*
 * Reads and writes a device's output-scope volume scalar and its main-element mute switch. The
 * volume is set either on the main element or on channels 1 and 2. Every public call first
 * recomputes the element set through elements(), so each read and write works against the controls
 * the device offers at that moment. Reads go through readLevels, which fails as a whole on any
 * failed or non-finite read. setLevel builds on channelLevels and setChannelLevels, and
 * setChannelLevels reads the old levels first so it can write them back when a write fails
 * partway.
 */
#include "shared/listening_volume.h"

#include "platform/audio_hardware.h"

#include <algorithm>
#include <cmath>

namespace korvane::ListeningVolume {

using namespace platform::audio;

namespace {

AudioObjectPropertyAddress volumeAddress(std::uint32_t element) {
    return {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element};
}

constexpr AudioObjectPropertyAddress kMuteAddress{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput,
                                                  kAudioObjectPropertyElementMain};

// A control counts only when the property exists and the hardware reports it settable; a failed
// settable query also rejects it.
bool isUsable(AudioObjectID device, std::uint32_t element) {
    const auto address = volumeAddress(element);
    if (!hardware().hasProperty(device, address)) return false;
    bool settable = false;
    return hardware().isPropertySettable(device, address, settable) == kAudioHardwareNoError && settable;
}

// The raw value of every element; nothing when any read fails or a value is not finite.
std::optional<std::vector<float>> readLevels(AudioObjectID device, const std::vector<std::uint32_t>& elements) {
    // An empty element list gives nothing rather than an empty vector, so level() never divides by
    // a size of zero.
    if (elements.empty()) return std::nullopt;
    std::vector<float> levels;
    for (const auto element : elements) {
        float value = 0;
        if (getProperty(device, volumeAddress(element), value) != kAudioHardwareNoError || !std::isfinite(value))
            return std::nullopt;
        levels.push_back(value);
    }
    return levels;
}

bool inUnitRange(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

}  // namespace

std::vector<std::uint32_t> elements(AudioObjectID device) {
    if (isUsable(device, kAudioObjectPropertyElementMain)) return {kAudioObjectPropertyElementMain};
    // Both channels must be settable; a device with only one settable channel gets an empty list.
    if (isUsable(device, 1) && isUsable(device, 2)) return {1, 2};
    return {};
}

std::optional<float> level(AudioObjectID device) {
    const auto levels = readLevels(device, elements(device));
    if (!levels) return std::nullopt;
    float mean = 0;
    // Each value is divided before it is summed; levels 0.4 and 1.2 clamp to 0.4 and 1.0, giving
    // 0.2 + 0.5 = 0.7.
    for (const float value : *levels) mean += std::clamp(value, 0.0f, 1.0f) / float(levels->size());
    return mean;
}

std::optional<std::vector<float>> channelLevels(AudioObjectID device) {
    auto levels = readLevels(device, elements(device));
    // Unlike level(), a value outside 0…1 makes the whole read fail instead of being clamped.
    if (!levels || !std::all_of(levels->begin(), levels->end(), inUnitRange)) return std::nullopt;
    return levels;
}

bool setChannelLevels(AudioObjectID device, const std::vector<float>& levels) {
    const auto targets = elements(device);
    if (targets.empty() || levels.size() != targets.size()) return false;
    if (!std::all_of(levels.begin(), levels.end(), inUnitRange)) return false;
    // The levels read here are what a failed write puts back, element by element.
    const auto previous = channelLevels(device);
    if (!previous) return false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // On the first failed write, every element gets its previous level back, including those
        // not yet written. Failures while restoring are ignored, and false is returned either way.
        if (setProperty(device, volumeAddress(targets[i]), levels[i]) != kAudioHardwareNoError) {
            // Undo the partial write; what fails now cannot be helped.
            for (std::size_t j = 0; j < targets.size(); ++j) setProperty(device, volumeAddress(targets[j]), (*previous)[j]);
            return false;
        }
    }
    return true;
}

std::optional<bool> muted(AudioObjectID device) {
    std::uint32_t value = 0;
    if (!hardware().hasProperty(device, kMuteAddress) || getProperty(device, kMuteAddress, value) != kAudioHardwareNoError)
        return std::nullopt;
    // Any nonzero value counts as muted.
    return value != 0;
}

bool unmute(AudioObjectID device) {
    return hardware().hasProperty(device, kMuteAddress) &&
           setProperty(device, kMuteAddress, std::uint32_t(0)) == kAudioHardwareNoError;
}

bool setLevel(AudioObjectID device, float newLevel) {
    if (!std::isfinite(newLevel)) return false;
    const auto current = channelLevels(device);
    if (!current) return false;
    // For example, 1.3 becomes 1.0 and -0.2 becomes 0.0.
    const float clamped = std::max(std::min(newLevel, 1.0f), 0.0f);
    // The current levels serve only for their count, one value per element. A device whose current
    // level lies outside 0…1 fails channelLevels, so setLevel returns false for it.
    return setChannelLevels(device, std::vector<float>(current->size(), clamped));
}

}  // namespace korvane::ListeningVolume
