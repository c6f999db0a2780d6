// korvane-driver over a private PipeWire and WirePlumber: the device as a DAW and the desktop
// meet it.
#include "driver/device_settings.h"
#include "driver/korvane_device.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/stream_probe.h"
#include "virtual_device/sink_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <csignal>

namespace {

using korvane::driver::kSinkName;
using korvane::driver::kSourceName;
using korvane::test::PipeWireSession;
using korvane::test::RunningProgram;
using korvane::test::StreamProbe;
using korvane::test::waitUntil;
using Frame = std::array<float, 2>;
using namespace std::chrono_literals;

// The delay the loop tests expect between sink and source, in frames: what is played at frame n is
// recorded at frame n + kQuantum.
constexpr std::int64_t kQuantum = StreamProbe::kQuantum;

// A different, exactly representable value for every frame.
Frame noise(std::int64_t position) {
    // Multiplying by a large odd constant spreads neighbouring positions far apart, and the
    // shift-xor folds high bits down into the 32 low bits that the two channels take.
    std::uint64_t x = std::uint64_t(position) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    // Each channel takes 16 bits n and yields (n − 0x8000) / 65536, in [−0.5, 0.5): n = 0 gives
    // −0.5 and n = 0xffff gives 32767/65536. A 16-bit integer over a power of two fits a float's
    // mantissa, so a unity path gives back the very same floats. Position 0 gives x = 0, so both
    // of its channels are −0.5.
    const auto value = [](std::uint64_t bits) { return float(std::int32_t(bits & 0xffff) - 0x8000) / 65536.0f; };
    return {value(x), value(x >> 16)};
}

// A 1 kHz sine with a peak of 0.5 on the left and 0.25 on the right. The status test looks for
// exactly these peaks.
Frame tone(std::int64_t position) {
    const double phase = 2 * M_PI * 1000.0 * double(position) / StreamProbe::kRate;
    return {float(0.5 * std::sin(phase)), float(0.25 * std::sin(phase))};
}

// Each test gets its own private session, built with the fixture, and a driver started in SetUp.
// No test body runs until both KORVANE nodes are in the graph.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session's log is printed on failure, since nothing else says why the private server
        // did not come up.
        ASSERT_TRUE(session.ready()) << korvane::test::readFile(session.environment().root() / "session.log");
        driver = std::make_unique<RunningProgram>(std::vector<std::string>{korvane::test::driverProgram()});
        ASSERT_TRUE(waitForDevice()) << "the KORVANE nodes did not appear";
    }

    // Polls for both node ids for up to 15 s. The quit-signal and restart tests reuse it after the
    // nodes were gone.
    bool waitForDevice() {
        return waitUntil([&] { return session.nodeId(kSinkName) && session.nodeId(kSourceName); }, 15s);
    }

    // Gives 0 when the sink is absent, so the caller addresses no node instead of failing here.
    std::uint32_t sinkId() { return session.nodeId(kSinkName).value_or(0); }
    // Raised before every renewal, so each written wish carries a new value: 1, then 2, and so on.
    int renewals = 0;

    // The status as a reader sees it: `asReader` renews the wish to read it first, as readers do.
    std::vector<double> status(bool asReader = true) {
        // The wish is written under subject 0 of the "korvane" metadata. status(false) skips it to
        // see what the driver publishes when nobody asks.
        if (asReader)
            session.run({"pw-metadata", "-n", "korvane", "0", "korvane.status.wanted", std::to_string(++renewals),
                         "Spa:String:JSON"});
        // Read under the sink's id. Anything absent or not a JSON array comes back empty, which
        // callers see as a size other than 7.
        const auto value = session.metadataValue("korvane", sinkId(), "korvane.status");
        if (!value || !value->is_array()) return {};
        return value->get<std::vector<double>>();
    }

    // Plays `signal` into the sink and records the source until `frames` were recorded.
    std::vector<StreamProbe::Block> loop(const StreamProbe::Signal& signal, std::size_t frames = 24000) {
        // Recording starts before playing so the first looped frames are not missed. On timeout
        // the EXPECT fails, but whatever was recorded is still returned.
        StreamProbe probe;
        EXPECT_TRUE(probe.connected());
        probe.record(kSourceName);
        probe.play(kSinkName, signal);
        EXPECT_TRUE(waitUntil([&] { return probe.recordedFrames() >= frames; }, 15s)) << "nothing recorded";
        return probe.recorded();
    }

    // Plays `signal` into the sink and records the source until 8192 consecutive frames (32
    // quanta) came out exactly as `expected` says; false when that never happens.
    bool loopsAs(const StreamProbe::Signal& signal, const StreamProbe::Signal& expected) {
        // A shorter matching run, such as one cut off while a new setting takes over, keeps the
        // wait going until the 15 s limit.
        StreamProbe probe;
        probe.record(kSourceName);
        probe.play(kSinkName, signal);
        return waitUntil([&] { return korvane::test::longestMatchingRun(probe.recorded(), expected) >= 8192; }, 15s);
    }

    PipeWireSession session;
    std::unique_ptr<RunningProgram> driver;
};

TEST_F(DriverTest, PresentsOneStereoDeviceOfTwoNodesInOneGroup) {
    const auto sink = session.node(kSinkName)["info"]["props"];
    const auto source = session.node(kSourceName)["info"]["props"];
    EXPECT_EQ(sink.value("media.class", ""), "Audio/Sink");
    EXPECT_EQ(source.value("media.class", ""), "Audio/Source");
    for (const auto& props : {sink, source}) {
        EXPECT_EQ(props.value("node.description", ""), "KORVANE");
        EXPECT_EQ(props.value("audio.channels", 0), 2);
        // Both nodes must carry a non-empty node.group, the same one as checked below, and neither
        // may carry node.trigger.
        EXPECT_NE(props.value("node.group", ""), "");
        EXPECT_FALSE(props.contains("node.trigger"));
    }
    EXPECT_EQ(sink.value("node.group", ""), source.value("node.group", ""));
    // The published settings start at 0 dB, mode 0 and a rate of 48000.
    EXPECT_EQ(session.propsParams(kSinkName),
              (nlohmann::json{{"korvane.gain-db", 0.0}, {"korvane.mode", 0}, {"korvane.rate", 48000}}));
}

TEST_F(DriverTest, WhatReachesTheSinkLeavesTheSourceUnchangedOneQuantumLater) {
    // Bit-exact, with the delay: with a 256-frame quantum, the frame recorded at position 1000
    // must equal noise(744).
    EXPECT_TRUE(loopsAs(noise, [](std::int64_t at) { return noise(at - kQuantum); }));
}

// Each row is written over the one before it; a refused value leaves what was in effect.
TEST_F(DriverTest, GainAndModeChangeWhatIsRecordedAndBadValuesChangeNothing) {
    // params is the SPA JSON that is written. gainDb and mode are what must be in effect
    // afterwards.
    struct Row {
        const char* params;
        double gainDb;
        int mode;
    };
    // Gains out of range are clamped: 20 becomes 12 and −75 becomes −60. Values of the wrong type
    // or outside the modes ("loud", mode 2, mode 0.5, gain true) and a rate of 12345 are refused.
    // Rows five and six therefore keep the −60 and mode 0 of row four.
    const Row rows[] = {
        {"\"korvane.gain-db\" 6.0", 6.0, 0},
        {"\"korvane.mode\" 1", 6.0, 1},
        {"\"korvane.gain-db\" 20.0 \"korvane.mode\" 0", 12.0, 0},
        {"\"korvane.gain-db\" -75", -60.0, 0},
        {"\"korvane.gain-db\" \"loud\" \"korvane.mode\" 2", -60.0, 0},
        {"\"korvane.mode\" 0.5 \"korvane.rate\" 12345 \"korvane.gain-db\" true", -60.0, 0},
        {"\"korvane.gain-db\" -3.5", -3.5, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        ASSERT_TRUE(session.setProps(sinkId(), std::string("{ params = [ ") + row.params + " ] }"));
        const nlohmann::json expected{{"korvane.gain-db", row.gainDb}, {"korvane.mode", row.mode}, {"korvane.rate", 48000}};
        ASSERT_TRUE(waitUntil([&] { return session.propsParams(kSinkName) == expected; }))
            << session.propsParams(kSinkName);
        // The expected frame is the delayed noise frame passed through processBlock with this
        // row's gain and mode. The device must therefore match that routine bit for bit.
        const float gain = korvane::virtual_device::linearGain(row.gainDb);
        const auto mode = korvane::virtual_device::ChannelMode(row.mode);
        EXPECT_TRUE(loopsAs(noise, [&](std::int64_t at) {
            const Frame in = noise(at - kQuantum);
            Frame out{};
            korvane::virtual_device::processBlock(in.data(), 2, out.data(), 1, gain, mode);
            return out;
        }));
    }
    // Signal 0 only checks that the process exists: none of the refused values may end the driver.
    EXPECT_EQ(driver->pid() > 0 && ::kill(driver->pid(), 0) == 0, true) << "the driver ended";
}

TEST_F(DriverTest, AVolumeOrMuteSetOnTheSinkIsUndone) {
    const std::string id = std::to_string(sinkId());
    ASSERT_EQ(session.run({"wpctl", "set-volume", id, "0.3"}), 0);
    ASSERT_EQ(session.run({"wpctl", "set-mute", id, "1"}), 0);
    // The exact text also rules out a muted sink, because wpctl prints a marker after the volume
    // when the sink is muted.
    EXPECT_TRUE(waitUntil([&] {
        std::string volume;
        return session.run({"wpctl", "get-volume", id}, &volume) == 0 && volume == "Volume: 1.00\n";
    })) << "the sink's volume stayed changed";
    EXPECT_TRUE(loopsAs(noise, [](std::int64_t at) { return noise(at - kQuantum); }));
}

TEST_F(DriverTest, TheStatusFollowsTheLevelsAndItsCountersMoveOnlyWithTheirSide) {
    StreamProbe player;
    // Only a player: the sink runs, but nothing reads the source.
    player.play(kSinkName, tone);
    // Nothing is sent while nobody reads it: the first publication stands.
    ASSERT_TRUE(waitUntil([&] { return session.node(kSinkName)["info"].value("state", "") == "running"; }));
    // Leaves time for a publication, had the driver sent one.
    std::this_thread::sleep_for(300ms);
    const std::vector<double> unread = status(false);
    ASSERT_EQ(unread.size(), 7u);
    // Entry 4 is the counter that grows while the sink is fed, as checked below. If it is still 0,
    // nothing was published after the first status.
    EXPECT_EQ(unread[4], 0.0) << "the status was sent with no reader";
    const auto near = [](double value, double expected) { return std::fabs(value - expected) < 1e-3; };
    std::vector<double> before;
    // Each read renews the wish. Entries 0 to 3 must settle at the tone's peaks, 0.5 and 0.25,
    // within 1e-3.
    ASSERT_TRUE(waitUntil([&] {
        before = status();
        return before.size() == 7 && near(before[0], 0.5) && near(before[1], 0.25) && near(before[2], 0.5) &&
               near(before[3], 0.25);
    })) << nlohmann::json(before);
    EXPECT_EQ(before[6], 0.0);
    std::vector<double> later;
    // Entry 4 moves on while the sink plays. Entry 5 must not move while there is no recorder.
    ASSERT_TRUE(waitUntil([&] { return (later = status()).size() == 7 && later[4] > before[4]; }));
    EXPECT_EQ(later[5], before[5]) << "nothing reads the source";

    StreamProbe recorder;
    recorder.record(kSourceName);
    // A recorder on the source makes entry 5 move as well.
    EXPECT_TRUE(waitUntil([&] { return (later = status()).size() == 7 && later[5] > before[5]; }));

    // Anyone's write to the status is put back.
    const std::string id = std::to_string(sinkId());
    // A foreign write of seven nines. The driver must replace it with real values, which shows as
    // entry 0 no longer being 9.
    ASSERT_EQ(session.run({"pw-metadata", "-n", "korvane", id, "korvane.status", "[9,9,9,9,9,9,9]", "Spa:String:JSON"}), 0);
    EXPECT_TRUE(waitUntil([&] { return (later = status()).size() == 7 && later[0] != 9.0; }));
}

TEST_F(DriverTest, ASecondDriverSaysOneRunsAndLeavesTheFirstAlone) {
    std::string output;
    // The second instance must exit with status 0 and exactly this message, while the first still
    // exists.
    EXPECT_EQ(korvane::test::runProgram({korvane::test::driverProgram()}, &output), 0);
    EXPECT_EQ(output, "korvane-driver: a KORVANE driver already runs for this user.\n");
    EXPECT_EQ(::kill(driver->pid(), 0), 0);
}

TEST_F(DriverTest, TheQuitSignalsRemoveTheDevice) {
    // The first pass stops SetUp's driver. The second pass starts a fresh driver, because the
    // reset at the end of the first left none.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        if (!driver) driver = std::make_unique<RunningProgram>(std::vector<std::string>{korvane::test::driverProgram()});
        ASSERT_TRUE(waitForDevice());
        ::kill(driver->pid(), signal);
        // A quit signal must end the driver with status 0 within 5 s, and by then its nodes must
        // be gone.
        EXPECT_EQ(driver->wait(5s), 0);
        EXPECT_FALSE(session.nodeId(kSinkName));
        EXPECT_FALSE(session.nodeId(kSourceName));
        driver.reset();
    }
}

TEST_F(DriverTest, ComesBackWhenTheServerIsRestartedAndKeepsItsSettings) {
    ASSERT_TRUE(session.setProps(sinkId(), "{ params = [ \"korvane.gain-db\" -6.0 ] }"));
    // The setting must be in effect before the restart, so the check afterwards concerns a setting
    // that was actually applied.
    ASSERT_TRUE(waitUntil([&] { return session.propsParams(kSinkName).value("korvane.gain-db", 0.0) == -6.0; }));
    ASSERT_TRUE(session.restart());
    EXPECT_TRUE(waitForDevice());
    EXPECT_EQ(session.propsParams(kSinkName).value("korvane.gain-db", 0.0), -6.0);
    // Recording 4096 frames shows that the loop works again after the restart.
    EXPECT_FALSE(loop(tone, 4096).empty());
}

}  // namespace
