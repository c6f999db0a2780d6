/*
 * Picks PipeWire or audiosim from an environment variable or, when that is unset, from whether a
 * PipeWire socket accepts a connection. It then builds an AudioSystem whose hardware, queue and
 * capture-permission services share one connection to that backend. On PipeWire it first makes
 * sure the KORVANE sink exists, starting korvane-driver detached and waiting up to five seconds
 * for the sink's ports. With DriverUpkeep::always it also attaches a DriverKeeper that starts the
 * driver again later. Each backend installs its own wording, and connectAudioSystem writes the
 * choice back into the environment before connecting.
 */
#include "system/audio_system.h"

#include "system/driver_keeper.h"

#include "audiosim/client/remote_hardware.h"
#include "audiosim/client/remote_services.h"
#include "pipewire_audio/device_table.h"
#include "pipewire_audio/pipewire_hardware.h"
#include "pipewire_audio/pipewire_services.h"
#include "platform/detached_launch.h"
#include "platform/file_descriptor.h"
#include "platform/wording.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::system {

namespace {

constexpr const char* kDriverProgram = "korvane-driver";
// The wait for the sink's ports after starting the driver, in seconds, passed to waitFor.
constexpr double kDriverWaitSeconds = 5.0;

// An unset and an empty variable both come back as an empty string, and callers treat both alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// korvane-driver beside this program, else the first on PATH; empty when there is none.
std::filesystem::path driverProgram() {
    std::error_code error;
    // /proc/self/exe resolves to this program's own binary, so a driver installed beside it wins
    // over PATH.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && ::access((self.parent_path() / kDriverProgram).c_str(), X_OK) == 0)
        return self.parent_path() / kDriverProgram;
    const std::string path = environment("PATH");
    // Walks PATH split at colons. The `<=` bound lets the entry after the last colon be tried, and
    // capping find's npos at the size ends the walk. Empty and relative entries are skipped:
    // "/usr/bin::bin" tries only /usr/bin.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / kDriverProgram;
        if (end > start && candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool hasKorvaneDevice(pipewire_audio::GraphConnection& connection) {
    // Ready once its channels are there: the ports follow the node.
    const auto* sink = connection.graph().nodeNamed(pipewire_audio::kKorvaneSink);
    return sink && !connection.graph().channelPorts(sink->id, false).empty();
}

// Starts korvane-driver detached; false, said on stderr, when there is none or it cannot start.
bool startDriver() {
    const auto program = driverProgram();
    if (program.empty()) {
        std::fprintf(stderr, "KORVANE: %s is not installed; the KORVANE device is missing\n", kDriverProgram);
        return false;
    }
    // startDetached yields an error text on failure and nothing on success.
    if (const auto failure = platform::startDetached(program)) {
        std::fprintf(stderr, "KORVANE: could not start %s: %s\n", program.c_str(), failure->c_str());
        return false;
    }
    return true;
}

// A first launch finds the device: the driver is started when the session has none.
void startDriverWhenMissing(pipewire_audio::GraphConnection& connection) {
    // The connection stays locked from the presence check through the wait.
    pipewire_audio::GraphConnection::Lock lock(connection);
    // An existing device or a failed start ends here. A wait that times out is not reported, so
    // connecting goes on without the device.
    if (hasKorvaneDevice(connection) || !startDriver()) return;
    connection.waitFor([&] { return hasKorvaneDevice(connection); }, kDriverWaitSeconds);
}

std::optional<AudioSystem> connectPipeWire(std::string& error, DriverUpkeep upkeep) {
    std::shared_ptr<pipewire_audio::GraphConnection> connection = pipewire_audio::GraphConnection::open(error);
    if (!connection) return std::nullopt;
    startDriverWhenMissing(*connection);
    AudioSystem system;
    system.kind = AudioSystemKind::PipeWire;
    // A keeper is made only with DriverUpkeep::always. Its callback logs only a successful start,
    // since startDriver already reports its own failures.
    if (upkeep == DriverUpkeep::always)
        system.driverKeeper = std::make_shared<DriverKeeper>(connection, [] {
            if (startDriver()) std::fprintf(stderr, "KORVANE: %s had ended; started it again\n", kDriverProgram);
        });
    // All three services share the one connection through the shared_ptr.
    system.hardware = std::make_unique<pipewire_audio::PipeWireHardware>(connection);
    system.queues = std::make_unique<pipewire_audio::PipeWireQueueService>(connection);
    system.capturePermission = std::make_unique<pipewire_audio::PipeWireCapturePermission>();
    platform::installWording(platform::kLinuxDesktopWording);
    return system;
}

// No driver is started here. kind keeps its Audiosim default and driverKeeper stays empty.
std::optional<AudioSystem> connectAudiosim(std::string& error) {
    std::shared_ptr<audiosim::DaemonConnection> connection = audiosim::DaemonConnection::open(error);
    if (!connection) return std::nullopt;
    AudioSystem system;
    system.hardware = std::make_unique<audiosim::RemoteHardware>(connection);
    system.queues = std::make_unique<audiosim::RemoteQueueService>(connection);
    system.capturePermission = std::make_unique<audiosim::RemoteCapturePermission>(connection);
    platform::installWording(platform::kMacWording);
    return system;
}

}  // namespace

bool pipewireServerAnswers() {
    // The socket name defaults to pipewire-0, and the directory falls back from
    // PIPEWIRE_RUNTIME_DIR to XDG_RUNTIME_DIR. An absolute PIPEWIRE_REMOTE is used as it is;
    // otherwise XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/pipewire-0.
    std::string remote = environment("PIPEWIRE_REMOTE");
    if (remote.empty()) remote = "pipewire-0";
    std::string directory = environment("PIPEWIRE_RUNTIME_DIR");
    if (directory.empty()) directory = environment("XDG_RUNTIME_DIR");
    const std::string path = remote.starts_with('/') ? remote : directory + "/" + remote;
    sockaddr_un address{};
    if (directory.empty() && !remote.starts_with('/')) return false;
    // The path plus its terminating NUL must fit in sun_path, which the memcpy of size()+1 below
    // relies on.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A successful connect is the whole test; the FileDescriptor closes the socket on return.
    return socket.get() >= 0 && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<AudioSystem> connectAudioSystem(std::string& error, DriverUpkeep upkeep) {
    std::string chosen = environment(kAudioSystemVariable);
    if (chosen.empty()) chosen = pipewireServerAnswers() ? "pipewire" : "audiosim";
    if (chosen != "pipewire" && chosen != "audiosim") {
        error = std::string(kAudioSystemVariable) + " must be \"pipewire\" or \"audiosim\", not \"" + chosen + "\"";
        return std::nullopt;
    }
    ::setenv(kAudioSystemVariable, chosen.c_str(), 1);
    return chosen == "pipewire" ? connectPipeWire(error, upkeep) : connectAudiosim(error);
}

}  // namespace korvane::system
