// What every audio system's KORVANE device answers the same, read from the contract rather than
// restated: its UID, its rates, its gain range and channel modes, its status layout. Run over
// audiosim's device and over korvane-driver through the PipeWire backend.
#pragma once

#include "contract/korvane_contract.h"
#include "platform/audio_hardware.h"
#include "tests/support/test_environment.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::test {

// Each ASSERT returns from this function at its first failure, so the later checks run only once
// the device is found and its rate list is read.
inline void expectTheContractsDevice(platform::audio::AudioHardware& hardware) {
    using namespace platform::audio;
    // A result of 0 means no device has the contract's UID.
    const AudioObjectID korvane = deviceForUID(hardware, contract::kDeviceUID);
    ASSERT_NE(korvane, 0u) << "no device of the contract's UID";

    const auto ratesAddress = globalAddress(kAudioDevicePropertyAvailableNominalSampleRates);
    std::uint32_t size = 0;
    ASSERT_EQ(hardware.getPropertyDataSize(korvane, ratesAddress, nullptr, size), kAudioHardwareNoError);
    // The size comes back in bytes, so dividing by the struct's size gives the count of ranges to
    // read.
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    ASSERT_EQ(hardware.getPropertyData(korvane, ratesAddress, nullptr, size, ranges.data()), kAudioHardwareNoError);
    std::vector<double> rates;
    for (const AudioValueRange& range : ranges) {
        // Each rate must be a single value rather than a span. The list must match the contract's
        // rates in the same order.
        EXPECT_EQ(range.mMinimum, range.mMaximum);
        rates.push_back(range.mMinimum);
    }
    EXPECT_EQ(rates, std::vector<double>(contract::kSupportedRates.begin(), contract::kSupportedRates.end()));

    const auto gain = globalAddress(contract::kGainSelector);
    const auto mode = globalAddress(contract::kChannelModeSelector);
    PropertyList value;
    struct GainCase { double written, readBack; };
    // The setter accepts gains out of range and clamps them: 100 dB above the maximum reads back
    // as the maximum, and 100 dB below the minimum reads back as the minimum. The last case leaves
    // the gain at 0 dB.
    for (const GainCase c : {GainCase{contract::kMaximumGainDb + 100, contract::kMaximumGainDb},
                             GainCase{contract::kMinimumGainDb - 100, contract::kMinimumGainDb}, GainCase{0, 0}}) {
        EXPECT_EQ(hardware.setPropertyObject(korvane, gain, PropertyList(c.written)), kAudioHardwareNoError) << c.written;
        ASSERT_EQ(hardware.getPropertyObject(korvane, gain, nullptr, value), kAudioHardwareNoError);
        EXPECT_EQ(value.real(), c.readBack) << "written " << c.written;
    }
    // Mode 1 is written before 0, so the device is left in mode 0. A value of 2 must then be
    // refused.
    for (const std::int64_t channelMode : {1, 0}) {
        EXPECT_EQ(hardware.setPropertyObject(korvane, mode, PropertyList(channelMode)), kAudioHardwareNoError);
        ASSERT_EQ(hardware.getPropertyObject(korvane, mode, nullptr, value), kAudioHardwareNoError);
        EXPECT_EQ(value.integer(), channelMode);
    }
    EXPECT_NE(hardware.setPropertyObject(korvane, mode, PropertyList(std::int64_t(2))), kAudioHardwareNoError);

    const auto status = globalAddress(contract::kStatusSelector);
    // The status is polled rather than read once, and it passes only when it is an array of
    // exactly kStatusSlotCount entries.
    EXPECT_TRUE(waitUntil([&] {
        return hardware.getPropertyObject(korvane, status, nullptr, value) == kAudioHardwareNoError && value.array() &&
               value.array()->size() == contract::kStatusSlotCount;
    })) << "the status is an array of the contract's slots";
}

}  // namespace korvane::test
