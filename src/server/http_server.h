#pragma once

#include <functional>
#include <string>

#include "server/router.h"

namespace opsgate {

// Listens on `address` ("host:port"; an empty port lets the system choose) and
// serves every connection on a thread of its own with blocking I/O, HTTP/1.1
// keep-alive and no time limits. Returns only when listening fails, with the
// reason in `error`. The wildcard address 0.0.0.0 also takes IPv6 connections
// where the host allows.
// `on_listening`, when set, is told the bound port before the first accept.
void ServeHttp(const std::string& address, const Router& router, std::string* error,
               const std::function<void(unsigned short)>& on_listening = {});

}  // namespace opsgate
