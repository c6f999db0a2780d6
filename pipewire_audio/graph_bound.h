// What the connection keeps of each global it binds (a node, a Device, a metadata object): the
// listeners whose events keep the connection's Graph up to date, and the writes it sent there,
// so that an error answering one of them is told as its refusal. Private to the connection.
#pragma once

#include "pipewire_audio/graph_connection.h"

#include <pipewire/extensions/metadata.h>

#include <deque>
#include <string>

namespace korvane::pipewire_audio {

struct GraphConnection::Bound {
    GraphConnection* owner = nullptr;
    std::uint32_t id = 0;
    std::string metadataName;  // of a metadata object
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    spa_hook proxyListener{};
    std::deque<int> writes;      // the sequence numbers of the latest writes to it
    std::uint64_t refusals = 0;  // errors the server sent about one of them

    void noteWrite(int result);
    void listenForErrors();
    void release();

    // A refused write: its waiter stops; a level shown before its echo goes back to the server's.
    // Other errors (the enumeration of a param the object does not have) are no refusal.
    static void proxyError(void* data, int seq, int res, const char* message);
    static void nodeInfo(void* data, const pw_node_info* info);
    static void nodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static void deviceInfo(void* data, const pw_device_info* info);
    static int metadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
};

}  // namespace korvane::pipewire_audio
