/*
 * Builds Consul agent URLs from the configured address and escapes a name so that it stays a
 * single path segment.
 */
#include "methods/consulmethod/agenturl.h"

#include "common/urlenc.h"

namespace opsgate {

std::string AgentUrl(const Configer& config, std::string_view api_path) {
  return "http://" + config.ReadText("global.consulipport") + std::string(api_path);
}

std::string AgentPathSegment(std::string_view name) { return PathSegmentEscape(name); }

}  // namespace opsgate
