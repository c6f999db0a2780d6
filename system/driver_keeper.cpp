#include "system/driver_keeper.h"

#include "driver/driver_lock.h"
#include "driver/loop_timer.h"
#include "pipewire_audio/device_table.h"
#include "platform/lock_file.h"

namespace korvane::system {

namespace {

// Time for a driver that reconnects, or that its unit restarts, to make its device again.
constexpr long kGraceNanoseconds = 1'500'000'000;
constexpr long kRetryNanoseconds = 5'000'000'000;
constexpr int kMaximumAttempts = 3;

bool korvanePresent(const pipewire_audio::GraphConnection& connection) {
    return connection.graph().nodeNamed(pipewire_audio::kKorvaneSink) != nullptr;
}

}  // namespace

DriverKeeper::DriverKeeper(std::shared_ptr<pipewire_audio::GraphConnection> connection, std::function<void()> start)
    : connection_(std::move(connection)), start_(std::move(start)) {
    pipewire_audio::GraphConnection::Lock lock(*connection_);
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(connection_->threadLoop()), &DriverKeeper::onTimer, this);
    connection_->addUser(this);
}

DriverKeeper::~DriverKeeper() {
    pipewire_audio::GraphConnection::Lock lock(*connection_);
    connection_->removeUser(this);
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(connection_->threadLoop()), timer_);
}

// Any node that goes may be KORVANE's; once it is gone, later removals change nothing.
void DriverKeeper::nodeRemoved(std::uint32_t) {
    if (!timer_ || watching_ || korvanePresent(*connection_)) return;
    watching_ = true;
    attempts_ = 0;
    driver::armTimer(pw_thread_loop_get_loop(connection_->threadLoop()), timer_, kGraceNanoseconds);
}

void DriverKeeper::onTimer(void* data, std::uint64_t) { static_cast<DriverKeeper*>(data)->check(); }

// Loop thread.
void DriverKeeper::check() {
    if (korvanePresent(*connection_)) {
        watching_ = false;
        return;
    }
    if (connection_->connected()) {
        std::error_code error;
        platform::LockFile::Outcome outcome;
        {
            const platform::LockFile probe = platform::LockFile::acquire(driver::kDriverLockName, error, outcome);
        }  // released before the driver starts, so that it can take the lock
        if (outcome == platform::LockFile::Outcome::acquired) start_();
    }
    if (++attempts_ < kMaximumAttempts)
        driver::armTimer(pw_thread_loop_get_loop(connection_->threadLoop()), timer_, kRetryNanoseconds);
}

}  // namespace korvane::system
