// Making the configuration path absolute without touching the file system.
#ifndef VORN_APP_ABSPATH_H_
#define VORN_APP_ABSPATH_H_

#include <string>

#include "util/error.h"

namespace app {

// Lexical clean-up of a slash-separated path: no "." or ".." elements, no
// repeated or trailing separators; "" becomes ".". Symbolic links are not
// resolved, so /a/link/.. becomes /a.
std::string CleanPath(const std::string& path);

// path joined to cwd when relative, then cleaned. The file need not exist.
std::string AbsPath(const std::string& path, const std::string& cwd);

// As above with the process's working directory; fails when it cannot be
// determined (for example after it was removed).
util::Result<std::string> AbsPath(const std::string& path);

}  // namespace app

#endif  // VORN_APP_ABSPATH_H_
