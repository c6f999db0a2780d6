// The PipeWire audio system over a private PipeWire and WirePlumber, with null nodes as the
// computer's hardware and korvane-driver as the KORVANE device: what the shared layer and the
// route engine meet there, and real audio through real routes.
#include "pipewire_audio/driver_client.h"
#include "pipewire_audio/pipewire_hardware.h"
#include "pipewire_audio/pipewire_services.h"
#include "router/engine/route_engine.h"
#include "shared/audio_device_inventory.h"
#include "shared/listening_volume.h"
#include "tests/support/contract_check.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/stream_probe.h"

#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <cmath>
#include <fstream>
#include <set>

namespace {

using namespace platform::audio;
using korvane::test::PipeWireSession;
using korvane::test::RunningProgram;
using korvane::test::StreamProbe;
using korvane::test::waitUntil;
using Frame = std::array<float, 2>;
using namespace std::chrono_literals;

// The uid of the driver's device, which the backend lists as one device with two inputs and two
// outputs. The second name is the capture node that a DAW records from.
constexpr const char* kKorvane = "audio.ravlin.stereo.v1";
constexpr const char* kKorvaneInput = "audio.ravlin.stereo.v1.input";

// 660 Hz at 0.5 on the left and 880 Hz at 0.25 on the right. While the channels stay apart, the
// right peak stays near 0.25. Had the left been mixed in, it could reach 0.75, which is why tests
// require a right peak below 0.3.
Frame tone(std::int64_t position) {
    const double t = double(position) / StreamProbe::kRate;
    return {float(0.5 * std::sin(2 * M_PI * 660 * t)), float(0.25 * std::sin(2 * M_PI * 880 * t))};
}

// The largest magnitude of each channel over everything recorded.
Frame peaks(const std::vector<StreamProbe::Block>& blocks) {
    Frame peak{};
    for (const auto& block : blocks)
        for (std::size_t i = 0; i < block.samples.size(); ++i)
            peak[i % 2] = std::max(peak[i % 2], std::abs(block.samples[i]));
    return peak;
}

// SetUp builds, in order, the session, the driver, two null sinks standing in for built-in and USB
// outputs, and a microphone source played by a probe. The backend is opened and installed only
// once all five nodes exist. Members are destroyed in reverse order, so installed goes before
// hardware, hardware before connection, and the session last. Tests that drop the backend reset
// them in that same order.
class PipeWireRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready());
        driver = std::make_unique<RunningProgram>(std::vector<std::string>{korvane::test::driverProgram()});
        addNode("builtin.out", "Built-in Output", "Audio/Sink", "[FL FR]", "device.bus=pci priority.session=2000");
        addNode("usb.if", "USB Interface", "Audio/Sink", "[FL FR]", "device.bus=usb priority.session=1000");
        microphone.presentSource("usb.mic", tone);
        ASSERT_TRUE(waitUntil([&] {
            return session.nodeId(kKorvane) && session.nodeId(kKorvaneInput) && session.nodeId("builtin.out") &&
                   session.nodeId("usb.if") && session.nodeId("usb.mic");
        }, 15s));
        std::string error;
        connection = korvane::pipewire_audio::GraphConnection::open(error);
        ASSERT_TRUE(connection) << error;
        hardware = std::make_unique<korvane::pipewire_audio::PipeWireHardware>(connection);
        installed = std::make_unique<ScopedHardware>(*hardware);
        // Ports arrive after their node, so the driver's device counts as ready only once the
        // backend sees its two input channels.
        ASSERT_TRUE(waitUntil([&] { return channels(kKorvane, kAudioObjectPropertyScopeInput) == 2; }, 10s));
    }

    void addNode(const std::string& name, const std::string& description, const std::string& mediaClass,
                 const std::string& positions, const std::string& extra) {
        // object.linger=true keeps each node after pw-cli exits. priority.session ranks the sinks
        // for the session manager: 2000 for the built-in output over 1000 for USB. That is why the
        // built-in output is the default at the start.
        ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                               "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                                   description + "\" media.class=" + mediaClass + " object.linger=true audio.position=" +
                                   positions + " " + extra + " }"}),
                  0);
    }

    // Gives 0 when no device has that uid. Tests wait on this to see a node vanish.
    AudioObjectID device(const std::string& uid) { return deviceForUID(*hardware, uid); }

    int channels(const std::string& uid, FourCharCode scope) {
        const AudioObjectID id = device(uid);
        // Returning −1 for a missing device keeps it apart from a device that has no channels in
        // that scope.
        return id ? korvane::AudioDeviceInventory::channelCount(id, scope) : -1;
    }

    AudioObjectID defaultOutput() {
        // Stays 0 if the property cannot be read.
        AudioObjectID id = 0;
        getProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice), id);
        return id;
    }

    RouteState* start(AudioObjectID input, AudioObjectID output) {
        // RavlinRouteStart fills message on failure, and it is printed with the failed
        // expectation. Callers still get nullptr to ASSERT on.
        char message[256] = "";
        RouteState* route = RavlinRouteStart(input, output, message, sizeof message);
        EXPECT_TRUE(route) << message;
        return route;
    }

    // Plays the tone into `target` (none: only the microphone plays) and records `recorded` (a
    // sink's monitor when `monitor`) until the recording carries the tone on both channels, or
    // the deadline passes.
    Frame playAndRecord(const std::string& target, const std::string& recorded, bool monitor) {
        // The recorder is set up before the player so the start is not missed. The waitUntil
        // result is ignored: the peaks are returned either way. Callers hold them to 0.45 and 0.2,
        // just under the tone's 0.5 and 0.25.
        StreamProbe probe;
        monitor ? probe.recordMonitor(recorded) : probe.record(recorded);
        if (!target.empty()) probe.play(target, tone);
        waitUntil([&] {
            const Frame peak = peaks(probe.recorded());
            return peak[0] > 0.45f && peak[1] > 0.2f;
        }, 10s);
        return peaks(probe.recorded());
    }

    PipeWireSession session;
    StreamProbe microphone;
    std::unique_ptr<RunningProgram> driver;
    std::shared_ptr<korvane::pipewire_audio::GraphConnection> connection;
    std::unique_ptr<korvane::pipewire_audio::PipeWireHardware> hardware;
    std::unique_ptr<ScopedHardware> installed;
};

TEST_F(PipeWireRouteTest, DevicesAreListedAsThePlatformWould) {
    // enumerate yields nothing on failure, so this assert guards the lookups below.
    const auto endpoints = korvane::AudioDeviceInventory::enumerate();
    ASSERT_TRUE(endpoints);
    struct Expected {
        const char* uid;
        const char* name;
        FourCharCode transport;
        int inputs;
        int outputs;
    };
    // Transport follows device.bus: pci gives built-in and usb gives USB. KORVANE is virtual with
    // two channels each way, and every device runs at 48000.
    const Expected expected[] = {
        {"builtin.out", "Built-in Output", kAudioDeviceTransportTypeBuiltIn, 0, 2},
        {"usb.if", "USB Interface", kAudioDeviceTransportTypeUSB, 0, 2},
        {"usb.mic", "USB Microphone", kAudioDeviceTransportTypeUSB, 2, 0},
        {kKorvane, "KORVANE", kAudioDeviceTransportTypeVirtual, 2, 2},
    };
    for (const Expected& e : expected) {
        const auto it = std::find_if(endpoints->begin(), endpoints->end(), [&](const auto& x) { return x.uid == e.uid; });
        ASSERT_NE(it, endpoints->end()) << e.uid;
        EXPECT_EQ(it->name, e.name);
        EXPECT_EQ(it->transport, e.transport) << e.uid;
        EXPECT_EQ(it->inputChannels, e.inputs) << e.uid;
        EXPECT_EQ(it->outputChannels, e.outputs) << e.uid;
        EXPECT_EQ(it->nominalRate, 48000) << e.uid;
    }
    // The built-in output is the default because of its higher priority.session.
    EXPECT_EQ(defaultOutput(), device("builtin.out"));
}

TEST_F(PipeWireRouteTest, TheSystemRouteHearsPlaybackAndTheDefaultComesBackExactly) {
    // The remembered choice, compared at the end to show that routing left it as it was found.
    const auto configuredBefore = session.metadataValue("default", 0, "default.configured.audio.sink");
    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device(kKorvane)),
              kAudioHardwareNoError);
    // No wait here: the new default must be readable as soon as the write returns.
    EXPECT_EQ(defaultOutput(), device(kKorvane)) << "read straight after the write";

    // Input 0 with an output: as the checks below show, what is played into KORVANE goes on to the
    // built-in output.
    RouteState* route = start(0, device("builtin.out"));
    ASSERT_TRUE(route);
    // Recorded from the built-in output's monitor, that is, what that sink plays.
    const Frame heard = playAndRecord(kKorvane, "builtin.out", true);
    EXPECT_GT(heard[0], 0.45f);
    EXPECT_GT(heard[1], 0.2f);
    EXPECT_LT(heard[1], 0.3f) << "the channels stay apart";
    // The same playback also reaches KORVANE's capture side, where a DAW records.
    const Frame daw = playAndRecord(kKorvane, kKorvaneInput, false);
    EXPECT_GT(daw[0], 0.45f);
    // The route's callback count must climb past 10 cycles.
    EXPECT_TRUE(waitUntil([&] { return RavlinRouteCycles(route) > 10; }));
    // What graph tools and JACK programs show of the route.
    const auto filter = session.node("audio.korvane.route");
    EXPECT_EQ(filter["info"]["props"]["node.description"], "KORVANE Routing");
    std::set<std::string> ports;
    // Collects the name of every port whose node.id is the route filter's id.
    for (const auto& object : session.dump())
        if (object["type"] == "PipeWire:Interface:Port" && object["info"]["props"]["node.id"] == filter["id"])
            ports.insert(object["info"]["props"]["port.name"].get<std::string>());
    // Only capture ports from KORVANE and playback ports to the built-in output, four in all.
    EXPECT_EQ(ports, (std::set<std::string>{"from KORVANE FL", "from KORVANE FR", "to Built-in Output FL",
                                            "to Built-in Output FR"}))
        << "only what the callback uses: nothing writes KORVANE's playback";
    RavlinRouteStop(route);

    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device("builtin.out")),
              kAudioHardwareNoError);
    EXPECT_EQ(defaultOutput(), device("builtin.out"));
    // Setting the built-in output back must leave the remembered configured sink exactly as it was
    // before KORVANE was chosen.
    EXPECT_EQ(session.metadataValue("default", 0, "default.configured.audio.sink"), configuredBefore)
        << "what the session remembers is put back as it was";
    EXPECT_FALSE(session.nodeId("audio.korvane.route")) << "no route node is left";
}

// The desktop's volume keys, slider and mute act on the default output, which is KORVANE while
// the computer's playback is routed: the listening output takes them, the DAW's level does not.
TEST_F(PipeWireRouteTest, TheDesktopsVolumeOnKorvaneIsTheListeningVolume) {
    // Starts the session's PulseAudio-compatible server. A successful pactl info means it answers.
    RunningProgram pulse(session.pulseServerCommand());
    ASSERT_TRUE(waitUntil([&] { return session.run({"pactl", "info"}) == 0; }, 10s));
    const AudioObjectID speakers = device("builtin.out");
    // The speakers' level is set to 0.8 before KORVANE becomes the default, so the 80% checked
    // below can only have come through the route.
    ASSERT_TRUE(korvane::ListeningVolume::setLevel(speakers, 0.8f));
    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device(kKorvane)),
              kAudioHardwareNoError);
    RouteState* route = start(0, speakers);
    ASSERT_TRUE(route);
    // Scans every Props object of KORVANE's node for the key and returns the first match, or JSON
    // null if none has it.
    const auto korvaneProp = [&](const char* key) {
        const auto node = session.node(kKorvane);
        for (const auto& props : node["info"]["params"]["Props"])
            if (props.contains(key)) return props[key];
        return nlohmann::json();
    };
    // Runs the pactl command on @DEFAULT_SINK@, which is KORVANE here, and returns its printed
    // text.
    const auto shown = [&](const std::string& command) {
        std::string text;
        session.run({"pactl", command, "@DEFAULT_SINK@"}, &text);
        return text;
    };
    // The desktop's reading of KORVANE's volume is the speakers' 0.8.
    EXPECT_TRUE(waitUntil([&] { return shown("get-sink-volume").find("80%") != std::string::npos; }, 5s))
        << "the desktop shows the listening volume: " << shown("get-sink-volume");

    // The desktop's 50% must reach the speakers as a level of 0.5, within 0.01.
    ASSERT_EQ(session.run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "50%"}), 0);
    EXPECT_TRUE(waitUntil([&] {
        const auto level = korvane::ListeningVolume::level(speakers);
        return level && std::abs(*level - 0.5f) < 0.01f;
    }, 5s)) << "the speakers take the desktop's volume";
    ASSERT_EQ(session.run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "1"}), 0);
    EXPECT_TRUE(waitUntil([&] { return korvane::ListeningVolume::muted(speakers) == true; }, 5s));
    // KORVANE's own software volumes and mute stay untouched at [1.0, 1.0] and false.
    EXPECT_TRUE(waitUntil([&] { return korvaneProp("softVolumes") == nlohmann::json({1.0, 1.0}) &&
                                       korvaneProp("softMute") == false; }, 5s))
        << "KORVANE's audio stays at unity";
    EXPECT_GT(playAndRecord(kKorvane, kKorvaneInput, false)[0], 0.45f) << "the DAW hears the full level";

    // Changes made on the speakers must show on the desktop's default sink as 70% and not muted.
    ASSERT_TRUE(korvane::ListeningVolume::unmute(speakers));  // the panel's mute button
    ASSERT_TRUE(korvane::ListeningVolume::setLevel(speakers, 0.7f));  // and knob
    EXPECT_TRUE(waitUntil([&] { return shown("get-sink-volume").find("70%") != std::string::npos &&
                                       shown("get-sink-mute").find("no") != std::string::npos; }, 5s))
        << shown("get-sink-volume") << shown("get-sink-mute");

    RavlinRouteStop(route);
    // Once the route stops, the desktop shows KORVANE at 100% again, while the speakers keep 0.7.
    EXPECT_TRUE(waitUntil([&] { return shown("get-sink-volume").find("100%") != std::string::npos; }, 5s))
        << "without a route KORVANE is back at unity: " << shown("get-sink-volume");
    const auto level = korvane::ListeningVolume::level(speakers);
    EXPECT_TRUE(level && std::abs(*level - 0.7f) < 0.01f) << "the speakers keep their level";
}

TEST_F(PipeWireRouteTest, AMicrophoneRouteReachesTheDAWAndTheListeningOutput) {
    // A route from the USB microphone to the USB interface. The probe already plays the tone as
    // the microphone.
    RouteState* route = start(device("usb.mic"), device("usb.if"));
    ASSERT_TRUE(route);
    // An empty target plays nothing, so the tone can only come from the microphone. It must be
    // heard on KORVANE's capture side and on the USB interface's monitor.
    EXPECT_GT(playAndRecord("", kKorvaneInput, false)[0], 0.45f);
    EXPECT_GT(playAndRecord("", "usb.if", true)[0], 0.45f);
    // A microphone route leaves the default output on the built-in output.
    EXPECT_EQ(defaultOutput(), device("builtin.out"));
    RavlinRouteStop(route);
}

TEST_F(PipeWireRouteTest, AnUnpluggedListeningOutputStopsTheCallbacks) {
    RouteState* route = start(0, device("usb.if"));
    ASSERT_TRUE(route);
    ASSERT_TRUE(waitUntil([&] { return RavlinRouteCycles(route) > 10; }));
    // Destroying the node stands in for unplugging. The wait makes sure the backend has seen it
    // gone before the counter is sampled.
    ASSERT_EQ(session.run({"pw-cli", "destroy", std::to_string(*session.nodeId("usb.if"))}), 0);
    ASSERT_TRUE(waitUntil([&] { return device("usb.if") == 0; }));
    const auto cycles = RavlinRouteCycles(route);
    std::this_thread::sleep_for(200ms);  // long enough for many cycles, had they gone on
    // The count taken after the removal must not move at all within 200 ms.
    EXPECT_EQ(RavlinRouteCycles(route), cycles);
    RavlinRouteStop(route);
}

// The user's configured output is what the session remembers across logins and returns to on
// replug: an output chosen because it went away, or a switch the session made too late, never
// takes its place.
TEST_F(PipeWireRouteTest, TheUsersConfiguredOutputOutlivesAnUnplugAndALateSessionManager) {
    // setDefault returns the status of writing the system's default output. configured and sink
    // read the remembered choice and the choice in effect from the "default" metadata.
    const auto setDefault = [&](AudioObjectID id) {
        return setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice), id);
    };
    const auto configured = [&] { return session.metadataValue("default", 0, "default.configured.audio.sink"); };
    const auto sink = [&] { return session.metadataValue("default", 0, "default.audio.sink"); };
    const nlohmann::json speakers = {{"name", "builtin.out"}};
    // Two writes in a row show that the configured choice follows the latest one: it ends on the
    // built-in output.
    ASSERT_EQ(setDefault(device("usb.if")), kAudioHardwareNoError);
    ASSERT_EQ(setDefault(device("builtin.out")), kAudioHardwareNoError);
    ASSERT_EQ(configured(), speakers);

    // Unplugged while KORVANE is the default: the fallback plays, the speakers stay configured.
    ASSERT_EQ(setDefault(device(kKorvane)), kAudioHardwareNoError);
    ASSERT_EQ(session.run({"pw-cli", "destroy", std::to_string(*session.nodeId("builtin.out"))}), 0);
    ASSERT_TRUE(waitUntil([&] { return device("builtin.out") == 0; }));
    // Chosen in place of the vanished speakers, as a fallback would be. It takes effect, but the
    // configured choice must stay on the speakers.
    EXPECT_EQ(setDefault(device("usb.if")), kAudioHardwareNoError);
    EXPECT_TRUE(waitUntil([&] { return sink() == nlohmann::json({{"name", "usb.if"}}); }, 5s)) << *sink();
    EXPECT_EQ(configured(), speakers);
    addNode("builtin.out", "Built-in Output", "Audio/Sink", "[FL FR]", "device.bus=pci priority.session=2000");
    // Adding the node again under the same name brings the default back to it.
    EXPECT_TRUE(waitUntil([&] { return sink() == speakers; }, 5s)) << "back on the speakers once replugged";

    // The session manager stalls through the switch to KORVANE and makes it after the call gave up.
    const pid_t wireplumber = session.process("wireplumber");
    // With the session manager stopped, the switch to KORVANE cannot complete, so the write must
    // report failure.
    ASSERT_GT(wireplumber, 0);
    ::kill(wireplumber, SIGSTOP);
    EXPECT_NE(setDefault(device(kKorvane)), kAudioHardwareNoError);
    ::kill(wireplumber, SIGCONT);
    // Once resumed, the session manager handles the late request. Even so, the default must end on
    // the speakers and the configured choice must stay unchanged.
    std::this_thread::sleep_for(1s);  // what it had missed, it handles now
    EXPECT_TRUE(waitUntil([&] { return sink() == speakers; }, 5s)) << "the playback is not left on KORVANE";
    EXPECT_EQ(configured(), speakers);
}

// The driver's lease of the default output: one holder at a time; another client's refusal, its
// flood of requests and returns, a forged holder and a request for a client that does not exist
// change nothing; the moment the holder's client ends, what the lease replaced is back.
TEST_F(PipeWireRouteTest, TheDefaultOutputsLeaseHasOneHolderAndEndsWithIt) {
    using korvane::pipewire_audio::GraphConnection;
    // holder reads the lease holder record, a JSON object with a "client" field under subject 0 of
    // the "korvane" metadata.
    const auto configured = [&] { return session.metadataValue("default", 0, "default.configured.audio.sink"); };
    const auto holder = [&] { return session.metadataValue("korvane", 0, "korvane.default.holder"); };
    const auto before = configured();
    // Making KORVANE the default takes the lease for this process's client, as the check below
    // shows.
    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device(kKorvane)),
              kAudioHardwareNoError);
    // Connection calls in these tests run under GraphConnection::Lock. The lambda holds the lock
    // for just this one read.
    const std::uint32_t own = [&] {
        GraphConnection::Lock lock(*connection);
        return connection->ownClientId();
    }();
    ASSERT_EQ(holder().value_or(nullptr)["client"], own);
    {
        std::string error;
        const auto other = GraphConnection::open(error);
        ASSERT_TRUE(other) << error;
        // A second client on its own connection asks for the lease and must be refused while the
        // first holds it.
        korvane::pipewire_audio::DriverClient client(*other);
        GraphConnection::Lock lock(*other);
        EXPECT_EQ(client.takeLease(5), kAudioHardwareIllegalOperationError) << "a second holder";
        const std::uint32_t id = other->ownClientId();
        // 1000 writes under the other client's id: even i sets a request, and odd i clears the key
        // with a null type and value.
        for (int i = 0; i < 1000; ++i)
            other->setMetadata("korvane", id, "korvane.default.lease", i % 2 ? nullptr : "Spa:String:JSON",
                               i % 2 ? nullptr : R"({"request": "x"})");
        // A forged holder naming the other client, then lease entries on subject 0 and on
        // 4,000,000, an id that no client has.
        other->setMetadata("korvane", 0, "korvane.default.holder", "Spa:String:JSON",
                           ("{\"client\": " + std::to_string(id) + "}").c_str());
        other->setMetadata("korvane", 0, "korvane.default.lease", "Spa:String:JSON", "{}");
        other->setMetadata("korvane", 4'000'000, "korvane.default.lease", "Spa:String:JSON", "{}");
        // The round trip ensures all these writes reached the server before the connection is
        // dropped at the closing brace.
        EXPECT_TRUE(other->roundTrip());
    }  // that client ends
    // The driver must restore the true holder, this process's client, and keep KORVANE as the
    // default.
    EXPECT_TRUE(waitUntil([&] { return holder().value_or(nullptr)["client"] == own; })) << "the forged holder stays";
    std::this_thread::sleep_for(300ms);  // what the driver would do with the flood, it has done
    EXPECT_EQ(holder().value_or(nullptr)["client"], own);
    EXPECT_EQ(session.defaultSinkName(), kKorvane);

    // The holder ends without a word, as a SIGKILLed helper does.
    installed.reset();
    // Together with installed just above and the connection below, this drops this process's
    // client without returning the lease.
    hardware.reset();
    connection.reset();
    const auto ended = std::chrono::steady_clock::now();
    // Ending the holder must restore the configured choice and make the built-in output the
    // default within 5 s.
    EXPECT_TRUE(waitUntil([&] { return configured() == before && session.defaultSinkName() == "builtin.out"; }, 5s))
        << configured().value_or("(absent)").dump();
    // The time from the drop to the restore is recorded as a test property and also printed.
    const auto restored = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    RecordProperty("restoredAfterMilliseconds", int(restored.count()));
    std::printf("the default output was back %lld ms after its holder ended\n", static_cast<long long>(restored.count()));
    // The holder record must be removed too.
    EXPECT_FALSE(holder());
}

// A logout ends the session manager before the helper: the lease that ends then is put back
// when the next session manager starts with KORVANE remembered.
TEST_F(PipeWireRouteTest, ALeaseEndedWhileNoSessionManagerRunsIsPutBackWhenOneStarts) {
    const auto configured = [&] { return session.metadataValue("default", 0, "default.configured.audio.sink"); };
    // The built-in output is chosen first so that before holds a known configured value.
    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device("builtin.out")),
              kAudioHardwareNoError);
    const auto before = configured();
    ASSERT_EQ(setProperty(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                          device(kKorvane)),
              kAudioHardwareNoError);
    // The returned bus is needed to start the next session manager on it. An empty value means
    // stopping failed.
    const std::string bus = session.stopSessionManager();
    ASSERT_FALSE(bus.empty());
    installed.reset();
    hardware.reset();
    connection.reset();
    // The driver must report that the lease ended while no session manager ran.
    ASSERT_TRUE(driver->waitForOutput("no session manager runs"));
    const auto wireplumber = session.startSessionManager(bus);
    ASSERT_TRUE(wireplumber);
    // The new session manager must restore both the configured choice and the default within 10 s.
    EXPECT_TRUE(waitUntil([&] { return configured() == before && session.defaultSinkName() == "builtin.out"; }, 10s))
        << configured().value_or("(absent)").dump();
    ::kill(wireplumber->pid(), SIGTERM);
    wireplumber->wait(5s);
}

// korvane-driver through the backend answers what audiosim's device does, and publishes its
// settings under the contract's keys.
TEST_F(PipeWireRouteTest, KorvaneAnswersWhatTheContractSays) {
    // The backend's view of the driver's device is checked against the shared contract. Its
    // published Props must also carry each of the contract's keys.
    korvane::test::expectTheContractsDevice(*hardware);
    const auto published = session.propsParams(kKorvane);
    for (const char* key : {korvane::contract::kGainKey, korvane::contract::kModeKey, korvane::contract::kRateKey})
        EXPECT_TRUE(published.contains(key)) << key;
}

TEST_F(PipeWireRouteTest, SettingsReachTheDriverAndTheSinkVolume) {
    const AudioObjectID korvane = device(kKorvane);
    // 99 is above the range and is clamped to 12. The value read straight back, and the published
    // Props, must already say 12 without any wait.
    EXPECT_EQ(hardware->setPropertyObject(korvane, globalAddress(fourCC("kqgd")), PropertyList(99.0)), kAudioHardwareNoError);
    PropertyList gain;
    ASSERT_EQ(hardware->getPropertyObject(korvane, globalAddress(fourCC("kqgd")), nullptr, gain), kAudioHardwareNoError);
    EXPECT_EQ(gain.real(), 12.0) << "clamped, and read straight back";
    EXPECT_EQ(session.propsParams(kKorvane)["korvane.gain-db"], 12.0);

    // KORVANE runs at the graph's rate: that rate is set at once; one the graph does not follow
    // (the session allows only 48 kHz) is refused and leaves nothing behind.
    const auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    double rate = 0;
    EXPECT_EQ(getProperty(korvane, rateAddress, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000);
    // Setting the rate already in effect succeeds and writes no node.rate property.
    EXPECT_EQ(setProperty(korvane, rateAddress, 48000.0), kAudioHardwareNoError);
    EXPECT_FALSE(session.node(kKorvane)["info"]["props"].contains("node.rate")) << "the rate in effect sets nothing";
    // 96000 is refused with an unsupported-format error. The rate read and the rate published stay
    // 48000, and any node.rate of 1/96000 must be gone within 3 s.
    EXPECT_EQ(setProperty(korvane, rateAddress, 96000.0), kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(getProperty(korvane, rateAddress, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(session.propsParams(kKorvane)["korvane.rate"], 48000);
    EXPECT_TRUE(waitUntil([&] { return session.node(kKorvane)["info"]["props"].value("node.rate", "") != "1/96000"; }, 3s))
        << "the preference is withdrawn";
    EXPECT_EQ(setProperty(korvane, rateAddress, 12345.0), kAudioDeviceUnsupportedFormatError);

    const AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    // A volume scalar of 0.5 is stored cubed: 0.5³ = 0.125 on the node's first channel volume.
    ASSERT_EQ(setProperty(device("usb.if"), volume, 0.5f), kAudioHardwareNoError);
    const auto props = session.node("usb.if")["info"]["params"]["Props"];
    ASSERT_TRUE(props.is_array() && !props.empty());
    EXPECT_NEAR(props[0]["channelVolumes"][0].get<double>(), 0.125, 1e-4) << "cubic, as the desktop shows volume";
}

TEST_F(PipeWireRouteTest, AnOutputQueuePlaysOnItsDevice) {
    korvane::pipewire_audio::PipeWireQueueService queues(connection);
    // Packed 32-bit float in two channels: 8 bytes per frame and per packet, at 48000 frames a
    // second.
    AudioStreamBasicDescription format;
    format.mSampleRate = 48000;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = format.mBytesPerFrame = 8;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 32;
    std::unique_ptr<AudioOutputQueue> queue;
    ASSERT_EQ(queues.newOutput(format, queue), kAudioHardwareNoError);
    // An unknown device uid is refused. The queue then plays on the USB interface.
    EXPECT_EQ(queue->setCurrentDevice("no.such.device"), kAudioHardwareBadDeviceError);
    ASSERT_EQ(queue->setCurrentDevice("usb.if"), kAudioHardwareNoError);
    AudioQueueBuffer* buffer = nullptr;
    // 48000 × 8 × 2 bytes, which is two seconds of stereo frames.
    ASSERT_EQ(queue->allocateBuffer(48000 * 8 * 2, buffer), kAudioHardwareNoError);
    auto* samples = static_cast<float*>(buffer->mAudioData);
    // 96000 frames, written interleaved left and right, fill the whole capacity: 96000 × 2 floats
    // × 4 bytes = 768000 bytes.
    for (std::int64_t i = 0; i < 48000 * 2; ++i) std::tie(samples[2 * i], samples[2 * i + 1]) = std::pair(tone(i)[0], tone(i)[1]);
    buffer->mAudioDataByteSize = buffer->mAudioDataBytesCapacity;
    StreamProbe probe;
    // The monitor starts recording before the queue plays, so the tone's start is caught.
    probe.recordMonitor("usb.if");
    ASSERT_EQ(queue->enqueueBuffer(buffer), kAudioHardwareNoError);
    ASSERT_EQ(queue->start(), kAudioHardwareNoError);
    EXPECT_TRUE(waitUntil([&] {
        const Frame peak = peaks(probe.recorded());
        return peak[0] > 0.45f && peak[1] > 0.2f;
    })) << "the tone was not heard";
    // A right peak below 0.3 shows that the left channel did not spill into it.
    EXPECT_LT(peaks(probe.recorded())[1], 0.3f) << "660 Hz left, 880 Hz right, each on its own channel";
    EXPECT_EQ(queue->dispose(), kAudioHardwareNoError);
    // The same format with 24-bit samples must be refused when a new output queue is made.
    format.mBitsPerChannel = 24;
    EXPECT_EQ(queues.newOutput(format, queue), kAudioDeviceUnsupportedFormatError);
}

TEST_F(PipeWireRouteTest, ARestartedServerEndsTheRouteAndRoutingWorksOnceItIsBack) {
    RouteState* route = start(0, device("builtin.out"));
    ASSERT_TRUE(route);
    // The route's count is sampled after the restart and must not move within 200 ms.
    ASSERT_TRUE(session.restart());
    const auto cycles = RavlinRouteCycles(route);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(RavlinRouteCycles(route), cycles) << "no callback runs on a connection that is gone";
    RavlinRouteStop(route);
    // The built-in output is created again before the new route, this time without a priority.
    addNode("builtin.out", "Built-in Output", "Audio/Sink", "[FL FR]", "device.bus=pci");
    // The backend must see KORVANE's two inputs and the built-in output before the new route
    // starts.
    ASSERT_TRUE(waitUntil([&] { return channels(kKorvane, kAudioObjectPropertyScopeInput) == 2 && device("builtin.out"); }, 15s));
    route = start(0, device("builtin.out"));
    ASSERT_TRUE(route);
    EXPECT_GT(playAndRecord(kKorvane, "builtin.out", true)[0], 0.45f);
    RavlinRouteStop(route);
}

// Many and odd null sinks over a session with no KORVANE device: the whole list, as the shared
// layer enumerates it, once the ports of every node are there.
class PipeWireManyDevicesTest : public ::testing::Test {
protected:
    // description is the node.description as written into SPA JSON, quotes and escapes included.
    // name is the text the listing must give back.
    struct Sink {
        std::string uid;
        std::string description;  // as written in the node's SPA JSON
        std::string name;         // as it should be listed
        std::string positions;
        int channels;
    };

    PipeWireSession session;
};

TEST_F(PipeWireManyDevicesTest, EveryNullSinkIsListedWithItsChannelsAndName) {
    ASSERT_TRUE(session.ready());
    std::vector<Sink> sinks = {
        {"odd.mono", "\"Mono\"", "Mono", "[MONO]", 1},
        {"odd.eight", "\"Eight\"", "Eight", "[FL FR FC LFE RL RR SL SR]", 8},
        {"odd.words", "\"Studio \\\"A\\\" \\\\ Ärger 音響\"", "Studio \"A\" \\ Ärger 音響", "[FL FR]", 2},
    };
    // 100 more sinks, named many.1000 to many.1099. Odd i are mono with one channel, such as
    // many.1001; even i are stereo.
    for (int i = 0; i < 100; ++i) {
        const std::string number = std::to_string(1000 + i);
        const bool mono = i % 2;
        sinks.push_back({"many." + number, "\"Many " + number + "\"", "Many " + number, mono ? "[MONO]" : "[FL FR]",
                         mono ? 1 : 2});
    }
    // One pw-cli for them all, reading its commands from its input: a process each would be most
    // of the test's time. At the end of its input pw-cli quits at once, and on a loaded machine the
    // last few commands were then never carried out: those are made again one by one below.
    std::string script;
    // One create-node line per sink, in the same form that addNode uses.
    for (const Sink& sink : sinks)
        script += "create-node adapter { factory.name=support.null-audio-sink node.name=" + sink.uid +
                  " node.description=" + sink.description + " media.class=Audio/Sink object.linger=true" +
                  " audio.position=" + sink.positions + " }\n";
    const auto commands = session.environment().root() / "commands";
    std::ofstream(commands) << script;
    // sh receives the file's path as $0, so pw-cli reads the script as its input.
    ASSERT_EQ(session.run({"sh", "-c", "pw-cli < \"$0\"", commands.string()}), 0);

    std::string connectionError;
    const std::shared_ptr<korvane::pipewire_audio::GraphConnection> connection =
        korvane::pipewire_audio::GraphConnection::open(connectionError);
    ASSERT_TRUE(connection) << connectionError;
    korvane::pipewire_audio::PipeWireHardware hardware(connection);
    ScopedHardware installed(hardware);

    // Ports come a moment after their node: wait until every sink has its channels.
    const auto mismatches = [&] {
        std::vector<std::string> wrong;
        const auto endpoints = korvane::AudioDeviceInventory::enumerate();
        if (!endpoints) return std::vector<std::string>{"enumerate failed"};
        for (const Sink& sink : sinks) {
            const auto it = std::find_if(endpoints->begin(), endpoints->end(), [&](const auto& e) { return e.uid == sink.uid; });
            if (it == endpoints->end())
                wrong.push_back(sink.uid + " missing");
            else if (it->name != sink.name || it->outputChannels != sink.channels || it->inputChannels != 0)
                wrong.push_back(sink.uid + ": \"" + it->name + "\" " + std::to_string(it->inputChannels) + "/" +
                                std::to_string(it->outputChannels));
        }
        return wrong;
    };
    // The sinks that the backend does not yet know by uid.
    const auto missing = [&] {
        std::vector<const Sink*> gone;
        for (const Sink& sink : sinks)
            if (deviceForUID(hardware, sink.uid) == 0) gone.push_back(&sink);
        return gone;
    };
    // The wait's result is ignored. Whatever is still missing after 5 s is created once more, one
    // pw-cli each, without checking the status.
    waitUntil([&] { return missing().empty(); }, 5s);
    for (const Sink* sink : missing())
        session.run({"pw-cli", "create-node", "adapter",
                     "{ factory.name=support.null-audio-sink node.name=" + sink->uid + " node.description=" +
                         sink->description + " media.class=Audio/Sink object.linger=true audio.position=" +
                         sink->positions + " }"});
    // Allows up to 20 s for the ports of all 103 sinks. On failure the mismatches are printed.
    EXPECT_TRUE(waitUntil([&] { return mismatches().empty(); }, 20s)) << testing::PrintToString(mismatches());
}

}  // namespace

namespace {

TEST_F(PipeWireRouteTest, TheDAWDeviceIsHostedByTheDriverAndOutlivesItsMaker) {
    const std::string uid = "audio.ravlin.daw.YnVpbHRpbi5vdXQ=";
    // The aggregate's description: the built-in output is master, and the subdevices are KORVANE
    // and the built-in output, with drift set to 1 for KORVANE only.
    PropertyList::Dictionary description{
        {"name", "KORVANE + Built-in Output"},
        {"uid", uid},
        {"private", 0},
        {"master", "builtin.out"},
        {"subdevices", PropertyList::Array{PropertyList::Dictionary{{"uid", kKorvane}, {"drift", 1}},
                                           PropertyList::Dictionary{{"uid", "builtin.out"}, {"drift", 0}}}},
    };
    AudioObjectID made = 0;
    ASSERT_EQ(hardware->createAggregateDevice(PropertyList(description), made), kAudioHardwareNoError);
    // The returned id must be the one found by uid.
    EXPECT_EQ(made, device(uid));

    // Its maker goes (the panel quits); another process finds it as the DAW would.
    installed.reset();
    hardware.reset();
    connection.reset();
    std::string error;
    connection = korvane::pipewire_audio::GraphConnection::open(error);
    ASSERT_TRUE(connection) << error;
    hardware = std::make_unique<korvane::pipewire_audio::PipeWireHardware>(connection);
    installed = std::make_unique<ScopedHardware>(*hardware);
    // Four outputs, two from each subdevice, and KORVANE's two inputs.
    ASSERT_TRUE(waitUntil([&] { return channels(uid, kAudioObjectPropertyScopeOutput) == 4; }));
    const AudioObjectID daw = device(uid);
    EXPECT_EQ(channels(uid, kAudioObjectPropertyScopeInput), 2);
    std::uint32_t transport = 0;
    EXPECT_EQ(getProperty(daw, globalAddress(kAudioDevicePropertyTransportType), transport), kAudioHardwareNoError);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);
    PropertyList name;
    PropertyList members;
    EXPECT_EQ(hardware->getPropertyObject(daw, globalAddress(kAudioObjectPropertyName), nullptr, name), kAudioHardwareNoError);
    EXPECT_EQ(*name.string(), "KORVANE + Built-in Output");
    EXPECT_EQ(hardware->getPropertyObject(daw, globalAddress(kAudioAggregateDevicePropertyFullSubDeviceList), nullptr, members),
              kAudioHardwareNoError);
    // Two members, with the built-in output second, as given.
    ASSERT_TRUE(members.array() && members.array()->size() == 2);
    EXPECT_EQ(*(*members.array())[1].string(), "builtin.out");

    ASSERT_EQ(hardware->destroyAggregateDevice(daw), kAudioHardwareNoError);
    // After it is destroyed, no device has its uid.
    EXPECT_EQ(device(uid), 0u);

    // A request that timed out while the driver was stopped is withdrawn: none appears later.
    ::kill(driver->pid(), SIGSTOP);
    // While the driver is stopped, the creation request cannot be served and must fail. Continuing
    // the driver afterwards must not make the device.
    EXPECT_NE(hardware->createAggregateDevice(PropertyList(description), made), kAudioHardwareNoError);
    ::kill(driver->pid(), SIGCONT);
    // Gives the driver time to handle the pending requests it finds when it wakes.
    std::this_thread::sleep_for(1500ms);  // the driver takes both requests at once when it continues
    EXPECT_FALSE(session.nodeId(uid)) << "the device of a failed request appeared";
}

}  // namespace

// The connection itself, with callers on several threads and a server that stalls and dies.
class PipeWireConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready());
        std::string error;
        connection = korvane::pipewire_audio::GraphConnection::open(error);
        ASSERT_TRUE(connection) << error;
    }

    PipeWireSession session;
    std::shared_ptr<korvane::pipewire_audio::GraphConnection> connection;
};

TEST_F(PipeWireConnectionTest, RoundTripsOfTwoThreadsAreAllAnswered) {
    // Answers to both threads' round trips often arrive in one dispatch; neither may be lost.
    std::atomic<int> unanswered = 0;
    // Each thread runs 40 round trips, each under its own lock, and every failed one is counted.
    const auto caller = [&] {
        for (int i = 0; i < 40; ++i) {
            korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
            if (!connection->roundTrip(1.0)) ++unanswered;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(unanswered, 0);
}

TEST_F(PipeWireConnectionTest, ARefusedLinkFailsTheStartAtOnce) {
    // A port that is not there (gone since the ports were listed): the server refuses the link.
    OSStatus status = kAudioHardwareNoError;
    korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
    // Node and port 0xFFFFFF name nothing in the graph. Under the lock, start must return nullptr
    // with an error status instead of waiting.
    const auto filter = korvane::pipewire_audio::RouteFilter::start(
        *connection, 1, {{.node = 0xFFFFFF, .port = 0xFFFFFF, .label = "Gone FL"}}, {},
        [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
           const AudioTimeStamp*, void*) -> OSStatus { return 0; },
        nullptr, status);
    EXPECT_FALSE(filter);
    EXPECT_NE(status, kAudioHardwareNoError);
}

TEST_F(PipeWireConnectionTest, AServerLostWhileAFilterWaitsForItsNodeEndsTheStart) {
    const pid_t server = session.process("pipewire");
    ASSERT_GT(server, 0);
    // While stopped, the server never sends the filter's node id. The killer thread ends it 300 ms
    // later, and start must then give up with a failure.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);  // the node's id never comes while it is stopped
    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        ::kill(server, SIGKILL);
    });
    OSStatus status = kAudioHardwareNoError;
    std::unique_ptr<korvane::pipewire_audio::RouteFilter> filter;
    {
        // The lock is scoped to the start so it is released before the join.
        korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
        filter = korvane::pipewire_audio::RouteFilter::start(
            *connection, 1, {}, {}, [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                       void*) -> OSStatus { return 0; },
            nullptr, status);
    }
    killer.join();
    EXPECT_FALSE(filter);
    EXPECT_NE(status, kAudioHardwareNoError);
}

TEST_F(PipeWireConnectionTest, AWriteTheServerRefusesEndsItsWaitAtOnce) {
    ASSERT_TRUE(session.addNullSink("refusing", "Refusing", ""));
    korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
    std::uint32_t node = 0;
    // Waits under the lock, up to a limit of 10, for the null sink's node id.
    ASSERT_TRUE(connection->waitFor([&] {
        const auto* found = connection->graph().nodeNamed("refusing");
        node = found ? found->id : 0;
        return node != 0;
    }, 10));
    // A Props object is no format: the node refuses it.
    std::array<std::uint8_t, 256> buffer;
    // Builds a Props object carrying mute = true in a 256-byte buffer, to be sent as the node's
    // Format.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
    const auto* notAFormat = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(true)));
    // Sending succeeds; the refusal arrives as the server's answer.
    ASSERT_TRUE(connection->setNodeParam(node, SPA_PARAM_Format, notAFormat));
    // The predicate never becomes true, so only the server's refusal can end the wait before its
    // limit of 60.
    EXPECT_EQ(connection->awaitAnswer(node, [] { return false; }, 60),
              korvane::pipewire_audio::GraphConnection::Answer::refused);
}

TEST_F(PipeWireConnectionTest, AStalledServerIsTreatedAsGoneUntilItAnswersAgain) {
    const pid_t server = session.process("pipewire");
    ASSERT_GT(server, 0);
    // SIGSTOP freezes the server without closing its socket.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    bool stalled = false;
    {
        // A caller waiting on the stopped server is let go once the stall is found, long before its limit.
        korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
        // The wait must end false, and the connection must count as not connected once the stall
        // is found.
        EXPECT_FALSE(connection->waitFor([] { return false; }, 60));
        stalled = !connection->connected();
    }
    ::kill(server, SIGCONT);
    EXPECT_TRUE(stalled);
    // After SIGCONT the connection must report connected again within 10 s, and a round trip must
    // then succeed.
    EXPECT_TRUE(waitUntil([&] {
        korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
        return connection->connected();
    }, 10s));
    korvane::pipewire_audio::GraphConnection::Lock lock(*connection);
    EXPECT_TRUE(connection->roundTrip());
}
