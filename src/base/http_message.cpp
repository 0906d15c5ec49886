/*
 * Implements the header list, the request builders and the fixed texts that go with errors and
 * status codes. Headers live in a plain vector that is searched linearly, and lookups, removals
 * and replacements share one ASCII-only comparison. The static request makers return a request by
 * value, and the chained setters change that same object and return it, so calls can be strung
 * together. The body setters store finished text in the request and replace the matching
 * Content-Type; nothing is sent from here.
 */
#include "base/http_message.h"

#include "base/strcat.h"
#include "base/url_encoding.h"

namespace zorvi::base {
namespace {

// Works on ASCII alone, whatever the locale: 'A' (65) becomes 'a' (97), while bytes outside A to Z
// pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// ---- HttpHeaders

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Different lengths can never match, and this check also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Every older entry of that name goes, whatever its case, and the new one is put at the end, so a
// replaced header loses its former place in the order.
void HttpHeaders::set(std::string name, std::string value) {
  // This must come before the add, which moves from name and would also have its own new entry
  // erased if the order were turned round.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equals_ignore_ascii_case(e.first, name); });
}

// Returns a copy, so the result stays valid when the list changes later.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (equals_ignore_ascii_case(n, name)) out.push_back(v);
  }
  return out;
}

// A header that is present with an empty value still counts, because get returns an empty string
// for it and not nullopt.
bool HttpHeaders::contains(std::string_view name) const { return get(name).has_value(); }

// ---- HttpRequest

namespace {
// The method is stored exactly as given and not checked here; Transfer::prepare refuses one that
// is not a token.
HttpRequest with_method(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}
}  // namespace

HttpRequest HttpRequest::get(std::string url) { return with_method("GET", std::move(url)); }
HttpRequest HttpRequest::post(std::string url) { return with_method("POST", std::move(url)); }
HttpRequest HttpRequest::put(std::string url) { return with_method("PUT", std::move(url)); }
HttpRequest HttpRequest::del(std::string url) { return with_method("DELETE", std::move(url)); }

// Adds without replacing, so calling it twice with one name sends both values; bearer and the body
// setters replace instead.
HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
  headers.set("Authorization", cat("Bearer ", token));
  return *this;
}

// Replaces the body and any Content-Type set earlier, so a caller who wants another type must set
// it after this call.
HttpRequest& HttpRequest::json_body(const Json& value) {
  body = to_compact(value);
  headers.set("Content-Type", "application/json");
  return *this;
}

HttpRequest& HttpRequest::json_body(const OrderedJson& value) {
  body = to_compact(value);
  headers.set("Content-Type", "application/json");
  return *this;
}

// Encoding happens at once, so later changes to fields do not reach the request.
HttpRequest& HttpRequest::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = serialize_form_urlencoded(fields);
  headers.set("Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

// ---- texts

std::string_view http_error_kind_text(HttpErrorKind kind) {
  // There is no default case, so a compiler can warn when a new kind lacks a text. The return
  // after the switch covers a value outside the enum.
  switch (kind) {
    case HttpErrorKind::Builder: return "invalid request";
    case HttpErrorKind::Connect: return "connect failure";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Redirect: return "redirect failure";
    case HttpErrorKind::Other: return "request failed";
  }
  return "request failed";
}

// The views point at string literals and stay valid for the whole run. An unlisted code such as
// 299 gives an empty view, not an error.
std::string_view canonical_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace zorvi::base
