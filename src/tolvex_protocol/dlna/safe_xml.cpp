/*
 * Wraps libxml2 for the protocol. parse reads bytes from the network with network access off,
 * error output silenced and SAX hooks that stop the parser at any DOCTYPE, then checks the result
 * in layers; parse_file adds the path to its errors. The other helpers build and read trees:
 * new_document and append create unqualified elements, serialize writes a subtree as UTF-8, and
 * the readers look only at direct children.
 */
#include "tolvex_protocol/dlna/safe_xml.h"

#include "utils/text.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>


namespace protocol::xml {
namespace {

// The pointer lives only as long as `text`; a temporary built inside a call expression stays alive
// until that call returns.
const xmlChar* to_xml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// Called as soon as the parser meets a DOCTYPE, before any declaration in it is read: SOAP
// forbids one, and refusing here keeps entity expansion and external subsets out entirely.
void refuse_doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  xmlStopParser(static_cast<xmlParserCtxt*>(context));
}

struct CtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

}  // namespace

Doc parse(std::string_view bytes) {
  // Each call gets its own context, so changing its SAX table affects only this parse.
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw ParseError("cannot create an XML parser");
  // Both hooks are set, so an internal subset (`<!DOCTYPE x [...]>`) and an external one are both
  // stopped.
  ctxt->sax->internalSubset = refuse_doctype;
  ctxt->sax->externalSubset = refuse_doctype;
  // No XML_PARSE_NOENT (entity substitution), no XML_PARSE_DTDLOAD, never XML_PARSE_HUGE:
  // the last switches off libxml2's guards against entity amplification and deep nesting.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // xmlCtxtReadMemory takes an int length, so anything larger is refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw ParseError("document too large");
  // Doc owns whatever comes back, so the tree is freed when any later check throws.
  Doc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  // Only refuse_doctype stops the parser.
  if (ctxt->errNo == XML_ERR_USER_STOP) throw ParseError("document with a DOCTYPE refused");
  // A malformed document can still produce a partial tree, so wellFormed is checked as well as a
  // null result.
  if (!doc || !ctxt->wellFormed) {
    const xmlError* error = xmlCtxtGetLastError(ctxt.get());
    // The message's trailing newlines and spaces are trimmed below; with no recorded error the
    // fallback text is used.
    std::string message = error && error->message ? error->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw ParseError("XML parse error: " + message);
  }
  // The tree is checked as well, so a document with any internal or external subset is refused
  // however it got that far.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) throw ParseError("document with a DOCTYPE refused");
  // After this check, callers can rely on xmlDocGetRootElement being non-null.
  if (xmlDocGetRootElement(doc.get()) == nullptr) throw ParseError("XML document without root element");
  return doc;
}

Doc parse_file(const std::string& path) {
  std::string text;
  try {
    // Read failures become ParseError, so callers catch one type for both reading and parsing.
    text = utils::read_file(path);
  } catch (const std::system_error& e) {
    throw ParseError(e.what());
  }
  try {
    // Parse errors get the path as a prefix; read errors keep their own message.
    return parse(text);
  } catch (const ParseError& e) {
    throw ParseError(path + ": " + e.what());
  }
}

Doc new_document() {
  // Version "1.0" with no root; the caller sets one.
  Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  // With an encoding set, non-ASCII characters stay UTF-8 instead of becoming character refs.
  doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  return doc;
}

std::string serialize(xmlNode* node) {
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
  // XML_SAVE_NO_DECL leaves out the `<?xml ...?>` line, and the encoding given here decides the
  // output encoding.
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL);
  if (save == nullptr) throw std::runtime_error("cannot serialise XML");
  const long written = xmlSaveTree(save, node);
  // Closing flushes the save context into the buffer, so the content is read only after it.
  xmlSaveClose(save);
  if (written < 0) throw std::runtime_error("cannot serialise XML");
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

// Joins text and CDATA children up to the first element, skipping comments and processing
// instructions: `<a>x<!--c-->y<b/>z</a>` gives "xy".
std::string leading_text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) break;
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      text += reinterpret_cast<const char*>(c->content);
    }
  }
  return text;
}

xmlNode* first_element(const xmlNode* node) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

std::string namespace_of(const xmlNode* node) {
  // An unqualified element gives "", so is_element(node, name, "") matches only elements without a
  // namespace.
  return node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}

std::string name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Compares the local name and the namespace URI, never the prefix.
bool is_element(const xmlNode* node, std::string_view name, std::string_view ns) {
  return node->type == XML_ELEMENT_NODE && name_of(node) == name && namespace_of(node) == ns;
}

// Looks only at direct children; the first match in document order wins.
xmlNode* child(const xmlNode* node, std::string_view name, std::string_view ns) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (is_element(c, name, ns)) return c;
  }
  return nullptr;
}

xmlNode* append(xmlNode* parent, std::string_view name) {
  // xmlNewChild would put the child into the parent's namespace; these stay unqualified.
  return xmlAddChild(parent, xmlNewDocNode(parent->doc, nullptr, to_xml(std::string(name)), nullptr));
}

}  // namespace protocol::xml
