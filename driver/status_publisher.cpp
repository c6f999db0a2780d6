/*
 * Publishes the device's peaks and counters through a PipeWire metadata store that lives in this
 * process and is exported to the server. A 25 ms main-loop timer drives tick, which follows the
 * sink node's id, collects new peaks from DeviceAudio and sends the status only while a reader's
 * wish is current. propertyChanged, the store's listener, renews that wish, re-arms a stopped
 * timer and flags other writers' changes to the status, so that the next tick puts it back.
 */
#include "driver/status_publisher.h"

#include "contract/korvane_status.h"
#include "contract/session_defaults.h"
#include "driver/loop_timer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace korvane::driver {

namespace {

// The timer's first delay and period alike.
constexpr long kPeriodNanoseconds = 25'000'000;
// How long one renewal of a reader's wish keeps the status going out.
constexpr auto kWantedFor = std::chrono::seconds(3);

}  // namespace

std::string statusText(const virtual_device::Peaks& peaks, std::uint64_t publications, std::uint64_t reads) {
    // NaN, infinities, zero and negative peaks become 0.
    const auto level = [](float peak) { return std::isfinite(peak) && peak > 0 ? double(peak) : 0.0; };
    contract::StatusSnapshot snapshot{};
    snapshot[contract::kInputPeakLeft] = level(peaks[0]);
    snapshot[contract::kInputPeakRight] = level(peaks[1]);
    snapshot[contract::kOutputPeakLeft] = level(peaks[2]);
    snapshot[contract::kOutputPeakRight] = level(peaks[3]);
    snapshot[contract::kPeakCounter] = double(publications);
    snapshot[contract::kReadCounter] = double(reads);
    return contract::statusText(snapshot);
}

StatusPublisher::StatusPublisher(pw_core* core, DeviceAudio& audio, std::function<std::uint32_t()> subject)
    : core_(core), audio_(audio), subjectOf_(std::move(subject)) {
    // When the store cannot be made, store_ and metadata_ stay null: setSubject and publish then
    // do nothing, but the timer still runs.
    store_ = pw_context_create_metadata(pw_core_get_context(core_), kMetadataName, nullptr, 0);
    if (store_) {
        metadata_ = pw_impl_metadata_get_implementation(store_);
        static const pw_impl_metadata_events kEvents = {PW_VERSION_IMPL_METADATA_EVENTS, nullptr, nullptr,
                                                        propertyChanged};
        pw_impl_metadata_add_listener(store_, &listener_, &kEvents, this);
        const spa_dict_item items[] = {{PW_KEY_METADATA_NAME, kMetadataName}};
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        exported_ = pw_core_export(core_, PW_TYPE_INTERFACE_Metadata, &dict, metadata_, 0);
    }
    if (!exported_) std::fprintf(stderr, "korvane-driver: could not publish the \"%s\" metadata\n", kMetadataName);
    // Gives status_ a value before the first tick, for propertyChanged to compare against.
    status_ = statusText(peaks_, audio_.publications, audio_.reads.load(std::memory_order_relaxed));
    timer_ = pw_loop_add_timer(mainLoopOf(core_), [](void* data, uint64_t) { static_cast<StatusPublisher*>(data)->tick(); }, this);
    // Armed from the start, matching ticking_'s initial true; since wantedUntil_ starts in the
    // past, the first tick disarms it unless a reader has already asked.
    armTimer(mainLoopOf(core_), timer_, kPeriodNanoseconds, kPeriodNanoseconds);
}

StatusPublisher::~StatusPublisher() {
    if (timer_) pw_loop_destroy_source(mainLoopOf(core_), timer_);
    if (exported_) pw_proxy_destroy(exported_);
    if (store_) {
        spa_hook_remove(&listener_);
        pw_impl_metadata_destroy(store_);
    }
}

void StatusPublisher::setSubject(std::uint32_t sinkNodeId) {
    if (sinkNodeId == subject_) return;
    // Clears the status on the old node, so it does not stay behind on a node that is no longer
    // the sink.
    if (metadata_ && subject_ != SPA_ID_INVALID) pw_metadata_set_property(metadata_, subject_, kStatusKey, nullptr, nullptr);
    subject_ = sinkNodeId;
    publish();
}

// New audio since the last tick raises the publication counter and brings the highest peaks
// since then; otherwise the last peaks stand, and only a change of the read counter is news.
void StatusPublisher::tick() {
    // Asked before the wanted check, so a new sink node takes the status along on the next tick.
    setSubject(subjectOf_());
    const std::uint64_t writes = audio_.processing.writeCount();
    // The publication counter rises only on ticks that saw new writes, and only then are the held
    // peaks taken.
    if (writes != audio_.writesPublished) {
        audio_.writesPublished = writes;
        peaks_ = audio_.processing.takeHeldPeaks();
        ++audio_.publications;
    }
    if (std::chrono::steady_clock::now() >= wantedUntil_) {
        // Nobody reads it: nothing is sent, and the loop is not woken for it until a reader comes.
        disarmTimer(mainLoopOf(core_), timer_);
        ticking_ = false;
        return;
    }
    const std::uint64_t reads = audio_.reads.load(std::memory_order_relaxed);
    const bool news = audio_.publications != publicationsShown_ || reads != readsShown_;
    // Taken before the condition below, so the flag is cleared on every tick that gets this far.
    const bool arrived = std::exchange(readerArrived_, false);
    if (!news && !std::exchange(overwritten_, false) && !arrived) return;  // idle: nothing to format or send
    publicationsShown_ = audio_.publications;
    readsShown_ = reads;
    status_ = statusText(peaks_, audio_.publications, reads);
    publish();
}

void StatusPublisher::publish() {
    if (metadata_ && subject_ != SPA_ID_INVALID)
        pw_metadata_set_property(metadata_, subject_, kStatusKey, contract::kJSONType, status_.c_str());
}

int StatusPublisher::propertyChanged(void* data, uint32_t subject, const char* key, const char* /*type*/,
                                     const char* value) {
    auto& self = *static_cast<StatusPublisher*>(data);
    // Any non-null value on subject 0 renews the wish; a deletion does not.
    if (subject == PW_ID_CORE && key && value && std::strcmp(key, kStatusWantedKey) == 0) {
        const auto now = std::chrono::steady_clock::now();
        // Only a renewal after the wish expired counts as an arrival, which makes the next tick
        // send the status even without news.
        if (now >= self.wantedUntil_) self.readerArrived_ = true;
        self.wantedUntil_ = now + kWantedFor;
        // ticking_ makes repeated renewals leave an armed timer alone.
        if (!std::exchange(self.ticking_, true)) armTimer(mainLoopOf(self.core_), self.timer_, 0, kPeriodNanoseconds);
        return 0;
    }
    // A key of null clears every key of the subject, ours included.
    const bool ours = subject == self.subject_ && (!key || std::strcmp(key, kStatusKey) == 0);
    // Our own publish also arrives here, with a value equal to status_, so it is not flagged; a
    // different value or a deletion is.
    if (ours && (!value || self.status_ != value)) self.overwritten_ = true;
    return 0;
}

}  // namespace korvane::driver
