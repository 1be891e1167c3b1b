/*
 * Implements the request and response types independently of the server library: header names
 * match by ASCII case folding, request lookups give an empty optional when absent, and a response
 * keeps its headers as an ordered list searched in turn.
 */
#include "utils/http.h"

#include <algorithm>

namespace http {

namespace {

// ASCII only, whatever the locale says.
unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

std::optional<std::string> Request::header(std::string_view name) const {
  // The transparent comparator finds the name without building a std::string.
  auto it = headers.find(name);
  return it == headers.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> Request::segment(size_t index) const {
  return index < segments.size() ? std::optional(segments[index]) : std::nullopt;
}

void Response::set_header(const std::string& name, const std::string& value) {
  CaseInsensitiveLess less;
  for (auto& [n, v] : headers) {
    // Two names are equal when neither sorts before the other, so "location" and "Location" match
    // because both fold to the same bytes.
    if (!less(n, name) && !less(name, n)) {
      v = value;
      return;
    }
  }
  // With no match, the header is appended, so headers keep the order in which they were first set.
  headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(std::string_view name) const {
  CaseInsensitiveLess less;
  for (const auto& [n, v] : headers) {
    if (!less(n, name) && !less(name, n)) return v;
  }
  return std::nullopt;
}

void Response::redirect(const std::string& location, int redirect_status) {
  status = redirect_status;
  set_header("Location", location);
  // A redirect carries no body, so whatever a handler wrote before is dropped.
  body.clear();
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any status not listed gives an empty phrase.
    default: return "";
  }
}

}  // namespace http
