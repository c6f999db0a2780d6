/*
 * Holds the connection to the PipeWire server: a thread loop, its context and core, and the Graph
 * that registry and object events keep up to date. open connects and starts a timer that ticks
 * every 500 ms to reconnect after the core is lost and to ping the server so a stall is noticed;
 * it then makes two round trips before it returns. Other threads, holding the loop's lock, write
 * params or metadata and wait through waitFor, roundTrip or awaitAnswer; loop callbacks call
 * signal to wake them. generation_ counts connections so that a wait spanning a reconnect ends.
 * Users hear of graph changes, removed nodes and a lost connection.
 */
#include "pipewire_audio/graph_connection.h"

#include "pipewire_audio/graph_bound.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace korvane::pipewire_audio {

namespace {

// Stall checks happen only on these ticks, so a stall is reported between 1.5 s and 2 s after its
// ping was sent.
constexpr std::int64_t kRetryNanoseconds = 500'000'000;
// A ping unanswered this long: the server is stalled.
constexpr std::int64_t kStallNanoseconds = 1'500'000'000;

}  // namespace

// pw_init runs once per process. On failure the error text is set and null is returned, and the
// partly built connection is undone by its destructor.
std::unique_ptr<GraphConnection> GraphConnection::open(std::string& error) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    std::unique_ptr<GraphConnection> connection(new GraphConnection);
    connection->loop_ = pw_thread_loop_new("korvane-audio", nullptr);
    if (!connection->loop_) {
        error = "Could not start PipeWire's loop";
        return nullptr;
    }
    // client-rt.conf: the route's callback runs with real-time priority where the user may have it.
    connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_),
                                          pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!connection->context_ || pw_thread_loop_start(connection->loop_) < 0) {
        error = "Could not start PipeWire's loop";
        return nullptr;
    }
    Lock lock(*connection);
    if (!connection->connect()) {
        error = "No PipeWire server answers for this user";
        return nullptr;
    }
    connection->retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(connection->loop_), &onRetry, connection.get());
    timespec interval{0, kRetryNanoseconds};
    // The timer first fires after 500 ms and then repeats every 500 ms.
    pw_loop_update_timer(pw_thread_loop_get_loop(connection->loop_), connection->retry_, &interval, &interval, false);
    // The first round trip brings every global; the second, what the bound objects say of themselves.
    if (!connection->roundTrip() || !connection->roundTrip()) {
        error = "The PipeWire server does not answer";
        return nullptr;
    }
    return connection;
}

// The timer and every PipeWire object are removed with the lock held, so no callback runs
// meanwhile. The loop is stopped before the context it serves is destroyed.
GraphConnection::~GraphConnection() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (retry_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retry_);
    teardown();
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

// Resets the lost, stall and ping state, and bumps generation_ so that a roundTrip begun under the
// earlier connection returns false.
bool GraphConnection::connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return false;
    static const pw_core_events coreEvents = {
        .version = PW_VERSION_CORE_EVENTS, .done = &onCoreDone, .error = &onCoreError};
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS, .global = &onGlobal, .global_remove = &onGlobalRemove};
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    lost_ = false;
    stalled_ = false;
    pingSeq_ = -1;
    ++generation_;
    return true;
}

// Users are told first, while the graph is still whole. Bound objects are released before the
// registry and core they depend on. The graph is then emptied, and structureVersion_ is bumped so
// it is read afresh.
void GraphConnection::teardown() {
    if (!core_) return;
    for (ConnectionUser* user : std::vector(users_)) user->connectionLost();
    for (auto& [id, bound] : bound_) bound->release();
    bound_.clear();
    metadataIds_.clear();
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    pendingSyncs_.clear();
    graph_ = Graph();
    ++structureVersion_;
    signal();
}

// On each tick a lost core is torn down, a missing one is reconnected (and retried on the next
// tick if that fails), and a live one is pinged.
void GraphConnection::onRetry(void* data, uint64_t) {
    auto* self = static_cast<GraphConnection*>(data);
    if (self->lost_) self->teardown();
    if (!self->core_ && self->connect()) pw_core_sync(self->core_, PW_ID_CORE, 0);
    if (self->core_ && !self->lost_) self->ping();
}

// Only one ping is outstanding at a time. If it is sent at 0 s, the ticks at 0.5 s and 1.0 s pass,
// and the tick at 1.5 s declares the stall, which is reported once until the ping is answered.
void GraphConnection::ping() {
    timespec now{};
    pw_thread_loop_get_time(loop_, &now, 0);
    const std::int64_t nanoseconds = SPA_TIMESPEC_TO_NSEC(&now);
    if (pingSeq_ < 0) {
        pingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        pingSentAt_ = nanoseconds;
    } else if (!stalled_ && nanoseconds - pingSentAt_ >= kStallNanoseconds) {
        std::fprintf(stderr, "The PipeWire server does not answer\n");
        stalled_ = true;
        signal();
        notifyUsers();
    }
}

void GraphConnection::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<GraphConnection*>(data);
    if (id != PW_ID_CORE) return;
    // The server answers in the order asked: this answer completes every round trip sent before.
    auto& pending = self->pendingSyncs_;
    // The answered sequence and every one before it are removed from the pending list.
    if (const auto it = std::find(pending.begin(), pending.end(), seq); it != pending.end())
        pending.erase(pending.begin(), it + 1);
    if (seq == self->pingSeq_) {
        self->pingSeq_ = -1;
        if (std::exchange(self->stalled_, false)) {
            std::fprintf(stderr, "The PipeWire server answers again\n");
            ++self->structureVersion_;  // whatever came while it was away is shown afresh
            self->signal();
            self->notifyUsers();
        }
    }
    self->signal();
}

void GraphConnection::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<GraphConnection*>(data);
    // Only a broken pipe on the core marks the connection lost; the next retry tick tears it down
    // and reconnects.
    if (id == PW_ID_CORE && res == -EPIPE) {
        self->lost_ = true;
        self->signal();
    }
}

void GraphConnection::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<GraphConnection*>(data)->bindGlobal(id, type, props);
}

void GraphConnection::onGlobalRemove(void* data, uint32_t id) { static_cast<GraphConnection*>(data)->removeGlobal(id); }

// The deadline is taken from the loop's clock. On the loop thread, or while disconnected, no event
// could arrive, so the wait returns false at once. After a timeout, the condition's last value is
// the answer.
bool GraphConnection::waitFor(const std::function<bool()>& condition, double seconds) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, std::int64_t(seconds * 1e9));
    while (!condition()) {
        if (!connected() || pw_thread_loop_in_thread(loop_)) return false;
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return condition();
    }
    return true;
}

bool GraphConnection::roundTrip(double seconds) {
    if (!connected()) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    pendingSyncs_.push_back(seq);
    const std::uint64_t asked = generation_;
    const bool answered = waitFor(
        [&] { return generation_ != asked || std::find(pendingSyncs_.begin(), pendingSyncs_.end(), seq) == pendingSyncs_.end(); },
        seconds);
    // A reconnect cleared the pending list, so the wait ended without a real answer.
    if (generation_ != asked) return false;
    // A sequence that timed out is dropped so it does not stay in the pending list.
    if (!answered) std::erase(pendingSyncs_, seq);
    return answered;
}

// The refusal count is taken before waiting, so any later refusal of this object is noticed. A
// refusal outranks the condition, and after a timeout a condition that has come to hold still
// counts as shown. An object without a Bound is never refused.
GraphConnection::Answer GraphConnection::awaitAnswer(std::uint32_t object, const std::function<bool()>& condition,
                                                     double seconds) {
    const auto bound = bound_.find(object);
    const std::uint64_t refusals = bound == bound_.end() ? 0 : bound->second->refusals;
    const auto refused = [&] {
        const auto now = bound_.find(object);
        return now != bound_.end() && now->second->refusals != refusals;
    };
    if (waitFor([&] { return condition() || refused(); }, seconds) && !refused()) return Answer::shown;
    return refused() ? Answer::refused : condition() ? Answer::shown : Answer::none;
}

// Returns 0 when no metadata of that name is bound.
std::uint32_t GraphConnection::metadataObject(const std::string& metadata) const {
    const auto id = metadataIds_.find(metadata);
    return id == metadataIds_.end() ? 0 : id->second;
}

bool GraphConnection::hasMetadata(const std::string& metadata) const { return metadataIds_.contains(metadata); }

// Returns false only when disconnected or when the metadata is not bound. True means the write was
// sent, not that it was accepted; its sequence is recorded so that a refusal can be told.
bool GraphConnection::setMetadata(const std::string& metadata, std::uint32_t subject, const char* key,
                                  const char* type, const char* value) {
    const auto id = metadataIds_.find(metadata);
    if (!connected() || id == metadataIds_.end()) return false;
    Bound& bound = *bound_.at(id->second);
    bound.noteWrite(pw_metadata_set_property(reinterpret_cast<pw_metadata*>(bound.proxy), subject, key, type, value));
    return true;
}

bool GraphConnection::setNodeParam(std::uint32_t node, std::uint32_t paramId, const spa_pod* param) {
    const auto it = bound_.find(node);
    if (!connected() || it == bound_.end() || !graph_.nodes.contains(node)) return false;
    const int result = pw_node_set_param(reinterpret_cast<pw_node*>(it->second->proxy), paramId, 0, param);
    it->second->noteWrite(result);
    return result >= 0;
}

bool GraphConnection::setDeviceParam(std::uint32_t device, std::uint32_t paramId, const spa_pod* param) {
    const auto it = bound_.find(device);
    if (!connected() || it == bound_.end() || !graph_.devices.contains(device)) return false;
    const int result = pw_device_set_param(reinterpret_cast<pw_device*>(it->second->proxy), paramId, 0, param);
    it->second->noteWrite(result);
    return result >= 0;
}

// The level is shown at once and recorded as asked, together with the time, so echoes of earlier
// writes are passed over until this level shows, it is refused, or 2 s pass.
void GraphConnection::showWrittenLevel(std::uint32_t node, const std::optional<std::vector<float>>& volumes,
                                       std::optional<bool> mute) {
    const auto it = graph_.nodes.find(node);
    if (it == graph_.nodes.end()) return;
    Node& shown = it->second;
    shown.askedAt = std::chrono::steady_clock::now();
    if (volumes) shown.channelVolumes = *(shown.askedVolumes = volumes);
    if (mute) shown.mute = *(shown.askedMute = mute);
    signal();
}

// Nothing stops a user from being added twice; removeUser then removes every copy.
void GraphConnection::addUser(ConnectionUser* user) { users_.push_back(user); }

void GraphConnection::removeUser(ConnectionUser* user) { std::erase(users_, user); }

void GraphConnection::notifyUsers() {
    for (ConnectionUser* user : std::vector(users_)) user->graphChanged();
}

}  // namespace korvane::pipewire_audio
