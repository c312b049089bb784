/*
 * Decodes a Loki range-query answer into LokiQuery_range and extracts its log lines.
 * DecodeLokiQuery_range registers handlers for status and data. FillData, FillStreamResult and
 * FillStream each go one level deeper, registering handlers on a fresh JsonFields and running its
 * Fill. Each level adds type problems to the shared DecodeErrors and carries on, so a malformed
 * member leaves only its own part empty. LokiQueryLines reads the finished tree and takes the
 * second text of each values entry.
 */
#include "methods/lokidata/lokiquery_range.h"

#include "common/json_decode.h"

namespace opsgate {

namespace {

// A list of texts; elements of another kind become empty texts.
std::vector<std::string> TextsOf(const JsonValue& list, const JsonFields& fields, const std::string& name,
                                 DecodeErrors& errors) {
  std::vector<std::string> texts;
  for (const auto& element : list) {
    if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    } else {
      // A null element becomes an empty text with no error; any other non-text adds a type error
      // and is also kept as an empty text, so positions stay aligned with the list.
      if (!element.is_null()) errors.Add(fields.TypeError(element, name, "string"));
      texts.emplace_back();
    }
  }
  return texts;
}

void FillStream(const JsonValue& value, DecodeErrors& errors, LokiQuery_range::StreamLabels* out) {
  JsonFields fields("LokiQuery_range.Data.Result.Stream");
  fields.Text("elasticEnv", &out->ElasticEnv)
      .Text("environment", &out->Environment)
      .Text("filename", &out->Filename)
      .Text("hostname", &out->Hostname)
      .Text("job", &out->Job)
      .Text("project", &out->Project);
  fields.Fill(value, errors);
}

void FillStreamResult(const JsonValue& value, DecodeErrors& errors, LokiQuery_range::StreamResult* out) {
  JsonFields fields("LokiQuery_range.Data.Result");
  fields.Custom("stream", [out](const JsonValue& v, DecodeErrors& e) { FillStream(v, e, &out->Stream); });
  // fields is captured by reference, which holds only because the lambda runs inside fields.Fill
  // below, while fields is still alive.
  fields.Custom("values", [&fields, out](const JsonValue& v, DecodeErrors& e) {
    if (!v.is_array()) {
      e.Add(fields.TypeError(v, "values", "[][]string"));
      return;
    }
    out->Values.clear();
    for (const auto& entry : v) {
      if (entry.is_array()) {
        out->Values.push_back(TextsOf(entry, fields, "values", e));
      } else {
        if (!entry.is_null()) e.Add(fields.TypeError(entry, "values", "[]string"));
        // The placeholder keeps one slot per entry; LokiQueryLines skips it because it holds fewer
        // than two texts.
        out->Values.emplace_back();
      }
    }
  });
  fields.Fill(value, errors);
}

void FillData(const JsonValue& value, DecodeErrors& errors, LokiQuery_range::QueryData* out) {
  JsonFields fields("LokiQuery_range.Data");
  fields.Text("resultType", &out->ResultType);
  fields.Custom("result", [&fields, out](const JsonValue& v, DecodeErrors& e) {
    if (!v.is_array()) {
      e.Add(fields.TypeError(v, "result", "[]Result"));
      return;
    }
    out->Result.clear();
    for (const auto& element : v) {
      out->Result.emplace_back();
      // A null result element stays a default StreamResult with no values and so contributes no
      // lines.
      if (!element.is_null()) FillStreamResult(element, e, &out->Result.back());
    }
  });
  fields.Fill(value, errors);
}

}  // namespace

Error DecodeLokiQuery_range(std::string_view body, LokiQuery_range* out) {
  JsonFields fields("LokiQuery_range");
  fields.Text("status", &out->Status);
  fields.Custom("data", [out](const JsonValue& v, DecodeErrors& e) { FillData(v, e, &out->Data); });
  return DecodeJsonBody(body, fields);
}

std::vector<std::string> LokiQueryLines(const LokiQuery_range& answer) {
  std::vector<std::string> lines;
  for (const auto& stream : answer.Data.Result) {
    for (const auto& value : stream.Values) {
      // An entry such as [timestamp, "disk full"] yields "disk full"; texts after the second are
      // ignored, and entries with zero or one text are dropped.
      if (value.size() >= 2) lines.push_back(value[1]);
    }
  }
  return lines;
}

}  // namespace opsgate
