// The two error kinds that the reconnection loop tells apart by kind alone,
// never by text: a rejected login (final) and the end of an established
// session (resets the backoff). Both are returned unwrapped.
#ifndef VORN_CLIENT_ERRORS_H_
#define VORN_CLIENT_ERRORS_H_

#include <string>

#include "util/error.h"

namespace client {

enum ErrorKind : int { kFatalError = 1, kSessionError = 2 };

inline util::Error fatalError(std::string msg) { return util::Error::New(std::move(msg), kFatalError); }
inline util::Error sessionError(std::string msg) { return util::Error::New(std::move(msg), kSessionError); }

inline bool IsFatalError(const util::Error& e) { return e.Kind() == kFatalError; }
inline bool IsSessionError(const util::Error& e) { return e.Kind() == kSessionError; }

}  // namespace client

#endif  // VORN_CLIENT_ERRORS_H_
