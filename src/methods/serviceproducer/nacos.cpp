/*
 * Builds the Nacos catalogue request for one service, sends it and decodes the JSON answer into a
 * ProducerJson. QueryServiceproducers forms the URL with NacosCatalogueUrl and runs the exchange.
 * Transport failures are logged and returned with the empty record; otherwise the body goes to
 * DecodeProducerJson. DecodeProducerJson fills the top-level members and uses FillEntry for each
 * element of serviceList. GetserviceproducerlistJson keeps only the record and drops the error.
 */
#include "methods/serviceproducer/nacos.h"


#include "common/http_client.h"
#include "common/json_decode.h"
#include "common/log.h"
#include "common/urlenc.h"

namespace opsgate {

namespace {

// Binds the six provider members to their JSON names and fills them from one element; problems go
// into `errors`, which DecodeProducerJson never reports.
void FillEntry(const JsonValue& value, ProducerEntry* entry, DecodeErrors& errors) {
  JsonFields fields("ProducerEntry");
  fields.Text("name", &entry->Name)
      .Text("groupName", &entry->GroupName)
      .Int("clusterCount", &entry->ClusterCount)
      .Int("ipCount", &entry->IPCount)
      .Int("healthyInstanceCount", &entry->HealthyInstanceCount)
      .Text("triggerFlag", &entry->TriggerFlag);
  fields.Fill(value, errors);
}

}  // namespace

std::string NacosCatalogueUrl(const Configer& config, const std::string& servicename) {
  // For servicename "order" the query ends in serviceNameParam=providers.*order: the literal
  // "providers.*" is not encoded, only the service name after it.
  return "http://" + config.ReadText("global.nacosip") + ":" + config.ReadText("global.nacosport") +
         "/nacos/v1/ns/catalog/services?hasIpCount=true&withInstances=false&pageNo=" +
         QueryEscape(config.ReadText("global.pageNo")) +
         "&pageSize=" + QueryEscape(config.ReadText("global.pageSize")) +
         "&serviceNameParam=providers.*" + QueryEscape(servicename) +
         "&groupNameParam=&namespaceId=" + QueryEscape(config.ReadText("global.namespaceId"));
}

Error DecodeProducerJson(std::string_view body, ProducerJson* out) {
  *out = ProducerJson{};
  // *out was cleared above, so both failure returns below leave the caller an empty record.
  std::string parse_error;
  // Only the first JSON value of the body is parsed.
  std::optional<JsonValue> value = ParseFirstJsonValue(body, &parse_error);
  if (!value) return Fail(parse_error);
  if (!value->is_object()) return Fail("catalogue answer is a JSON " + JsonTypeName(*value) + ", not an object");

  // Decoding goes into a local record that is moved into *out at the end, so *out stays empty
  // until every member has been read.
  ProducerJson record;
  JsonFields fields("ProducerJson");
  fields.Int("count", &record.Count)
      .Custom("serviceList", [&record, &fields](const JsonValue& v, DecodeErrors& errors) {
        if (!v.is_array()) {
          errors.Add(fields.TypeError(v, "serviceList", "[]ProducerEntry"));
          return;
        }
        record.ServiceList.clear();
        // Entries are appended in answer order, and every element yields one, even an element
        // whose members failed to decode; that entry keeps its defaults.
        for (const JsonValue& element : v) {
          ProducerEntry entry;
          FillEntry(element, &entry, errors);
          record.ServiceList.push_back(std::move(entry));
        }
      });
  DecodeErrors errors;  // type errors leave their fields zero and are not reported
  fields.Fill(*value, errors);
  *out = std::move(record);
  return std::nullopt;
}

ProducerQuery QueryServiceproducers(const Configer& config, const std::string& servicename) {
  ProducerQuery query;
  HttpClientRequest request;
  request.method = "GET";
  request.url = NacosCatalogueUrl(config, servicename);
  HttpClientResult result = HttpExchange(request);
  // Each failure kind logs its own line and returns the default, empty producers together with the
  // client's error text.
  switch (result.error) {
    case HttpClientError::kNone:
      break;
    case HttpClientError::kBadRequest:
      LogLine("wraps ", servicename, "nacos producers url err.");
      query.error = result.error_text;
      return query;
    case HttpClientError::kBodyRead:
      LogLine("read resp error,", servicename, "producers read err.");
      query.error = result.error_text;
      return query;
    case HttpClientError::kTransport:
      LogLine("Get", servicename, "producers err.");
      query.error = result.error_text;
      return query;
  }
  // The status of the answer is not examined; only its body counts.
  query.error = DecodeProducerJson(result.reply.body, &query.producers);
  return query;
}

ProducerJson GetserviceproducerlistJson(const Configer& config, const std::string& servicename) {
  return QueryServiceproducers(config, servicename).producers;
}

}  // namespace opsgate
