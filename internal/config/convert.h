#pragma once
// Lenient conversions of configuration values to the types of the record fields. Errors describe
// the problem without quoting the value, which may be a secret; the caller adds the key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/yaml_tree.h"
#include "internal/platform/errors/error.h"

namespace orvane::config {

// Integer text with its base prefix honoured: 0x hexadecimal, 0o or a leading 0 octal, 0b binary,
// an optional sign; the empty text is 0.
Result<std::int64_t> ParseInteger(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and the false forms "0", "f", "F", "FALSE", "false",
// "False" and the empty text.
Result<bool> ParseBool(std::string_view text);

// A number, a boolean (1 or 0) or integer text; a fraction is truncated.
Result<std::int64_t> DecodeInteger(const YamlNode& node);
// A boolean, a number (non-zero is true) or boolean text.
Result<bool> DecodeBool(const YamlNode& node);
// Any scalar; numbers are written in decimal.
Result<std::string> DecodeText(const YamlNode& node);
// Success for a mapping or nothing; otherwise what was found instead.
Error ExpectMapping(const YamlNode& node);

// A sequence of scalars, or a text split at every ",", or a single other scalar.
Result<std::vector<std::string>> DecodeTextList(const YamlNode& node);

}  // namespace orvane::config
