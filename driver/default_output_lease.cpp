#include "driver/default_output_lease.h"

#include "contract/korvane_contract.h"
#include "driver/loop_timer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <utility>

namespace korvane::driver {

using nlohmann::json;

namespace {

constexpr long kStartWindowNanoseconds = 5'000'000'000;
constexpr std::size_t kMaxRecordBytes = 4 * kMaxConfiguredValueBytes;
constexpr std::size_t kMaxRequestBytes = 256;
constexpr std::size_t kMaxPendingSubjects = 64;
constexpr int kMaxRefusalsLogged = 20;  // a client asking again and again does not fill the log
using contract::kJSONType;
using contract::nameIn;
const std::string kKorvaneSink(contract::kDeviceUID);

bool isConfiguredValue(const std::string& value) {
    if (value.size() > kMaxConfiguredValueBytes) return false;
    const json parsed = json::parse(value, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object();
}

// A request is a small JSON object; a refusal the driver wrote, or anything else, is not.
bool isRequest(const char* value) {
    if (!value || std::strlen(value) > kMaxRequestBytes) return false;
    const json parsed = json::parse(value, nullptr, false);
    return parsed.is_object() && !parsed.contains("refused");
}

}  // namespace

std::string leaseRecordText(const LeaseRecord& record) {
    return json{{"configured", record.configured ? json(*record.configured) : json(nullptr)},
                {"effective", record.effective}}
               .dump() +
           "\n";
}

std::optional<LeaseRecord> parseLeaseRecord(const std::string& text, std::string& problem) {
    problem.clear();
    const json root = json::parse(text, nullptr, false);
    const auto configured = root.is_object() ? root.find("configured") : root.end();
    if (root.is_discarded() || !root.is_object() || configured == root.end()) {
        problem = "it is not an object with \"configured\"";
        return std::nullopt;
    }
    LeaseRecord record;
    if (!configured->is_null()) {
        if (!configured->is_string() || !isConfiguredValue(configured->get<std::string>())) {
            problem = "\"configured\" is neither null nor the text of a JSON object";
            return std::nullopt;
        }
        record.configured = configured->get<std::string>();
    }
    if (const auto effective = root.find("effective"); effective != root.end()) {
        if (!effective->is_string() || effective->get<std::string>().size() > kMaxConfiguredValueBytes) {
            problem = "\"effective\" is not a node name";
            return std::nullopt;
        }
        record.effective = effective->get<std::string>();
    }
    return record;
}

bool namesKorvaneSink(const std::string& value) { return nameIn(value) == kKorvaneSink; }

DefaultOutputLease::DefaultOutputLease(pw_core* core, pw_impl_metadata* store, DriverGraph& graph,
                                       const StateDirectory& state)
    : core_(core), store_(store), graph_(graph), state_(state) {
    record_ = load();
    pw_loop* loop = mainLoopOf(core_);
    requestTimer_ = pw_loop_add_timer(loop, [](void* data, uint64_t) {
        static_cast<DefaultOutputLease*>(data)->handleRequests();
    }, this);
    windowTimer_ = pw_loop_add_timer(loop, [](void* data, uint64_t) {
        // The session manager set no value naming KORVANE in time: nothing was left there.
        auto& self = *static_cast<DefaultOutputLease*>(data);
        if (std::exchange(self.lookingAtStart_, false) && self.record_ && !self.holder_ && !self.finishing_) self.finish();
    }, this);
    if (store_) {
        static const pw_impl_metadata_events kEvents = {PW_VERSION_IMPL_METADATA_EVENTS, nullptr, nullptr, storeProperty};
        pw_impl_metadata_add_listener(store_, &storeListener_, &kEvents, this);
    }
    static const pw_core_events kCoreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = done;
        return events;
    }();
    // A connection of its own for the "default" metadata: measured with 0.3.65, a connection that
    // exports the "korvane" metadata and also binds another metadata object stops answering binds
    // of its own export (pw-dump, or a reader of "korvane", waits forever). It binds by the ids
    // the graph tells of, so it keeps no view of its own.
    own_ = pw_context_connect(pw_core_get_context(core_), nullptr, 0);
    ownRegistry_ = own_ ? pw_core_get_registry(own_, PW_VERSION_REGISTRY, 0) : nullptr;
    if (own_) pw_core_add_listener(own_, &coreListener_, &kCoreEvents, this);
    subscription_ = graph_.subscribe([this](const DriverGraph::Global& global, bool added) { globalEvent(global, added); });
    if (const std::uint32_t id = graph_.metadataNamed(contract::kSessionMetadataName); id != SPA_ID_INVALID) bindDefault(id);
}

DefaultOutputLease::~DefaultOutputLease() {
    subscription_.reset();
    unbindDefault();
    if (ownRegistry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(ownRegistry_));
    if (own_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(own_);
    }
    if (store_) spa_hook_remove(&storeListener_);
    pw_loop* loop = mainLoopOf(core_);
    pw_loop_destroy_source(loop, windowTimer_);
    pw_loop_destroy_source(loop, requestTimer_);
}

void DefaultOutputLease::globalEvent(const DriverGraph::Global& global, bool added) {
    using Kind = DriverGraph::Kind;
    if (global.kind == Kind::metadata && global.name == contract::kSessionMetadataName) {
        // The session manager started anew: its new "default" metadata is bound when it appears.
        if (added && !default_) bindDefault(global.id);
        if (!added && global.id == defaultId_) unbindDefault();
    } else if (global.kind == Kind::node && !added && finishing_ && record_ && global.name == record_->effective) {
        // The earlier output went before the session switched to it: the record is all there is.
        configure(record_->configured);
        finish();
    }
}

void DefaultOutputLease::bindDefault(std::uint32_t id) {
    default_ = static_cast<pw_metadata*>(
        ownRegistry_ ? pw_registry_bind(ownRegistry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0) : nullptr);
    if (!default_) return;
    defaultId_ = id;
    defaultKnown_ = false;
    static const pw_metadata_events kEvents = {PW_VERSION_METADATA_EVENTS, defaultProperty};
    pw_metadata_add_listener(default_, &defaultListener_, &kEvents, this);
    defaultNew_ = graph_.known();
    if (defaultNew_) armTimer(mainLoopOf(core_), windowTimer_, kStartWindowNanoseconds);
    defaultSync_ = pw_core_sync(own_, PW_ID_CORE, 0);
}

void DefaultOutputLease::unbindDefault() {
    if (!default_) return;
    spa_hook_remove(&defaultListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(default_));
    default_ = nullptr;
    defaultId_ = SPA_ID_INVALID;
    configured_.reset();
    defaultSink_.reset();
}

void DefaultOutputLease::done(void* data, uint32_t id, int seq) {
    auto& self = *static_cast<DefaultOutputLease*>(data);
    if (id != PW_ID_CORE || seq != self.defaultSync_) return;
    // The metadata has told its values: requests waiting for them are taken, and when it was
    // already there, the look at the start is over.
    self.defaultKnown_ = true;
    if (!self.pending_.empty()) armTimer(mainLoopOf(self.core_), self.requestTimer_, 0);
    if (!self.defaultNew_ && self.lookingAtStart_) self.judgeStart(nullptr);
}

// Requests are taken from the loop, outside the store's own event: answering one writes to it.
// Only the server's own objects can be subjects of a write, so the pending set is bounded by the
// graph; a flood beyond it is dropped unanswered.
int DefaultOutputLease::storeProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto& self = *static_cast<DefaultOutputLease*>(data);
    const bool asks = key && isRequest(value);
    if (subject == PW_ID_CORE) {
        if (key && std::strcmp(key, contract::kDefaultHolderKey) != 0) return 0;
        const std::optional<std::string> now = key && value ? std::optional<std::string>(value) : std::nullopt;
        if (now == self.holderText_) return 0;  // what this driver wrote
    } else if (key && std::strcmp(key, contract::kDefaultLeaseKey) != 0) {
        return 0;
    }
    if (!self.pending_.contains(subject) && self.pending_.size() >= kMaxPendingSubjects && self.holder_ != subject)
        return 0;
    self.pending_[subject] = asks ? std::optional<std::string>(value) : std::nullopt;
    armTimer(mainLoopOf(self.core_), self.requestTimer_, 0);
    return 0;
}

void DefaultOutputLease::handleRequests() {
    // A lease granted before the session's values are known would record nothing to put back.
    if (default_ && !defaultKnown_) return;
    for (const auto& [subject, asks] : std::exchange(pending_, {})) {
        if (subject == PW_ID_CORE)
            writeHolder(holderText_);  // someone else wrote it: only the driver names the holder
        else if (asks)
            request(subject, *asks);
        else
            release(subject);
    }
}

void DefaultOutputLease::request(std::uint32_t client, const std::string& asked) {
    if (holder_ == client) return;
    if (!graph_.hasClient(client)) return refuse(client, "no such client", asked);
    if (holder_) return refuse(client, "another client holds the lease", asked);
    if (!default_) return refuse(client, "no session manager runs", asked);
    holder_ = client;
    if (!record_) {
        // A value naming KORVANE is not the user's to get back (a sink made anew, not yet chosen).
        // Nor is anything but the text of a small JSON object (any client may write that key).
        const bool keepable = configured_ && !namesKorvaneSink(*configured_) && isConfiguredValue(*configured_);
        record_ = LeaseRecord{keepable ? configured_ : std::nullopt,
                              defaultSink_ && *defaultSink_ != kKorvaneSink ? *defaultSink_ : std::string()};
        save();
    }
    finishing_ = false;  // a put-back not yet finished keeps the record of what came before it
    lookingAtStart_ = false;
    writeHolder(json{{"client", client}, {"effective", record_->effective}}.dump());
    name(kKorvaneSink);
    std::printf("korvane-driver: client %u holds the default output\n", client);
    std::fflush(stdout);
}

// The refusal repeats the request's "request" member, so that the client tells it from the
// refusal of an earlier request.
void DefaultOutputLease::refuse(std::uint32_t client, const char* why, const std::string& asked) {
    if (refusalsLogged_ < kMaxRefusalsLogged && ++refusalsLogged_)
        std::fprintf(stderr, "korvane-driver: refused the default output to client %u: %s\n", client, why);
    if (!store_ || !graph_.hasClient(client)) return;
    json refusal{{"refused", why}};
    if (const json request = json::parse(asked, nullptr, false); request.is_object() && request.contains("request"))
        refusal["request"] = request["request"];
    pw_impl_metadata_set_property(store_, client, contract::kDefaultLeaseKey, kJSONType, refusal.dump().c_str());
}

void DefaultOutputLease::release(std::uint32_t client) {
    if (holder_ != client) return;
    holder_.reset();
    putBack(("client " + std::to_string(client) + " returned the default output").c_str());
    // Until the earlier output plays, the holder is named as returning it.
    if (finishing_)
        writeHolder(json{{"client", client}, {"effective", record_->effective}, {"returning", true}}.dump());
}

void DefaultOutputLease::writeHolder(const std::optional<std::string>& value) {
    holderText_ = value;
    if (store_)
        pw_impl_metadata_set_property(store_, PW_ID_CORE, contract::kDefaultHolderKey, value ? kJSONType : nullptr,
                                      value ? value->c_str() : nullptr);
}

// The user's own choice made meanwhile stays; so does a value the session has not shown yet.
void DefaultOutputLease::putBack(const char* event) {
    if (!record_) return finish();
    if (!default_) {
        // No session manager to write to (it ended first, as at a logout, or is restarting): the
        // record waits for the next, which sets its remembered value as it starts, and the look
        // at the start puts it back then.
        std::printf("korvane-driver: %s; no session manager runs, so %s is put back when one starts\n", event,
                    recordedValue().c_str());
        std::fflush(stdout);
        lookingAtStart_ = true;
        if (!holder_) writeHolder(std::nullopt);
        return;
    }
    // Another value configured meanwhile is the user's choice; one naming KORVANE never is (an
    // echo of this driver's own write that came late).
    const bool keep = othersChoice_ && !(configured_ && namesKorvaneSink(*configured_));
    std::printf("korvane-driver: %s; %s%s\n", event, keep ? "the output configured meanwhile stays" : "put back ",
                keep ? "" : recordedValue().c_str());
    std::fflush(stdout);
    if (keep) {
        finish();
        return;
    }
    const LeaseRecord& earlier = *record_;
    const bool present = !earlier.effective.empty() && graph_.nodeNamed(earlier.effective) != SPA_ID_INVALID;
    const bool namesEarlier = earlier.configured && nameIn(*earlier.configured) == earlier.effective;
    if (present && !namesEarlier && defaultSink_ != earlier.effective) {
        name(earlier.effective);
        finishing_ = true;  // seen() writes the record once the session plays there
        return;
    }
    configure(earlier.configured);
    finish();
}

void DefaultOutputLease::finish() {
    finishing_ = false;
    record_.reset();
    if (!holder_) writeHolder(std::nullopt);
    if (const std::string error = state_.remove(kDefaultOutputStateFile); !error.empty())
        std::fprintf(stderr, "korvane-driver: %s\n", error.c_str());
}

void DefaultOutputLease::configure(const std::optional<std::string>& value) {
    if (!default_) return;
    written_ = value;
    othersChoice_ = false;
    pw_metadata_set_property(default_, PW_ID_CORE, kConfiguredSinkKey, value ? kJSONType : nullptr,
                             value ? value->c_str() : nullptr);
}

void DefaultOutputLease::name(const std::string& node) { configure(contract::namingValue(node, configured_)); }

int DefaultOutputLease::defaultProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto& self = *static_cast<DefaultOutputLease*>(data);
    if (subject == PW_ID_CORE) self.seen(key, value);  // a null key clears every key
    return 0;
}

void DefaultOutputLease::seen(const char* key, const char* value) {
    if (!key || std::strcmp(key, kConfiguredSinkKey) == 0) {
        configured_ = value && key ? std::optional<std::string>(value) : std::nullopt;
        if (configured_ != written_) othersChoice_ = true;
        if (lookingAtStart_) judgeStart(key ? value : nullptr);
    }
    if (!key || std::strcmp(key, kDefaultSinkKey) == 0) {
        defaultSink_ = key && value ? nameIn(value) : std::nullopt;
    }
    if (finishing_ && record_ && (othersChoice_ || defaultSink_ == record_->effective)) {
        if (!othersChoice_) configure(record_->configured);
        finish();
    }
}

// An absence seen while looking at the start is no news: a session manager that has just started
// sets its remembered value a moment later, and the record would be dropped before it did.
void DefaultOutputLease::judgeStart(const char* value) {
    if (value && namesKorvaneSink(value)) {
        lookingAtStart_ = false;
        if (record_ && !holder_) {
            written_ = configured_;
            othersChoice_ = false;
            putBack("the default output was left on KORVANE");
        }
        return;
    }
    if (!value && defaultNew_) return;
    lookingAtStart_ = false;
    if (record_ && !holder_) finish();
}

std::string DefaultOutputLease::recordedValue() const {
    if (!record_) return "nothing";
    return record_->configured ? *record_->configured : "the session's own choice";
}

void DefaultOutputLease::save() {
    if (const std::string error = state_.write(kDefaultOutputStateFile, leaseRecordText(*record_)); !error.empty())
        std::fprintf(stderr, "korvane-driver: %s\n", error.c_str());
}

std::optional<LeaseRecord> DefaultOutputLease::load() {
    const StateDirectory::Read read = state_.read(kDefaultOutputStateFile, kMaxRecordBytes);
    std::string problem = read.problem;
    if (read.outcome == StateDirectory::Read::Outcome::absent) return std::nullopt;
    if (read.outcome == StateDirectory::Read::Outcome::read) {
        if (auto record = parseLeaseRecord(read.text, problem)) return record;
    }
    std::fprintf(stderr, "korvane-driver: %s is not a record of the default output: %s. %s\n",
                 (state_.path() / kDefaultOutputStateFile).c_str(), problem.c_str(),
                 state_.setAside(kDefaultOutputStateFile).c_str());
    return std::nullopt;
}

}  // namespace korvane::driver
