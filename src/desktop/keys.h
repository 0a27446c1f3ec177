#pragma once

#include "mirror_map.h"

#include <string>

// The background keys in the store this process uses (background_store.h):
// GConf through its client, or our GSettings schema.

// The five background keys as text, defaults filled in for unset ones.
struct BackgroundKeys {
    std::string picture_filename;
    std::string picture_options;
    std::string color_shading_type;
    std::string primary_color;
    std::string secondary_color;
};

// The keys as someone set them: unset keys and schema defaults have no
// value. False (said why) when the store cannot be asked: then nothing is
// known, and nothing must be taken for unset.
bool read_set_values(BackgroundValues *values);

// values, with the look of an untouched desktop for what is unset.
BackgroundKeys background_keys_from(const BackgroundValues &values);

// Calls changed(data) from the main loop after any key changed. False (said
// why) when the keys cannot be watched.
bool watch_background_keys(void (*changed)(void *data), void *data);
