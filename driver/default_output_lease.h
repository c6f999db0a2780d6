// The lease of the default output: the one owner of the change that makes KORVANE the computer's
// default output while the computer's playback is routed, and of putting back what it replaced.
//
// The session manager remembers "default.configured.audio.sink" of the "default" metadata across
// logins, so KORVANE must never be left there. A client takes the lease by writing
// "korvane.default.lease" on its own client object's subject of the "korvane" metadata; the
// driver records the configured value it finds (its exact text, or its absence) and the output
// that was the default, saves that record, names the holder and configures KORVANE. The lease
// ends when the holder removes the key or the moment its client object goes (a crash, a SIGKILL,
// a logout): the server removes it at once, and the driver clears every key that client wrote.
// The driver then puts the recorded value back, unless someone else has configured another
// output meanwhile (the user's own choice stays). Where the record names no configured value, or
// one that is not the earlier output, the earlier output is named first and the recorded value
// written once the session has switched to it, so the playback returns there and not to whatever
// the session would choose.
//
// A record left by a driver that ended with a lease held (a crash, a logout mid-route) is put
// back when the driver next finds KORVANE configured at its start: on the values the "default"
// metadata holds when first seen, or, when that metadata is new (the session manager has just
// started), on a value set within a few seconds, since the session manager restores its
// remembered value just after it starts. Otherwise the record is dropped: a user may choose
// KORVANE on purpose later, and only a lease is ever put back.
#pragma once

#include "contract/session_defaults.h"
#include "driver/driver_graph.h"
#include "driver/state_directory.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvane::driver {

using contract::kConfiguredSinkKey;
using contract::kDefaultSinkKey;
inline constexpr const char* kDefaultOutputStateFile = "default-output.json";
inline constexpr std::size_t kMaxConfiguredValueBytes = 4096;

// What a lease replaced: the configured value's exact text (nullopt: the key was absent) and the
// node.name of the output that was the default (empty when unknown). Saved as
// {"configured": "<text>" | null, "effective": "<name>"}; a record without "effective" is read as
// one that does not know it.
struct LeaseRecord {
    std::optional<std::string> configured;
    std::string effective;
    bool operator==(const LeaseRecord&) const = default;
};
std::string leaseRecordText(const LeaseRecord& record);
std::optional<LeaseRecord> parseLeaseRecord(const std::string& text, std::string& problem);
// True when a value of the configured key names KORVANE's sink.
bool namesKorvaneSink(const std::string& value);

class DefaultOutputLease {
public:
    // Main loop. `store` is the "korvane" metadata the requests are written to; `graph` tells of
    // clients and nodes; `state` keeps the record. All three outlive the lease.
    DefaultOutputLease(pw_core* core, pw_impl_metadata* store, DriverGraph& graph, const StateDirectory& state);
    ~DefaultOutputLease();
    DefaultOutputLease(const DefaultOutputLease&) = delete;
    DefaultOutputLease& operator=(const DefaultOutputLease&) = delete;

private:
    void handleRequests();
    void request(std::uint32_t client, const std::string& asked);
    void release(std::uint32_t client);
    void refuse(std::uint32_t client, const char* why, const std::string& asked);
    void putBack(const char* event);
    void finish();
    void configure(const std::optional<std::string>& value);
    void name(const std::string& node);
    // Names the holder in the store (nothing: none), as {"client": id, "effective": name}.
    void writeHolder(const std::optional<std::string>& value);
    void seen(const char* key, const char* value);
    void judgeStart(const char* value);
    std::string recordedValue() const;  // for the log
    void save();
    std::optional<LeaseRecord> load();
    void bindDefault(std::uint32_t id);
    void unbindDefault();
    void globalEvent(const DriverGraph::Global& global, bool added);

    static int storeProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    static int defaultProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    static void done(void* data, uint32_t id, int seq);

    pw_core* core_;
    pw_impl_metadata* store_;
    DriverGraph& graph_;
    const StateDirectory& state_;
    spa_hook storeListener_{};
    pw_core* own_ = nullptr;  // binds the "default" metadata (see the constructor)
    pw_registry* ownRegistry_ = nullptr;
    spa_hook coreListener_{};
    DriverGraph::Subscription subscription_;

    pw_metadata* default_ = nullptr;  // the session manager's "default" metadata, bound
    spa_hook defaultListener_{};
    std::uint32_t defaultId_ = SPA_ID_INVALID;
    bool defaultKnown_ = false;               // it has told its values since it was bound
    std::optional<std::string> configured_;  // the configured key's value as last seen
    std::optional<std::string> defaultSink_;  // the name default.audio.sink last showed
    std::optional<std::string> written_;      // the value this driver last configured
    bool othersChoice_ = false;               // a value other than `written_` was seen since

    // Subject → the request, as written (nothing: the lease is returned).
    std::map<std::uint32_t, std::optional<std::string>> pending_;
    spa_source* requestTimer_ = nullptr;
    int refusalsLogged_ = 0;
    std::optional<std::uint32_t> holder_;
    std::optional<std::string> holderText_;  // what this driver wrote as the holder
    std::optional<LeaseRecord> record_;  // as saved: while a lease is held or being put back
    bool finishing_ = false;             // the earlier output is named; the record follows once it plays

    // The look at the start (see above).
    bool lookingAtStart_ = true;
    bool defaultNew_ = false;  // the "default" metadata appeared after the graph was first known
    int defaultSync_ = -1;
    spa_source* windowTimer_ = nullptr;
};

}  // namespace korvane::driver
