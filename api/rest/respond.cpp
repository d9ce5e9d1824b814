/*
 * The Write overloads spell fixed bodies into a JSON writer, and respondError builds an error body
 * that goes through respondJSON into finishJSON. Status, headers and text are set there, after
 * encoding has ended, so a failed encoding can still become a 500 with no half-written JSON.
 */
#include "api/rest/respond.h"

namespace orvane::rest {

void Write(json::Writer& w, const ErrorBody& body) {
  w.BeginObject();
  w.Key("details");
  w.String(body.details);
  w.Key("error");
  w.String(body.error);
  w.EndObject();
}

void Write(json::Writer& w, const CancelConfirmation&) {
  w.BeginObject();
  w.Key("message");
  w.String("notification canceled successfully");
  w.Key("success");
  w.Bool(true);
  w.EndObject();
}

void Write(json::Writer& w, const HealthBody& body) {
  w.BeginObject();
  w.Key("service");
  w.String("orvane");
  w.Key("status");
  w.String("healthy");
  w.Key("time");
  w.Time(body.time);
  w.EndObject();
}

void finishJSON(http::Response& w, int status, std::string&& body, const orvane::Error& encodeError) {
  if (encodeError) {
    w.status = 500;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.body.assign(encodeError.Message());
    w.body.push_back('\n');
    return;
  }
  body.push_back('\n');
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(body);
}

void respondError(http::Response& w, int status, std::string_view message, const orvane::Error& err) {
  // `details` owns a copy it can grow, while `error` only views `message`, whose text must outlive
  // this call. "m" with error "e" gives details "m: e".
  ErrorBody body{std::string(message), message};
  if (err) {
    body.details.append(": ");
    body.details.append(err.Message());
  }
  respondJSON(w, status, body);
}

}  // namespace orvane::rest
