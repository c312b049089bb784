#pragma once

#include <string>

#include "server/router.h"

namespace opsgate {

// Listens on `address` ("host:port"; an empty port lets the system choose) and
// serves every connection on a thread of its own with blocking I/O, HTTP/1.1
// keep-alive and no time limits. Returns only when listening fails, with the
// reason in `error`. The wildcard address 0.0.0.0 also takes IPv6 connections
// where the host allows.
void ServeHttp(const std::string& address, const Router& router, std::string* error);

}  // namespace opsgate
