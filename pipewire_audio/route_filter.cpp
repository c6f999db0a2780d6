/*
 * Runs one I/O callback as a PipeWire filter node. start registers the filter with the connection,
 * makeNode builds the node with one mono port per used channel, and link waits for those ports to
 * show in the registry, links each to its member device's port, and checks for refusals with a
 * round trip. onProcess runs on the data thread: it wraps the port buffers as buffer lists and
 * calls the callback. The atomics active_ and inCallback_ let release, connection loss and member
 * removal stop callbacks safely.
 */
#include "pipewire_audio/route_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

// silence_ and discard_ hold this many floats, so capping each cycle at this many frames keeps a
// substitute buffer from being overrun.
constexpr std::uint32_t kMaxFrames = 8192;  // PipeWire's largest quantum
constexpr double kSetupSeconds = 3.0;

AudioBufferList* listIn(std::vector<std::byte>& storage) { return reinterpret_cast<AudioBufferList*>(storage.data()); }

// Sized for at least one buffer, so a scope with no channels still gets a valid list header;
// mNumberBuffers keeps the real count, which may be 0.
std::vector<std::byte> bufferListStorage(std::size_t buffers) {
    std::vector<std::byte> storage(audioBufferListSize(std::uint32_t(std::max<std::size_t>(buffers, 1))));
    listIn(storage)->mNumberBuffers = std::uint32_t(buffers);
    return storage;
}

}  // namespace

// The buffer lists have one slot per channel, used or not, so slot i in onProcess matches
// inputPorts_[i] and outputPorts_[i].
RouteFilter::RouteFilter(GraphConnection& connection, AudioObjectID device, std::vector<ChannelPort> inputs,
                         std::vector<ChannelPort> outputs, AudioDeviceIOProc proc, void* clientData)
    : connection_(connection), device_(device), inputs_(std::move(inputs)), outputs_(std::move(outputs)), proc_(proc),
      clientData_(clientData), inputList_(bufferListStorage(inputs_.size())),
      outputList_(bufferListStorage(outputs_.size())), silence_(kMaxFrames, 0.0f), discard_(kMaxFrames, 0.0f) {}

std::unique_ptr<RouteFilter> RouteFilter::start(GraphConnection& connection, AudioObjectID device,
                                                std::vector<ChannelPort> inputs, std::vector<ChannelPort> outputs,
                                                AudioDeviceIOProc proc, void* clientData, OSStatus& status) {
    std::unique_ptr<RouteFilter> filter(
        new RouteFilter(connection, device, std::move(inputs), std::move(outputs), proc, clientData));
    // Registered before the node exists, so a connection loss or node removal during setup already
    // reaches the filter. On failure the returned nullptr destroys the filter, and its destructor
    // releases it and unregisters it.
    connection.addUser(filter.get());
    status = kAudioHardwareNoError;
    // A missing server gives NotRunning. A failure to build the node or its links gives
    // Unspecified.
    if (!connection.connected()) status = kAudioHardwareNotRunningError;
    else if (!filter->makeNode() || !filter->link()) status = kAudioHardwareUnspecifiedError;
    if (status != kAudioHardwareNoError) return nullptr;
    return filter;
}

RouteFilter::~RouteFilter() {
    release();
    connection_.removeUser(this);
}

bool RouteFilter::makeNode() {
    // Static so the events outlive the listener that points at them.
    static const pw_filter_events events = {
        .version = PW_VERSION_FILTER_EVENTS, .state_changed = &RouteFilter::onStateChanged, .process = &RouteFilter::onProcess};
    // With autoconnect off the session manager leaves the node unlinked; link() makes every link
    // itself.
    filter_ = pw_filter_new(connection_.core(), "KORVANE Routing",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                              PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, "audio.korvane.route",
                                              PW_KEY_NODE_DESCRIPTION, "KORVANE Routing", PW_KEY_NODE_AUTOCONNECT,
                                              "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
    if (!filter_) return false;
    pw_filter_add_listener(filter_, &listener_, &events, this);
    // Named for what each carries: "from USB Microphone FL", "to Speakers FR".
    const auto addPorts = [this](pw_direction direction, const std::vector<ChannelPort>& channels,
                                 std::vector<void*>& ports) {
        for (const ChannelPort& channel : channels) {
            // A null placeholder keeps the port vectors index-aligned with inputs_ and outputs_.
            if (!channel.used) {
                ports.push_back(nullptr);
                continue;
            }
            const std::string name = (direction == PW_DIRECTION_INPUT ? "from " : "to ") + channel.label;
            void* port = pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
                                            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                              PW_KEY_PORT_NAME, name.c_str(), nullptr),
                                            nullptr, 0);
            if (!port) return false;
            ports.push_back(port);
        }
        return true;
    };
    if (!addPorts(PW_DIRECTION_INPUT, inputs_, inputPorts_) || !addPorts(PW_DIRECTION_OUTPUT, outputs_, outputPorts_))
        return false;
    // Set before connecting, so the first cycle already calls the callback.
    active_.store(true, std::memory_order_seq_cst);
    return pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
}

bool RouteFilter::link() {
    // The node's ports appear in the registry shortly after it connects. A connection lost
    // meanwhile has released the node (filter_ is null then) and ends the wait.
    const auto used = [](const std::vector<ChannelPort>& channels) {
        return std::size_t(std::count_if(channels.begin(), channels.end(), [](const ChannelPort& c) { return c.used; }));
    };
    std::uint32_t node = SPA_ID_INVALID;
    // The predicate also ends the wait on a released node or a node error, so setup fails at once
    // instead of after kSetupSeconds. With inputs used as {true, false, true}, it waits for 2
    // input ports on the node.
    const bool ready = connection_.waitFor(
        [&] {
            if (!filter_ || filterError_) return true;
            node = pw_filter_get_node_id(filter_);
            return node != SPA_ID_INVALID && connection_.graph().channelPorts(node, false).size() == used(inputs_) &&
                   connection_.graph().channelPorts(node, true).size() == used(outputs_);
        },
        kSetupSeconds);
    if (!ready || !filter_ || filterError_) return false;
    const auto filterInputs = connection_.graph().channelPorts(node, false);
    const auto filterOutputs = connection_.graph().channelPorts(node, true);
    const auto makeLink = [this](std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode, std::uint32_t inPort) {
        // Links that do not linger go away with this client.
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "link-factory",
                                                                    PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (!proxy) return false;
        static const pw_proxy_events kEvents = {
            .version = PW_VERSION_PROXY_EVENTS, .bound = &RouteFilter::onLinkBound, .error = &RouteFilter::onLinkError};
        // Each Link is boxed so its address, the listener's data, stays fixed while links_ grows.
        auto& link = *links_.emplace_back(std::make_unique<Link>(Link{this, proxy}));
        pw_proxy_add_listener(proxy, &link.listener, &kEvents, &link);
        return true;
    };
    // The filter's ports come in the order they were added: one for each channel used.
    std::size_t port = 0;
    // The counter advances only on used channels. For {true, false, true}, channel 0 links to
    // filterInputs[0] and channel 2 to filterInputs[1].
    for (const ChannelPort& channel : inputs_)
        if (channel.used && !makeLink(channel.node, channel.port, node, filterInputs[port++]->id)) return false;
    port = 0;
    for (const ChannelPort& channel : outputs_)
        if (channel.used && !makeLink(node, filterOutputs[port++]->id, channel.node, channel.port)) return false;
    // A refused link is told before the round trip's answer: the start fails at once.
    return connection_.roundTrip() && linkError_ == 0;
}

// Loop thread: the server refused the node (or ended it in error): a start waiting for it fails
// at once.
void RouteFilter::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char* error) {
    // Other state changes are ignored; only the error state fails a pending start.
    if (state != PW_FILTER_STATE_ERROR) return;
    auto& self = *static_cast<RouteFilter*>(data);
    self.filterError_ = true;
    std::fprintf(stderr, "KORVANE: the route's node failed: %s\n", error ? error : "no reason given");
    // Wakes the waitFor in link so its predicate sees filterError_.
    self.connection_.signal();
}

void RouteFilter::onLinkBound(void* data, uint32_t) { static_cast<Link*>(data)->bound = true; }

// Loop thread: the server refused to make a link (a port that went).
void RouteFilter::onLinkError(void* data, int, int res, const char* message) {
    auto& link = *static_cast<Link*>(data);
    // An error after binding is format negotiation, not a refusal.
    if (link.bound) return;
    // Only the first refusal is kept. A non-negative code becomes -EIO, so linkError_ is never 0
    // after a refusal.
    if (link.owner->linkError_ == 0) link.owner->linkError_ = res < 0 ? res : -EIO;
    std::fprintf(stderr, "KORVANE: a route link was refused: %s\n", message ? message : "no reason given");
}

void RouteFilter::release() {
    // Clearing active_ before reading inCallback_, both seq_cst, means a cycle either sees false
    // and skips the callback, or is counted here and waited for. After the loop no callback can
    // touch the objects freed below.
    active_.store(false, std::memory_order_seq_cst);
    while (inCallback_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    for (const auto& link : links_) {
        // Each hook is removed before its proxy is destroyed, so no late event reaches a freed
        // Link.
        spa_hook_remove(&link->listener);
        pw_proxy_destroy(link->proxy);
    }
    links_.clear();
    if (filter_) {
        spa_hook_remove(&listener_);
        pw_filter_destroy(filter_);
        filter_ = nullptr;
    }
}

// With the server gone every proxy is dropped; running() then reports false.
void RouteFilter::connectionLost() { release(); }

void RouteFilter::nodeRemoved(std::uint32_t node) {
    const auto member = [node](const ChannelPort& channel) { return channel.node == node; };
    // The check covers any channel's node, used or not.
    if (std::any_of(inputs_.begin(), inputs_.end(), member) || std::any_of(outputs_.begin(), outputs_.end(), member))
        active_.store(false, std::memory_order_seq_cst);  // an unplugged member ends the callbacks, as on the platform
}

// Data thread. Allocates, locks and logs nothing.
void RouteFilter::onProcess(void* data, spa_io_position* position) {
    auto* self = static_cast<RouteFilter*>(data);
    // The count is raised before active_ is read; release depends on this order.
    self->inCallback_.fetch_add(1, std::memory_order_seq_cst);
    if (self->active_.load(std::memory_order_seq_cst) && position) {
        // The frame count is the cycle's quantum capped at kMaxFrames. A duration of 1024 gives
        // 1024 frames; 16384 gives 8192.
        const auto frames = std::uint32_t(std::min<std::uint64_t>(position->clock.duration, kMaxFrames));
        AudioBufferList* input = listIn(self->inputList_);
        AudioBufferList* output = listIn(self->outputList_);
        // A channel the callback does not use has no data; one it uses always has a buffer.
        for (std::size_t i = 0; i < self->inputPorts_.size(); ++i) {
            void* port = self->inputPorts_[i];
            void* buffer = port ? pw_filter_get_dsp_buffer(port, frames) : nullptr;
            // A used input with no buffer reads silence_. An unused one gets a zero-size null
            // buffer. Sizes are in bytes, 4 per float sample.
            input->mBuffers[i] = port ? AudioBuffer{1, frames * 4, buffer ? buffer : self->silence_.data()} : AudioBuffer{1, 0, nullptr};
        }
        for (std::size_t i = 0; i < self->outputPorts_.size(); ++i) {
            void* port = self->outputPorts_[i];
            void* buffer = port ? pw_filter_get_dsp_buffer(port, frames) : nullptr;
            // A used output with no buffer gets discard_, so the callback can always write.
            if (port && !buffer) buffer = self->discard_.data();
            // Cleared first so channels the callback does not write carry silence, not stale
            // samples.
            if (buffer) std::memset(buffer, 0, frames * sizeof(float));  // channels the callback leaves alone stay silent
            output->mBuffers[i] = port ? AudioBuffer{1, frames * 4, buffer} : AudioBuffer{1, 0, nullptr};
        }
        // Sample time counts frames delivered since the filter started, paired with the graph
        // clock's nanoseconds. The same stamp serves as now, input time and output time.
        const AudioTimeStamp now{self->sampleTime_, position->clock.nsec};
        self->sampleTime_ += frames;
        self->proc_(self->device_, &now, input, &now, output, &now, self->clientData_);
    }
    // Lowered only after the callback returns, so release cannot free anything mid-call.
    self->inCallback_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace korvane::pipewire_audio
