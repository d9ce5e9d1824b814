#pragma once
// Random (version 4) UUIDs in their 36-character lower-case hyphenated form.

#include <string>

namespace orvane {

// Draws from the operating system's random source (buffered per thread).
std::string NewUUID();

}  // namespace orvane
