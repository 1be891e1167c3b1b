#include "tolvex_protocol/dlna/soap.h"

#include "tolvex_protocol/dlna/description.h"
#include "tolvex_protocol/dlna/safe_xml.h"

namespace protocol::soap {
namespace {

constexpr const char* ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* ENCODING = "http://schemas.xmlsoap.org/soap/encoding/";

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

const xmlNode* find_title(const xmlNode* node, const xmlChar* dc) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (c->ns != nullptr && xmlStrEqual(c->ns->href, dc) && xmlStrEqual(c->name, x("title"))) return c;
    if (const xmlNode* found = find_title(c, dc)) return found;
  }
  return nullptr;
}

}  // namespace

ControlRequest decode(std::string_view body) {
  xml::Doc doc;
  try {
    doc = xml::parse(body);
  } catch (const xml::ParseError& e) {
    throw DecodeError(e.what());
  }
  const xmlNode* outer = xml::first_element(xmlDocGetRootElement(doc.get()));
  const xmlNode* action = outer ? xml::first_element(outer) : nullptr;
  if (action == nullptr) throw DecodeError("no action element in the SOAP body");
  const std::string ns = xml::namespace_of(action);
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
    const std::string key = arg_ns.empty() ? xml::name_of(c) : "{" + arg_ns + "}" + xml::name_of(c);
    request.params.insert_or_assign(key, xml::leading_text(c));
  }
  return request;
}

std::string build_answer(const std::string& action, const std::string& service_namespace, const Results& results) {
  auto doc = xml::new_document();
  xmlNode* envelope = xmlNewDocNode(doc.get(), nullptr, x("Envelope"), nullptr);
  xmlDocSetRootElement(doc.get(), envelope);
  xmlNs* s = xmlNewNs(envelope, x(ENVELOPE_NS), x("s"));
  xmlSetNs(envelope, s);
  xmlSetNsProp(envelope, s, x("encodingStyle"), x(ENCODING));
  xmlNode* body = xml::append(envelope, "Body");
  xmlSetNs(body, s);
  xmlNode* response = xml::append(body, action + "Response");
  xmlSetNs(response, xmlNewNs(response, x(service_namespace), x("u")));
  for (const auto& [name, value] : results) {
    xmlNode* result = xml::append(response, name);
    const std::string text = to_text(value);
    if (!text.empty()) xmlNodeAddContent(result, x(text));
  }
  return xml::serialize(envelope);
}

Metadata read_metadata(std::string_view didl) {
  auto doc = xml::parse(didl);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNs* dc = nullptr;
  for (const xmlNs* n = root->nsDef; n != nullptr; n = n->next) {
    if (n->prefix != nullptr && xmlStrEqual(n->prefix, x("dc"))) dc = n;
  }
  if (dc == nullptr) throw std::runtime_error("metadata root declares no \"dc\" prefix");
  Metadata metadata;
  if (const xmlNode* title = find_title(root, dc->href)) {
    std::string text = xml::leading_text(title);
    if (!text.empty()) metadata.title = std::move(text);
  }
  metadata.serialized = xml::serialize(root);
  return metadata;
}

}  // namespace protocol::soap
