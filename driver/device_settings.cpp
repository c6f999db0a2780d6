/*
 * Converts between the KORVANE sink's Props pods and DeviceSettings. applyProps folds what a
 * writer put in SPA_PROP_params into a copy of the current settings, and levelWrite sorts the
 * volume and mute properties of a Props object into what is shown and what reaches the audio.
 * buildProps writes the settings back as the object the driver publishes.
 */
#include "driver/device_settings.h"

#include "contract/korvane_props.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace korvane::driver {

DeviceSettings applyProps(const spa_pod* props, DeviceSettings current) {
    // A null pod or a non-Props object returns `current` unchanged.
    if (!props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return current;
    const auto* object = reinterpret_cast<const spa_pod_object*>(props);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key != SPA_PROP_params) continue;
        // Each field of `asked` is optional, and only the fields present overwrite their setting.
        // With several SPA_PROP_params entries, the later ones win key by key.
        const contract::SettingsParams asked = contract::readSettingsParams(&prop->value);
        if (asked.gainDb) current.gainDb = virtual_device::clampGainDb(*asked.gainDb);
        if (asked.mode) current.mode = virtual_device::ChannelMode(*asked.mode);
        if (asked.rate) current.rate = *asked.rate;
    }
    return current;
}

LevelWrite levelWrite(const spa_pod* props) {
    LevelWrite write;
    if (!props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return write;
    // Testing `volumes` first means the child type is read only from a pod that spa_pod_get_array
    // accepted. An array of a non-float type or an empty array counts as at unity.
    const auto offUnity = [](const spa_pod* value) {
        uint32_t count = 0;
        const auto* volumes = static_cast<const float*>(spa_pod_get_array(value, &count));
        const auto* array = reinterpret_cast<const spa_pod_array*>(value);
        return volumes && array->body.child.type == SPA_TYPE_Float &&
               std::any_of(volumes, volumes + count, [](float v) { return v != 1.0f; });
    };
    bool volumeOff = false;  // applied whatever the soft volumes are
    bool softGiven = false;
    bool softOff = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(props);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_volume:
            // A master volume other than 1, such as 0.5, reaches the audio whatever the soft
            // properties say.
            if (float volume; spa_pod_get_float(&prop->value, &volume) == 0 && volume != 1.0f) write.shown = volumeOff = true;
            break;
        case SPA_PROP_mute:
            if (bool mute; spa_pod_get_bool(&prop->value, &mute) == 0 && mute) write.shown = true;
            break;
        case SPA_PROP_channelVolumes:
            if (offUnity(&prop->value)) write.shown = true;
            break;
        case SPA_PROP_softVolumes:
            softGiven = true;
            if (offUnity(&prop->value)) softOff = true;
            break;
        case SPA_PROP_softMute:
            softGiven = true;
            if (bool mute; spa_pod_get_bool(&prop->value, &mute) == 0 && mute) softOff = true;
            break;
        default:
            break;
        }
    }
    // {channelVolumes [0.5, 0.5], softVolumes [1, 1]} is shown but is not audio. {mute true} alone
    // is both shown and audio, since without soft properties the audio follows the shown ones.
    write.audio = volumeOff || (softGiven ? softOff : write.shown);
    return write;
}

const spa_pod* buildProps(spa_pod_builder& builder, const DeviceSettings& settings) {
    spa_pod_frame object;
    spa_pod_frame params;
    // The settings go as a struct of key, value pairs inside SPA_PROP_params. The inner struct
    // must be popped before the object, and the returned pod lives in the builder's buffer.
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&builder, SPA_PROP_params, 0);
    spa_pod_builder_push_struct(&builder, &params);
    spa_pod_builder_string(&builder, kGainKey);
    spa_pod_builder_double(&builder, settings.gainDb);
    spa_pod_builder_string(&builder, kModeKey);
    spa_pod_builder_int(&builder, int32_t(settings.mode));
    spa_pod_builder_string(&builder, kRateKey);
    spa_pod_builder_int(&builder, int32_t(settings.rate));
    spa_pod_builder_pop(&builder, &params);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

}  // namespace korvane::driver
