#pragma once
// SOAP control bodies in and answers out, as pure functions: decoding a request into its
// action, service and parameters, serialising an answer, and reading DIDL-Lite metadata.

#include "protocol/state_value.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol::soap {

// A control body that cannot be decoded.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An action refused with a UPnP error code; its answer is a SOAP fault that control points
// read the code from.
class UPnPError : public std::runtime_error {
 public:
  // The code with its standard description ("Play mode not supported" for 712).
  explicit UPnPError(int code);
  UPnPError(int code, const std::string& description);
  int code;
};

struct ControlRequest {
  std::string action;   // local name of the action element
  std::string service;  // fourth ":"-field of the action element's namespace
  // Argument elements by name; one in a namespace is keyed "{namespace}name" so that it
  // matches no declared argument.
  std::map<std::string, std::string> params;
};

ControlRequest decode(std::string_view body);

using Results = std::vector<std::pair<std::string, StateValue>>;

// The answer envelope: no declaration, no white space, prefixes "s" and "u".
std::string build_answer(const std::string& action, const std::string& service_namespace, const Results& results);

// The fault answer of a UPnPError: s:Client, UPnPError, errorCode and errorDescription.
std::string build_fault(const UPnPError& error);

struct Metadata {
  std::optional<std::string> title;     // the first non-empty dc:title
  std::optional<std::string> subtitle;  // the first subtitle URL a player may open
  std::string serialized;               // the document re-serialised from its root
};

// Reads DIDL-Lite metadata; fails when it is not XML or its root binds no "dc" prefix. Control
// points announce subtitles as a res of a subtitle format (text/srt, application/x-subrip,
// text/vtt, smi/caption), as sec:CaptionInfoEx or sec:CaptionInfo, or as pv:subtitleFileUri;
// the first of them, in document order, whose URL passes utils::is_allowed_media_url is taken.
Metadata read_metadata(std::string_view didl);

}  // namespace protocol::soap
