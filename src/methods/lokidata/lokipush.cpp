/*
 * Decodes a forwarded log record, wraps it as a Loki push body, and formats the time stamps it
 * carries. NewLokiPushData makes one stream labelled with the record's labels and one entry. The
 * entry's nanosecond timestamp and its local-time line prefix come from the same instant.
 * EncodeLokiPushData then writes that structure as JSON, with the labels in a fixed order.
 */
#include "methods/lokidata/lokipush.h"

#include <cstdio>

#include "common/json_decode.h"
#include "common/json_writer.h"

namespace opsgate {

namespace {

// Signed 64-bit nanoseconds cover roughly 292 years on either side of the epoch.
int64_t NanosSinceEpoch(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

void FillLabels(const JsonValue& value, DecodeErrors& errors, LokiRecordLabels* out) {
  JsonFields fields("ReceiveDataUploadedToLoki.Labels");
  fields.Text("project", &out->Project)
      .Text("hostname", &out->Hostname)
      .Text("filename", &out->Filename)
      .Text("host", &out->Host)
      .Text("elasticEnv", &out->ElasticEnv)
      .Text("environment", &out->Environment)
      .Text("job", &out->Job);
  fields.Fill(value, errors);
}

}  // namespace

Error DecodeReceiveDataUploadedToLoki(std::string_view body, ReceiveDataUploadedToLoki* out) {
  JsonFields fields("ReceiveDataUploadedToLoki");
  fields.Text("type", &out->Type)
      .Text("content", &out->Content)
      .Custom("Labels", [out](const JsonValue& v, DecodeErrors& e) { FillLabels(v, e, &out->Labels); });
  return DecodeJsonBody(body, fields);
}

LokiPushData NewLokiPushData(const ReceiveDataUploadedToLoki& record, std::chrono::system_clock::time_point instant) {
  LokiPushData data;
  LokiPushData::Streams entry;
  entry.stream = record.Labels;
  // Each entry is a two-element list: the timestamp, then "<time> <type> <content>". An empty type
  // or content still leaves both blanks.
  entry.values.push_back(
      {CurrentTimestamp(instant), CurrentTimeFormat(instant) + " " + record.Type + " " + record.Content});
  data.streams.push_back(std::move(entry));
  return data;
}

std::string EncodeLokiPushData(const LokiPushData& data) {
  JsonWriter w;
  w.BeginObject().Key("streams").BeginArray();
  for (const auto& entry : data.streams) {
    const LokiPushData::Stream& s = entry.stream;
    w.BeginObject().Key("stream").BeginObject();
    w.Key("project").String(s.Project);
    w.Key("hostname").String(s.Hostname);
    w.Key("filename").String(s.Filename);
    w.Key("host").String(s.Host);
    w.Key("elasticEnv").String(s.ElasticEnv);
    w.Key("environment").String(s.Environment);
    w.Key("job").String(s.Job);
    w.EndObject().Key("values").BeginArray();
    for (const auto& value : entry.values) {
      w.BeginArray();
      for (const auto& text : value) w.String(text);
      w.EndArray();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string FormatLokiLineTime(const std::tm& local, int milliseconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = buf;
  // Zero milliseconds add nothing; otherwise the three padded digits lose their trailing zeros, so
  // 120 gives .12 and 5 gives .005.
  if (milliseconds > 0) {
    std::snprintf(buf, sizeof buf, ".%03d", milliseconds);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text;
}

std::string CurrentTimeFormat(std::chrono::system_clock::time_point instant) {
  int64_t nanos = NanosSinceEpoch(instant);
  int64_t seconds = nanos / 1000000000;
  int64_t rest = nanos % 1000000000;
  // Division truncates toward zero, so an instant before the epoch is moved down one second and
  // given a positive remainder. -1 ns becomes second -1 with 999 milliseconds.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r converts in the process's time zone and writes only into `local`, not into shared
  // static storage.
  localtime_r(&t, &local);
  return FormatLokiLineTime(local, static_cast<int>(rest / 1000000));
}

std::string CurrentTimestamp(std::chrono::system_clock::time_point instant) {
  return std::to_string(NanosSinceEpoch(instant));
}

}  // namespace opsgate
