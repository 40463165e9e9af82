// Texts as they appear inside configuration error messages.
#ifndef VORN_CONFIG_QUOTE_H_
#define VORN_CONFIG_QUOTE_H_

#include <string>
#include <string_view>

namespace config {


// One component of a TOML key as TOML would write it: bare when it is made
// only of ASCII letters, digits, "_" and "-", otherwise a quoted basic string.
std::string keyComponent(std::string_view component);

}  // namespace config

#endif  // VORN_CONFIG_QUOTE_H_
