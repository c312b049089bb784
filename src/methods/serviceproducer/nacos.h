#pragma once

// The Nacos service-catalogue query: the providers whose names match
// "providers.*" followed by one service name, with their instance counts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "configstore/configer.h"

namespace opsgate {

// One provider of the catalogue answer.
struct ProducerEntry {
  std::string Name;             // "name"
  std::string GroupName;        // "groupName"
  int64_t ClusterCount = 0;     // "clusterCount"
  int64_t IPCount = 0;          // "ipCount"
  int64_t HealthyInstanceCount = 0;  // "healthyInstanceCount"
  std::string TriggerFlag;      // "triggerFlag"
};

// The decoded catalogue answer; Count is the catalogue's own count and need
// not equal the number of listed providers.
struct ProducerJson {
  int64_t Count = 0;                      // "count"
  std::vector<ProducerEntry> ServiceList;  // "serviceList", in answer order
};

// A query's record together with whether the query failed. A failed query
// carries the empty record.
struct ProducerQuery {
  ProducerJson producers;
  Error error;
};

// The catalogue URL for `servicename`, from global.nacosip, global.nacosport,
// global.pageNo, global.pageSize and global.namespaceId. Every value placed in
// the query is percent-encoded; host and port are used as they stand.
std::string NacosCatalogueUrl(const Configer& config, const std::string& servicename);

// Decodes a catalogue answer. Members are matched exactly, else without regard
// to case; a member of the wrong type stays zero while the others are taken.
// Gives the error when the body is not a JSON object at all (an error page,
// for instance); the record is then empty.
Error DecodeProducerJson(std::string_view body, ProducerJson* out);

// Asks Nacos for the providers of `servicename`. The failures of the exchange
// are logged here (the URL cannot be formed, the request cannot be sent, the
// body cannot be read); they and an answer that is no catalogue come back as
// the error, with the empty record.
ProducerQuery QueryServiceproducers(const Configer& config, const std::string& servicename);

// The providers of `servicename`, or the empty record when the query failed.
ProducerJson GetserviceproducerlistJson(const Configer& config, const std::string& servicename);

}  // namespace opsgate
