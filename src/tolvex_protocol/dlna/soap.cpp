/*
 * Decodes SOAP control requests into an action, its service and its arguments, builds the answers
 * and UPnP faults that go back, and reads the title and a subtitle URL from DIDL-Lite metadata.
 * Incoming documents pass through xml::parse; decode turns its ParseError into DecodeError.
 * build_answer and build_fault share new_envelope, so both carry the same s:Envelope with
 * encodingStyle around their Body. read_metadata finds the title through whichever namespace the
 * root binds to the dc prefix, and finds the subtitle by a depth-first walk.
 */
#include "tolvex_protocol/dlna/soap.h"

#include "tolvex_protocol/dlna/description.h"
#include "tolvex_protocol/dlna/safe_xml.h"
#include "utils/url.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace protocol::soap {
namespace {

constexpr const char* ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* ENCODING = "http://schemas.xmlsoap.org/soap/encoding/";

// The std::string overload points into its argument, so that string must outlive the call that
// uses the pointer.
const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

constexpr const char* CONTROL_NS = "urn:schemas-upnp-org:control-1-0";

// Any code not listed here falls back to "Action Failed", the same text as 501.
std::string standard_description(int code) {
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 501: return "Action Failed";
    case 606: return "Action not authorized";
    case 701: return "Transition not available";
    case 704: return "Playing failed";
    case 710: return "Seek mode not supported";
    case 711: return "Illegal seek target";
    case 712: return "Play mode not supported";
    case 716: return "Resource not found";
    case 717: return "Play speed not supported";
    default: return "Action Failed";
  }
}

// The envelope with its Body, the way every answer begins.
xmlNode* new_envelope(xml::Doc& doc, xmlNs*& s) {
  // The envelope starts without a namespace because `s` must be declared on it before it can be
  // assigned to it.
  xmlNode* envelope = xmlNewDocNode(doc.get(), nullptr, x("Envelope"), nullptr);
  xmlDocSetRootElement(doc.get(), envelope);
  // `s` goes back through the out parameter so build_fault can put Fault into the envelope
  // namespace too.
  s = xmlNewNs(envelope, x(ENVELOPE_NS), x("s"));
  xmlSetNs(envelope, s);
  xmlSetNsProp(envelope, s, x("encodingStyle"), x(ENCODING));
  // append creates Body unqualified, and the next line moves it into `s`.
  xmlNode* body = xml::append(envelope, "Body");
  xmlSetNs(body, s);
  return body;
}

xmlNode* append_text(xmlNode* parent, const std::string& name, const std::string& text) {
  xmlNode* node = xml::append(parent, name);
  // Empty text adds no child, so the element serialises as an empty tag such as `<Title/>`.
  if (!text.empty()) xmlNodeAddContent(node, x(text));
  return node;
}

// Depth-first in document order, so the first title at any depth wins; it matches the namespace
// URI, so any prefix bound to it counts.
const xmlNode* find_title(const xmlNode* node, const xmlChar* dc) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (c->ns != nullptr && xmlStrEqual(c->ns->href, dc) && xmlStrEqual(c->name, x("title"))) return c;
    if (const xmlNode* found = find_title(c, dc)) return found;
  }
  return nullptr;
}

// The third field of a protocolInfo ("http-get:*:text/srt:*") names a subtitle format.
bool subtitle_format(std::string text) {
  // Lower-cased first, so "TEXT/SRT" also matches.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const auto third = text.find(':', second + 1);
  // For "http-get:*:text/srt:*" the colons sit at 8, 10 and 19, giving substr(11, 8) = "text/srt";
  // with no third colon the format runs to the end.
  const std::string format = text.substr(second + 1, third == std::string::npos ? third : third - second - 1);
  static const std::array<const char*, 4> formats = {"text/srt", "application/x-subrip", "text/vtt", "smi/caption"};
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

std::string attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, x(name));
  // A missing attribute reads as "", which subtitle_format rejects.
  if (value == nullptr) return "";
  std::string text(reinterpret_cast<const char*>(value));
  // xmlGetProp returns a copy that the caller must release.
  xmlFree(value);
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // Only space, tab, CR and LF are trimmed.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Returns the first announced URL that is_allowed_media_url accepts; a rejected one does not end
// the search, and the children of an announcing element are searched as well.
std::optional<std::string> find_subtitle(const xmlNode* node) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const std::string name = xml::name_of(c);
    // A res element counts only when its protocolInfo names a subtitle format; the three caption
    // names count whatever their attributes.
    const bool announces = name == "CaptionInfoEx" || name == "CaptionInfo" || name == "subtitleFileUri" ||
                           (name == "res" && subtitle_format(attribute(c, "protocolInfo")));
    if (announces) {
      std::string url = trimmed(xml::leading_text(c));
      if (utils::is_allowed_media_url(url)) return url;
    }
    if (auto found = find_subtitle(c)) return found;
  }
  return std::nullopt;
}

}  // namespace

ControlRequest decode(std::string_view body) {
  xml::Doc doc;
  try {
    doc = xml::parse(body);
  } catch (const xml::ParseError& e) {
    throw DecodeError(e.what());
  }
  // Position decides here: the root's first child element stands for Body and its first child
  // element for the action, whatever their names.
  const xmlNode* outer = xml::first_element(xmlDocGetRootElement(doc.get()));
  const xmlNode* action = outer ? xml::first_element(outer) : nullptr;
  if (action == nullptr) throw DecodeError("no action element in the SOAP body");
  const std::string ns = xml::namespace_of(action);
  // An unqualified action has no service URN to take the service name from.
  if (ns.empty()) throw DecodeError("action element " + xml::name_of(action) + " has no namespace");

  ControlRequest request;
  request.action = xml::name_of(action);
  try {
    request.service = service_name_of(ns);
  } catch (const std::exception&) {
    throw DecodeError("no service name in namespace \"" + ns + "\"");
  }
  for (const xmlNode* c = action->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const std::string arg_ns = xml::namespace_of(c);
    // Qualified arguments are keyed "{uri}name" and unqualified ones by the bare name; a repeated
    // key keeps its last value, and only text before any nested element is taken.
    const std::string key = arg_ns.empty() ? xml::name_of(c) : "{" + arg_ns + "}" + xml::name_of(c);
    request.params.insert_or_assign(key, xml::leading_text(c));
  }
  return request;
}

UPnPError::UPnPError(int code) : UPnPError(code, standard_description(code)) {}

UPnPError::UPnPError(int code, const std::string& description) : std::runtime_error(description), code(code) {}

std::string build_answer(const std::string& action, const std::string& service_namespace, const Results& results) {
  auto doc = xml::new_document();
  xmlNs* s = nullptr;
  xmlNode* body = new_envelope(doc, s);
  xmlNode* response = xml::append(body, action + "Response");
  // The service namespace is bound to the u prefix on the response element only; append_text
  // leaves the result elements unqualified.
  xmlSetNs(response, xmlNewNs(response, x(service_namespace), x("u")));
  for (const auto& [name, value] : results) append_text(response, name, to_text(value));
  return xml::serialize(xmlDocGetRootElement(doc.get()));
}

std::string build_fault(const UPnPError& error) {
  auto doc = xml::new_document();
  xmlNs* s = nullptr;
  xmlNode* body = new_envelope(doc, s);
  xmlNode* fault = xml::append(body, "Fault");
  xmlSetNs(fault, s);
  // faultcode and faultstring are fixed and stay unqualified; only Fault itself is in the envelope
  // namespace.
  append_text(fault, "faultcode", "s:Client");
  append_text(fault, "faultstring", "UPnPError");
  xmlNode* detail = xml::append(fault, "detail");
  xmlNode* upnp = xml::append(detail, "UPnPError");
  // The control namespace is declared as the default namespace on UPnPError, and errorCode and
  // errorDescription are set into it explicitly because append creates unqualified nodes.
  xmlNs* control = xmlNewNs(upnp, x(CONTROL_NS), nullptr);
  xmlSetNs(upnp, control);
  xmlSetNs(append_text(upnp, "errorCode", std::to_string(error.code)), control);
  xmlSetNs(append_text(upnp, "errorDescription", error.what()), control);
  return xml::serialize(xmlDocGetRootElement(doc.get()));
}

Metadata read_metadata(std::string_view didl) {
  // Parse failures here propagate as xml::ParseError, not DecodeError.
  auto doc = xml::parse(didl);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNs* dc = nullptr;
  // Only declarations on the root itself are searched; when dc is declared twice, the last one
  // wins.
  for (const xmlNs* n = root->nsDef; n != nullptr; n = n->next) {
    if (n->prefix != nullptr && xmlStrEqual(n->prefix, x("dc"))) dc = n;
  }
  if (dc == nullptr) throw std::runtime_error("metadata root declares no \"dc\" prefix");
  Metadata metadata;
  if (const xmlNode* title = find_title(root, dc->href)) {
    std::string text = xml::leading_text(title);
    // An empty title leaves metadata.title unset.
    if (!text.empty()) metadata.title = std::move(text);
  }
  metadata.subtitle = find_subtitle(root);
  // The whole metadata document is serialised again, without an XML declaration.
  metadata.serialized = xml::serialize(root);
  return metadata;
}

}  // namespace protocol::soap
