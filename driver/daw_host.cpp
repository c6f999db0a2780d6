/*
 * Makes two null-sink adapter nodes for each DAW device, a 4-channel sink and a stereo source, and
 * keeps passive links between them, KORVANE's nodes and the device's physical output. Create and
 * remove requests are written to subject 0 of the request metadata. They are queued and then
 * handled from a loop timer, which edits the shared device list, makes or drops the nodes and
 * calls `save_`. Proxy events and graph changes only arm a second timer. From it, `reconcile`
 * builds the wanted port pairs from the graph's current view, makes the missing links and destroys
 * its own links that are no longer wanted.
 */
#include "driver/daw_host.h"

#include "driver/korvane_device.h"
#include "driver/loop_timer.h"

#include <nlohmann/json.hpp>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace korvane::driver {

namespace {

// Caps the requests queued between timer runs. A write past the cap is queued only as an overflow
// marker, so its key is still cleared.
constexpr std::size_t kMaxPendingRequests = 16;
// Indices 0–1 go to KORVANE's sink and 2–3 go to the output. Each is paired by index with
// `kStereo` or with a playback port.
constexpr const char* kChannels[] = {"AUX0", "AUX1", "AUX2", "AUX3"};
constexpr const char* kStereo[] = {"FL", "FR"};

}  // namespace

// A proxy of an object the driver made on the server (a node or a link), with what the server
// said of it. The object goes when the proxy does (neither lingers).
struct DawHost::OwnedProxy {
    // The event callbacks use this to arm the owner's reconcile timer.
    DawHost* host = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::uint32_t id = SPA_ID_INVALID;  // the global's, once bound
    bool gone = false;                  // the server removed it
    bool failed = false;                // the server refused it

    // `this` is the listener's data, so the object must stay put: it is held by `unique_ptr` and
    // cannot be copied. The events table is built once and shared by every instance.
    OwnedProxy(DawHost* owner, pw_proxy* made) : host(owner), proxy(made) {
        static const pw_proxy_events kEvents = [] {
            pw_proxy_events events{};
            events.version = PW_VERSION_PROXY_EVENTS;
            // Until this fires, `id` stays invalid, so the node's ports cannot be matched and no
            // links are wanted for it.
            events.bound = [](void* data, uint32_t global) {
                auto& self = *static_cast<OwnedProxy*>(data);
                self.id = global;
                self.host->scheduleReconcile();
            };
            // Setting `gone` makes `sinkId`/`sourceId` report invalid, and `reconcile` erases a
            // gone link.
            events.removed = [](void* data) {
                auto& self = *static_cast<OwnedProxy*>(data);
                self.gone = true;
                self.host->scheduleReconcile();
            };
            // For a link, `reconcile` then moves its pair into `failedLinks_`, so the same refused
            // link is not asked for again on every pass.
            events.error = [](void* data, int, int res, const char* message) {
                auto& self = *static_cast<OwnedProxy*>(data);
                std::fprintf(stderr, "korvane-driver: the server refused a DAW device's %s: %s (%s)\n",
                             pw_proxy_get_type(self.proxy, nullptr), message ? message : "", std::strerror(-res));
                self.failed = true;
                self.host->scheduleReconcile();
            };
            return events;
        }();
        pw_proxy_add_listener(proxy, &listener, &kEvents, this);
    }
    // The hook is removed before the proxy is destroyed, so no event reaches a destroyed object.
    // With linger false, the server object goes too.
    ~OwnedProxy() {
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }
    OwnedProxy(const OwnedProxy&) = delete;
    OwnedProxy& operator=(const OwnedProxy&) = delete;
};

// One device as requested, with its two nodes. Either proxy is null when its creation failed.
struct DawHost::Made {
    DawDevice device;
    std::unique_ptr<OwnedProxy> sink;
    std::unique_ptr<OwnedProxy> source;

    // Invalid while unbound, after removal, or with no proxy. `findPort` then returns invalid and
    // `want` skips the pair.
    std::uint32_t sinkId() const { return sink && !sink->gone ? sink->id : SPA_ID_INVALID; }
    std::uint32_t sourceId() const { return source && !source->gone ? source->id : SPA_ID_INVALID; }
};

DawHost::DawHost(pw_core* core, DriverGraph& graph, pw_impl_metadata* requests, std::vector<DawDevice>& devices,
                 std::function<void()> save, std::function<KorvaneNodes()> korvane)
    : core_(core), graph_(graph), requests_(requests),
      requestsMetadata_(requests ? pw_impl_metadata_get_implementation(requests) : nullptr), devices_(devices),
      save_(std::move(save)), korvane_(std::move(korvane)) {
    // Both timers exist before the metadata listener is added, because `metadataProperty` arms
    // `requestTimer_` at once.
    pw_loop* loop = mainLoopOf(core_);
    requestTimer_ = pw_loop_add_timer(loop, [](void* data, uint64_t) { static_cast<DawHost*>(data)->handleRequests(); }, this);
    reconcileTimer_ = pw_loop_add_timer(loop, [](void* data, uint64_t) { static_cast<DawHost*>(data)->reconcile(); }, this);
    if (requests_) {
        static const pw_impl_metadata_events kEvents = {PW_VERSION_IMPL_METADATA_EVENTS, nullptr, nullptr,
                                                        metadataProperty};
        pw_impl_metadata_add_listener(requests_, &requestsListener_, &kEvents, this);
    }
    subscription_ = graph_.subscribe([this](const DriverGraph::Global& global, bool added) {
        graphChanged(global, added);
    });
    // Nodes are made now, but links wait: they can only be found once the bound events give the
    // ids and arm a reconcile.
    for (const DawDevice& device : devices_) make(device);
}

// The callbacks that arm timers are stopped first, then links go before the nodes they join. The
// timers are destroyed last.
DawHost::~DawHost() {
    if (requests_) spa_hook_remove(&requestsListener_);
    subscription_.reset();
    ownLinks_.clear();
    made_.clear();
    pw_loop* loop = mainLoopOf(core_);
    pw_loop_destroy_source(loop, reconcileTimer_);
    pw_loop_destroy_source(loop, requestTimer_);
}

// Adapter nodes of the null sink: they carry the audio from port to port and keep no clock the
// graph prefers (the lowest driver priority, so any hardware in the same graph drives), and the
// session manager neither links them anywhere nor makes them a default (the lowest priority).
void DawHost::make(const DawDevice& device) {
    // For example, output "speakers" gives a JSON array whose first string is `kSinkName` and
    // whose second is "speakers".
    const std::string subdevices = nlohmann::json::array({kSinkName, device.output}).dump();
    auto made = std::make_unique<Made>();
    made->device = device;
    // The first pass makes the sink named by the UID and the second makes the source named UID +
    // ".input".
    for (const bool sink : {true, false}) {
        const std::string name = sink ? device.uid : device.uid + ".input";
        pw_properties* props = pw_properties_new(
            "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
            device.name.c_str(), PW_KEY_MEDIA_CLASS, sink ? "Audio/Sink" : "Audio/Source/Virtual", PW_KEY_AUDIO_CHANNELS,
            sink ? "4" : "2", SPA_KEY_AUDIO_POSITION, sink ? "[ AUX0 AUX1 AUX2 AUX3 ]" : "[ FL FR ]",
            PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_PRIORITY_SESSION, "-1000", PW_KEY_PRIORITY_DRIVER, "1",
            PW_KEY_OBJECT_LINGER, "false", kSubdevicesKey, subdevices.c_str(), kDawOutputKey, device.output.c_str(),
            nullptr);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        // The device stays in `made_` with that side null. Its IDs read invalid, so links needing
        // that node are not wanted.
        if (!proxy) {
            std::fprintf(stderr, "korvane-driver: could not make the DAW device %s\n", device.uid.c_str());
            continue;
        }
        (sink ? made->sink : made->source) = std::make_unique<OwnedProxy>(this, proxy);
    }
    made_.push_back(std::move(made));
}

// Writes are queued as they arrive and answered from the loop, outside the metadata's own call;
// the keys are cleared once answered, so that the same request written again is news.
int DawHost::metadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    auto& self = *static_cast<DawHost*>(data);
    // A null value is also skipped. This ignores the clear `handleRequests` writes after
    // answering, which would otherwise queue a request of its own.
    if (subject != 0 || !key || !value || (std::strcmp(key, kDawCreateKey) != 0 && std::strcmp(key, kDawRemoveKey) != 0))
        return 0;
    // The 17th and later writes in one batch are refused, but they are still queued so their key
    // gets cleared.
    if (self.pending_.size() >= kMaxPendingRequests) {
        std::fprintf(stderr, "korvane-driver: refused a DAW device request (%s): too many at once\n", key);
        self.pending_.push_back({key, "", "", true});
    } else {
        // No more than one byte past the limit is kept: enough for the check to refuse it.
        self.pending_.push_back({key, type ? type : "", std::string(value, strnlen(value, kMaxDawRequestBytes + 1)), false});
    }
    // A delay of zero answers the requests on the next loop iteration, outside this metadata
    // callback.
    armTimer(mainLoopOf(self.core_), self.requestTimer_, 0);
    return 0;
}

void DawHost::handleRequests() {
    // The vector is cleared after the move because a moved-from vector is not guaranteed empty.
    // Writes arriving meanwhile wait for the next run.
    std::vector<Request> requests = std::move(pending_);
    pending_.clear();
    bool changed = false;
    for (const Request& request : requests) {
        if (request.overflow) continue;
        std::string problem;
        const auto parsed = parseDawRequest(request.key.c_str(), request.type.c_str(), request.value.c_str(), problem);
        if (!parsed) {
            std::fprintf(stderr, "korvane-driver: refused a DAW device request (%s): %s\n", request.key.c_str(),
                         problem.c_str());
            continue;
        }
        const DawDevice& device = parsed->device;
        // Devices are matched by UID, both for create and for remove.
        const auto known = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const DawDevice& d) { return d.uid == device.uid; });
        if (parsed->kind == DawRequest::Kind::create) {
            if (known != devices_.end()) continue;  // made already: the UID, not the name, says which
            // The cap counts the devices already in the list, not the ones in this batch.
            if (devices_.size() >= kMaxDawDevices) {
                std::fprintf(stderr, "korvane-driver: refused a DAW device request (%s): there are %zu already\n",
                             request.key.c_str(), devices_.size());
                continue;
            }
            devices_.push_back(device);
            make(device);
        } else {
            // Removing a UID that is not known changes nothing and does not count as a change.
            if (known == devices_.end()) continue;
            devices_.erase(known);
            // Dropping the `Made` destroys both proxies and so both nodes. Their links are pruned
            // in the next reconcile.
            std::erase_if(made_, [&](const auto& made) { return made->device.uid == device.uid; });
        }
        changed = true;
    }
    // Saving and reconciling happen once per batch, however many requests changed the list.
    if (changed) {
        save_();
        scheduleReconcile();
    }
    // Every key seen in the batch is cleared, refused and overflowing ones included, so the same
    // text written again arrives as news.
    if (requestsMetadata_)
        for (const char* key : {kDawCreateKey, kDawRemoveKey})
            if (std::any_of(requests.begin(), requests.end(), [&](const Request& r) { return r.key == key; }))
                pw_metadata_set_property(requestsMetadata_, 0, key, nullptr, nullptr);
}

void DawHost::scheduleReconcile() { armTimer(mainLoopOf(core_), reconcileTimer_, 0); }

std::uint32_t DawHost::findPort(std::uint32_t node, bool output, bool monitor, const std::string& channel) const {
    // Scans all ports and returns the first match, or invalid when the node is unknown or no port
    // matches.
    if (node == SPA_ID_INVALID) return SPA_ID_INVALID;
    for (const auto& [id, port] : graph_.ports())
        if (port.node == node && port.output == output && port.monitor == monitor && port.channel == channel) return id;
    return SPA_ID_INVALID;
}

// The node's playback ports in their own order, whatever their channels are called.
std::vector<std::uint32_t> DawHost::playbackPorts(std::uint32_t node) const {
    // Sorting by port index gives the node's own order. For example, (index 1, id 80) and (index
    // 0, id 95) give [95, 80].
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // index, id
    for (const auto& [id, port] : graph_.ports())
        if (port.node == node && !port.output) found.emplace_back(port.index, id);
    std::sort(found.begin(), found.end());
    std::vector<std::uint32_t> ids;
    for (const auto& entry : found) ids.push_back(entry.second);
    return ids;
}

std::uint32_t DawHost::outputNode(const std::string& name) const {
    for (const auto& [id, node] : graph_.nodes()) {
        // The device's own sink is also an Audio/Sink, so nodes of any made device are skipped.
        // The first foreign match wins.
        if (node.name != name || node.mediaClass != "Audio/Sink") continue;
        const bool ours = std::any_of(made_.begin(), made_.end(), [id = id](const auto& made) {
            return made->sinkId() == id || made->sourceId() == id;
        });
        if (!ours) return id;
    }
    return SPA_ID_INVALID;
}

void DawHost::link(std::uint32_t outputPort, std::uint32_t inputPort) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", PW_KEY_LINK_PASSIVE, "true", nullptr);
    // `at` throws for an unknown port. Callers pass only ports that `findPort` or `playbackPorts`
    // just found in the same view.
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", graph_.ports().at(outputPort).node);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outputPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", graph_.ports().at(inputPort).node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    // If creation fails, nothing is recorded, so the next reconcile tries the pair again.
    if (proxy) ownLinks_.emplace(PortPair{outputPort, inputPort}, std::make_unique<OwnedProxy>(this, proxy));
}

// The links every device needs with the ports there are now: made when missing, dropped when no
// longer wanted (a device removed, an output replaced). Passive, so that they never keep the
// output or KORVANE running on their own; audio flows once a DAW plays or records.
void DawHost::reconcile() {
    // First, links that failed, are gone or lost a port are pruned. Failed pairs are remembered
    // before they are erased.
    for (auto it = ownLinks_.begin(); it != ownLinks_.end();) {
        const auto& [pair, proxy] = *it;
        if (proxy->failed) failedLinks_.insert(pair);
        const bool portsThere = graph_.ports().contains(pair.first) && graph_.ports().contains(pair.second);
        it = proxy->gone || proxy->failed || !portsThere ? ownLinks_.erase(it) : std::next(it);
    }
    // KORVANE's node ids are asked for on every pass, since they change when its nodes come back.
    const KorvaneNodes korvane = korvane_ ? korvane_() : KorvaneNodes{};
    std::set<PortPair> wanted;
    const auto want = [&](std::uint32_t from, std::uint32_t to) {
        if (from != SPA_ID_INVALID && to != SPA_ID_INVALID) wanted.emplace(from, to);
    };
    for (const auto& made : made_) {
        const std::uint32_t sink = made->sinkId();
        const std::uint32_t source = made->sourceId();
        // For i = 0 and 1, the sink's monitor AUX0/AUX1 feeds KORVANE's sink FL/FR, and KORVANE's
        // source FL/FR feeds the DAW source FL/FR.
        for (int i = 0; i < 2; ++i) {
            want(findPort(sink, true, true, kChannels[i]), findPort(korvane.sink, false, false, kStereo[i]));
            want(findPort(korvane.source, true, false, kStereo[i]), findPort(source, false, false, kStereo[i]));
        }
        if (sink == SPA_ID_INVALID) continue;
        // An output with six playback ports gets AUX2→index 0 and AUX3→index 1. A mono output gets
        // only AUX2. An output that is not found gets none.
        const std::vector<std::uint32_t> playback = playbackPorts(outputNode(made->device.output));
        for (std::size_t i = 0; i < 2 && i < playback.size(); ++i)
            want(findPort(sink, true, true, kChannels[2 + i]), playback[i]);
    }
    // Erasing the entry destroys the proxy, which removes the link from the server.
    std::erase_if(ownLinks_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const PortPair& pair : wanted) {
        // A pair is skipped when it is already ours, was refused, or is already linked by anyone
        // else, so no duplicate link is made.
        if (ownLinks_.contains(pair) || failedLinks_.contains(pair)) continue;
        const bool exists = std::any_of(graph_.links().begin(), graph_.links().end(), [&](const auto& l) { return l.second.ports == pair; });
        if (!exists) link(pair.first, pair.second);
    }
}

// A new link needs nothing of ours; a link gone may be one of ours the user removed.
void DawHost::graphChanged(const DriverGraph::Global& global, bool added) {
    using Kind = DriverGraph::Kind;
    // Other kinds of globals cannot change which links are wanted.
    if (global.kind != Kind::node && global.kind != Kind::port && global.kind != Kind::link) return;
    if (added && global.kind == Kind::link) return;
    // Dropping failed pairs that name a removed id keeps `failedLinks_` from holding pairs for
    // ports that no longer exist.
    if (!added)
        std::erase_if(failedLinks_, [id = global.id](const PortPair& pair) { return pair.first == id || pair.second == id; });
    scheduleReconcile();
}

}  // namespace korvane::driver
