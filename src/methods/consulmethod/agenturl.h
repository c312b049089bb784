#pragma once

// URLs of the Consul agent's HTTP API.

#include <string>
#include <string_view>

#include "configstore/configer.h"

namespace opsgate {

// "http://" and global.consulipport, read now, followed by `api_path`.
std::string AgentUrl(const Configer& config, std::string_view api_path);

// `name` as one path segment: ASCII letters, digits and "-._~" stay, every
// other byte becomes %XX, and a name of "." or ".." has its dots encoded too,
// so that no name reaches another path or adds a query.
std::string AgentPathSegment(std::string_view name);

}  // namespace opsgate
