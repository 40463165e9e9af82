// The wire protocol in one include: message records and type bytes
// (messages.h), their JSON bodies (json.h) and frames (frame.h).
#ifndef VORN_MSG_MSG_H_
#define VORN_MSG_MSG_H_

#include "msg/frame.h"
#include "msg/json.h"
#include "msg/messages.h"

#endif  // VORN_MSG_MSG_H_
