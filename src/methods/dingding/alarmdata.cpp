/*
 * Decodes the webhook notification into Alarmdata through JsonFields tables, one table per nested
 * record, and renders a filled Alarmdata back as one line of text. DecodeAlarmdata builds the top
 * table, and its custom members hand nested values to FillAlert, FillRecord and FillAnnotations.
 * Those fill fields in place, so whatever decodes is kept when other members fail. Times go
 * through FillTime, which accepts only texts that pass IsRfc3339Time and keeps them as received.
 * Rendering walks the Renderer over the record in declaration order, quoting texts with QuoteText.
 */
#include "methods/dingding/alarmdata.h"

#include "common/json_decode.h"

namespace opsgate {

namespace {

// The zero point in time, shown for a time that the notification left out.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A non-string is reported through the enclosing record's TypeError like any wrong-typed member,
// and an unparsable string is reported with its quoted text. In both cases *out keeps its previous
// value, so a fresh record keeps the time empty and rendering shows kZeroTime.
void FillTime(const JsonValue& v, DecodeErrors& errors, const JsonFields& record, const std::string& name,
              std::string* out) {
  if (!v.is_string()) {
    errors.Add(record.TypeError(v, name, "RFC 3339 time"));
    return;
  }
  const std::string& text = v.get_ref<const std::string&>();
  if (!IsRfc3339Time(text)) {
    errors.Add("json: cannot parse " + QuoteText(text) + " as RFC 3339 time into field Alert." + name);
    return;
  }
  *out = text;
}

// Fills a nested record whose fields `add` registers. JsonFields is built in
// place here because its fillers refer to it.
template <typename AddFields>
void FillRecord(const JsonValue& v, DecodeErrors& errors, const char* record_name, AddFields add) {
  JsonFields fields(record_name);
  add(fields);
  fields.Fill(v, errors);
}

void FillAnnotations(const JsonValue& v, DecodeErrors& errors, AlarmAnnotations* a) {
  FillRecord(v, errors, "Annotations", [a](JsonFields& f) {
    f.Text("description", &a->Description).Text("summary", &a->Summary);
  });
}

// The custom members capture pointers into *alert and a reference to this local table, which
// FillTime needs for its type-error text. Both stay valid because Fill runs before this function
// returns.
void FillAlert(const JsonValue& v, DecodeErrors& errors, AlarmAlert* alert) {
  JsonFields fields("Alert");
  AlarmLabels* l = &alert->Labels;
  fields.Text("status", &alert->Status)
      .Custom("labels",
              [l](const JsonValue& labels, DecodeErrors& e) {
                FillRecord(labels, e, "Labels", [l](JsonFields& f) {
                  f.Text("alertname", &l->Alertname)
                      .Text("app", &l->App)
                      .Text("env", &l->Env)
                      .Text("instance", &l->Instance)
                      .Text("job", &l->Job)
                      .Text("m_type", &l->MType)
                      .Text("phone", &l->Phone)
                      .Text("project", &l->Project)
                      .Text("severity", &l->Severity);
                });
              })
      .Custom("annotations",
              [alert](const JsonValue& a, DecodeErrors& e) { FillAnnotations(a, e, &alert->Annotations); })
      .Custom("startsAt",
              [&fields, alert](const JsonValue& t, DecodeErrors& e) {
                FillTime(t, e, fields, "startsAt", &alert->StartsAt);
              })
      .Custom("endsAt",
              [&fields, alert](const JsonValue& t, DecodeErrors& e) {
                FillTime(t, e, fields, "endsAt", &alert->EndsAt);
              })
      .Text("generatorURL", &alert->GeneratorURL)
      .Text("fingerprint", &alert->Fingerprint);
  fields.Fill(v, errors);
}

// Builds the one-line form: members as Name:value separated by one blank, records in braces, lists
// in brackets. first_ is true right after an opening, so the first member gets no blank, and Close
// and ListClose clear it so the member after them does. Example: Open, Text("A","x"), Name("B"),
// Open, Text("C","y"), Close, Close gives {A:"x" B:{C:"y"}}.
class Renderer {
 public:
  Renderer& Open() {
    out_ += '{';
    first_ = true;
    return *this;
  }
  Renderer& Close() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  // Starts the member `name`; its value follows.
  Renderer& Name(std::string_view name) {
    if (!first_) out_ += ' ';
    out_ += name;
    out_ += ':';
    first_ = false;
    return *this;
  }
  Renderer& Text(std::string_view name, std::string_view value) {
    Name(name);
    out_ += QuoteText(value);
    return *this;
  }
  Renderer& Time(std::string_view name, std::string_view value) {
    Name(name);
    // An unset time prints as kZeroTime without quotes, the same way a received time is written.
    out_ += value.empty() ? kZeroTime : value;
    return *this;
  }
  Renderer& Raw(std::string_view name, std::string_view value) {
    Name(name);
    out_ += value;
    return *this;
  }
  Renderer& Annotations(std::string_view name, const AlarmAnnotations& a) {
    Name(name).Open().Text("Description", a.Description).Text("Summary", a.Summary).Close();
    return *this;
  }
  // Elements of a list are separated by one blank.
  void ListOpen() {
    out_ += '[';
    first_ = true;
  }
  void ListClose() {
    out_ += ']';
    first_ = false;
  }
  // Puts one blank before every list element but the first, then marks the element's start so its
  // own opening gets none. Two elements give [{...} {...}].
  void Separate() {
    if (!first_) out_ += ' ';
    first_ = true;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

// Reads exactly `n` decimal digits starting at `at`. It is false when they run past the end or any
// byte is not a digit, and *value is then untouched; ("2024-05", 5, 2) sets 5.
bool Digits(std::string_view s, size_t at, size_t n, int* value) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

// Month must be 1 to 12 because kDays is indexed by month-1. Leap years follow the Gregorian rule:
// 2000 and 2024 give February 29 days, 1900 gives 28.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Remaining control bytes and DEL become \x and two lowercase hex digits, high nibble
        // first, so byte 0x1b gives \x1b. Bytes 0x80 and up are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool IsRfc3339Time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year is read first, then the length check guarantees that indexes up to 18 exist before
  // the fixed separators are read. A lowercase t is accepted between date and time.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second))
    return false;
  // By short-circuit order the month range is checked before DaysInMonth indexes kDays, so it
  // never reads out of range. Second 60 is rejected.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  size_t at = 19;
  // An optional fraction needs at least one digit ("30." fails) but may have any number of them.
  if (at < s.size() && s[at] == '.') {
    size_t digits_from = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == digits_from) return false;
  }
  // A zone is required: Z or z ending the text, or a sign followed by exactly HH:MM. For
  // "2024-05-01T10:20:30.5+08:00" the fraction ends at 21, the sign sits there, and 21 + 6 equals
  // the length 27.
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  int off_hour, off_minute;
  return (s[at] == '+' || s[at] == '-') && at + 6 == s.size() && Digits(s, at + 1, 2, &off_hour) &&
         s[at + 3] == ':' && Digits(s, at + 4, 2, &off_minute) && off_hour <= 23 && off_minute <= 59;
}

Error DecodeAlarmdata(std::string_view body, Alarmdata* out) {
  JsonFields fields("Alarmdata");
  fields.Text("receiver", &out->Receiver)
      .Text("status", &out->Status)
      .Custom("alerts",
              [&fields, out](const JsonValue& v, DecodeErrors& errors) {
                if (!v.is_array()) {
                  errors.Add(fields.TypeError(v, "alerts", "list of Alert"));
                  return;
                }
                // A later "alerts" member replaces the list rather than appending. Each element is
                // pushed even when some of its fields failed, so the list keeps one entry per
                // element.
                out->Alerts.clear();
                for (const auto& element : v) {
                  AlarmAlert alert;
                  FillAlert(element, errors, &alert);
                  out->Alerts.push_back(std::move(alert));
                }
              })
      .Custom("groupLabels",
              [out](const JsonValue& v, DecodeErrors& errors) {
                FillRecord(v, errors, "GroupLabels",
                           [out](JsonFields& f) { f.Text("alertname", &out->GroupLabels.Alertname); });
              })
      .Custom("commonLabels",
              [out](const JsonValue& v, DecodeErrors& errors) {
                AlarmCommonLabels* l = &out->CommonLabels;
                FillRecord(v, errors, "CommonLabels", [l](JsonFields& f) {
                  f.Text("alertname", &l->Alertname)
                      .Text("app", &l->App)
                      .Text("env", &l->Env)
                      .Text("instance", &l->Instance)
                      .Text("job", &l->Job)
                      .Text("m_type", &l->MType)
                      .Text("project", &l->Project)
                      .Text("severity", &l->Severity);
                });
              })
      .Custom("commonAnnotations",
              [out](const JsonValue& v, DecodeErrors& errors) {
                FillAnnotations(v, errors, &out->CommonAnnotations);
              })
      .Text("externalURL", &out->ExternalURL)
      .Text("version", &out->Version)
      .Text("groupKey", &out->GroupKey)
      .Int("truncatedAlerts", &out->TruncatedAlerts);
  return DecodeJsonBody(body, fields);
}

// TruncatedAlerts goes through Raw, so the number stays unquoted, e.g. TruncatedAlerts:0.
std::string RenderAlarmdata(const Alarmdata& data) {
  Renderer r;
  r.Open().Text("Receiver", data.Receiver).Text("Status", data.Status).Name("Alerts");
  r.ListOpen();
  for (const AlarmAlert& a : data.Alerts) {
    r.Separate();
    const AlarmLabels& l = a.Labels;
    r.Open().Text("Status", a.Status).Name("Labels").Open();
    r.Text("Alertname", l.Alertname)
        .Text("App", l.App)
        .Text("Env", l.Env)
        .Text("Instance", l.Instance)
        .Text("Job", l.Job)
        .Text("MType", l.MType)
        .Text("Phone", l.Phone)
        .Text("Project", l.Project)
        .Text("Severity", l.Severity)
        .Close();
    r.Annotations("Annotations", a.Annotations)
        .Time("StartsAt", a.StartsAt)
        .Time("EndsAt", a.EndsAt)
        .Text("GeneratorURL", a.GeneratorURL)
        .Text("Fingerprint", a.Fingerprint)
        .Close();
  }
  r.ListClose();
  const AlarmCommonLabels& c = data.CommonLabels;
  r.Name("GroupLabels").Open().Text("Alertname", data.GroupLabels.Alertname).Close();
  r.Name("CommonLabels")
      .Open()
      .Text("Alertname", c.Alertname)
      .Text("App", c.App)
      .Text("Env", c.Env)
      .Text("Instance", c.Instance)
      .Text("Job", c.Job)
      .Text("MType", c.MType)
      .Text("Project", c.Project)
      .Text("Severity", c.Severity)
      .Close();
  r.Annotations("CommonAnnotations", data.CommonAnnotations)
      .Text("ExternalURL", data.ExternalURL)
      .Text("Version", data.Version)
      .Text("GroupKey", data.GroupKey)
      .Raw("TruncatedAlerts", std::to_string(data.TruncatedAlerts))
      .Close();
  return r.Take();
}

}  // namespace opsgate
