// The configuration store: settings by key over the configuration file.
//
// Each use constructs a fresh object on the spot; every call reads the file
// anew. A write keeps every other line (comments included) and replaces the
// file whole, through the platform, so a crash never leaves half a file.
#pragma once

#include <cstdint>

#include "platform.h"

namespace veltram {

// Largest configuration file the store reads or rewrites.
constexpr uint32_t kConfigFileMax = 16384;

struct ConfigStore {
    explicit ConfigStore(Platform* os) : Os(os) {}

    // Copies the key's text, zero-terminated, into at most `size` bytes.
    // True when found; an absent key leaves the buffer untouched.
    bool GetText(const char* key, char* buffer, int32_t size);
    // True when found and `*value` set; an absent key leaves it untouched.
    bool GetInt(const char* key, int32_t* value);
    // The key of the index-th line that sets one, in file order, as read
    // (at most `size` bytes with its zero). False when there are fewer.
    bool KeyAt(int32_t index, char* key, int32_t size);
    // Stores the value so that later reads return it: 0, or
    // VELTRAM_E_CONFIG_WRITE when the file could not be read whole or
    // written (it is then as it was).
    int32_t SetInt(const char* key, int32_t value);
    int32_t SetText(const char* key, const char* value);

    Platform* Os;
};

}  // namespace veltram
