#pragma once
// The key tree of the configuration: its built-in defaults and the decoding of the merged
// settings into a Config.

#include "internal/config/config.h"
#include "internal/config/loader.h"
#include "internal/platform/errors/error.h"

namespace orvane::config {

// Registers the built-in default of every key that has one.
void setDefaults(Loader& loader);

// Decodes the loader's settings into a new record; the error names the key, not the value.
Result<Config> decodeConfig(Loader& loader);

}  // namespace orvane::config
