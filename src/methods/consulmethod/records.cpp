/*
 * Decodes request bodies into registration and alarm records. For each record it declares which
 * JSON member fills which field and lets JsonFields do the filling. The single-record helpers are
 * shared, so a record reads the same whether alone or as an element of a values list. Decode
 * functions hand the whole body to DecodeJsonBody and return its Error; Fill functions work on a
 * value that is already parsed and add to the caller's errors.
 */
#include "methods/consulmethod/records.h"

namespace opsgate {

namespace {

void AddRegistrationFields(JsonFields& fields, Registration_nformation* out) {
  // The fields hold pointers into *out, so the filling must happen while out is alive.
  fields.Text("id", &out->Id)
      .Text("group", &out->Group)
      .Text("address", &out->Address)
      .Text("port", &out->Port)
      .Text("tags", &out->Tags)
      .Text("phone", &out->Phone)
      .Text("env", &out->Env)
      .Text("m_type", &out->M_type)
      .Text("App_type", &out->App_type);
}

void FillLabels(const JsonValue& value, Alarm_Labels* out, DecodeErrors& errors) {
  JsonFields fields("Alarm_Labels");
  // The label member is read as "Project" here, while the rule document writes it as "project".
  fields.Text("severity", &out->Severity).Text("env", &out->Env).Text("Project", &out->Project);
  fields.Fill(value, errors);
}

void FillAnnotations(const JsonValue& value, Alarm_Annotations* out, DecodeErrors& errors) {
  JsonFields fields("Alarm_Annotations");
  fields.Text("description", &out->Description).Text("summary", &out->Summary);
  fields.Fill(value, errors);
}

void AddAlarmFields(JsonFields& fields, Registration_Alarm* out) {
  // labels and annotations are nested objects, each filled by its own JsonFields named after its
  // type.
  fields.Text("alert", &out->Alert)
      .Text("expr", &out->Expr)
      .Text("for", &out->For)
      .Custom("labels", [out](const JsonValue& v, DecodeErrors& errors) { FillLabels(v, &out->Labels, errors); })
      .Custom("annotations",
              [out](const JsonValue& v, DecodeErrors& errors) { FillAnnotations(v, &out->Annotations, errors); });
}

// The member "values" of `fields`: a JSON array whose elements each fill a
// fresh record through `fill_one`; it replaces what the list held.
template <typename Record, typename FillOne>
void AddValuesList(JsonFields& fields, const std::string& want, std::vector<Record>* out, FillOne fill_one) {
  // fields is captured by reference, so this lambda may run only while fields exists; each Decode
  // function uses it within one call.
  fields.Custom("values", [&fields, want, out, fill_one](const JsonValue& v, DecodeErrors& errors) {
    // A values member that is not an array is reported as a type error and leaves the list as it
    // was.
    if (!v.is_array()) {
      errors.Add(fields.TypeError(v, "values", want));
      return;
    }
    // The list is cleared only after the array is confirmed, so earlier entries do not mix with
    // the new ones.
    out->clear();
    for (const auto& element : v) {
      out->emplace_back();
      // Each element is filled in place and adds its errors to the same list; an element that
      // fails still stays in the list.
      fill_one(element, &out->back(), errors);
    }
  });
}

}  // namespace

void FillRegistration(const JsonValue& value, Registration_nformation* out, DecodeErrors& errors) {
  JsonFields fields("Registration_nformation");
  AddRegistrationFields(fields, out);
  fields.Fill(value, errors);
}

void FillAlarm(const JsonValue& value, Registration_Alarm* out, DecodeErrors& errors) {
  JsonFields fields("Registration_Alarm");
  AddAlarmFields(fields, out);
  fields.Fill(value, errors);
}

Error DecodeRegistration(std::string_view body, Registration_nformation* out) {
  JsonFields fields("Registration_nformation");
  AddRegistrationFields(fields, out);
  return DecodeJsonBody(body, fields);
}

Error DecodeRegistrations(std::string_view body, Registration_nformations* out) {
  JsonFields fields("Registration_nformations");
  AddValuesList(fields, "[]Registration_nformation", &out->Values, FillRegistration);
  return DecodeJsonBody(body, fields);
}

Error DecodeDownlines(std::string_view body, Ddownline_nformations* out) {
  JsonFields fields("Ddownline_nformations");
  fields.TextList("Itemids", &out->Itemids);
  return DecodeJsonBody(body, fields);
}

Error DecodeAlarm(std::string_view body, Registration_Alarm* out) {
  JsonFields fields("Registration_Alarm");
  AddAlarmFields(fields, out);
  return DecodeJsonBody(body, fields);
}

Error DecodeAlarms(std::string_view body, Registration_Alarms* out) {
  JsonFields fields("Registration_Alarms");
  AddValuesList(fields, "[]Registration_Alarm", &out->Values, FillAlarm);
  return DecodeJsonBody(body, fields);
}

}  // namespace opsgate
