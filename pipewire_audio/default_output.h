// The default output on PipeWire: `default.audio.sink` of the "default" metadata shows it, and
// `default.configured.audio.sink` (as {"name": "<node.name>"}, type "Spa:String:JSON") is what
// the session manager switches on and remembers across logins.
//
// KORVANE is made the default only through korvane-driver's lease (driver_client.h): the driver
// records what it replaces and puts it back when the lease is returned or this process ends, so
// no process of ours ever has to restore it after another. A physical output chosen while the
// lease is held returns it: when it is the output the lease replaced, the driver's put-back is
// the answer; when that output has gone (unplugged mid-route) and another is chosen instead, the
// other becomes the current default only and the configured value stays the user's, so the
// session returns to the user's own output when it is plugged back. Otherwise the output is
// configured, as a user choosing it would.
//
// Thread contract: as GraphConnection's: the lock held, never on the loop thread.
#pragma once

#include "pipewire_audio/driver_client.h"
#include "pipewire_audio/graph_connection.h"

#include <string>

namespace korvane::pipewire_audio {

class DefaultOutput {
public:
    DefaultOutput(GraphConnection& connection, DriverClient& driver) : connection_(connection), driver_(driver) {}

    // Makes the sink named `name` the default output; answers once the server shows it.
    OSStatus set(const std::string& name);

private:
    // Configures `name` and waits until it plays; `currentOnly` then writes the configured value
    // back as it was.
    OSStatus choose(const std::string& name, bool currentOnly);
    OSStatus failure() const;

    GraphConnection& connection_;
    DriverClient& driver_;
};

}  // namespace korvane::pipewire_audio
