#pragma once

#include "background_store.h"
#include "mirror_map.h"

#include <string>

// The background keys as lumara-desktop draws them; they are read and
// watched through the one key store (background_store.h).

// The five background keys as text, defaults filled in for unset ones.
struct BackgroundKeys {
    std::string picture_filename;
    std::string picture_options;
    std::string color_shading_type;
    std::string primary_color;
    std::string secondary_color;
};

// values, with the look of an untouched desktop for what is unset.
BackgroundKeys background_keys_from(const BackgroundValues &values);
