#pragma once
// libxml2 documents for the protocol: parsing with no network, no DTD, no entity substitution
// and a refusal of any DOCTYPE (everything from the network passes here), element helpers and
// serialisation as UTF-8 without an XML declaration.

#include <libxml/tree.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace protocol::xml {

// A document that could not be parsed, or one that carries a DOCTYPE.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc parse(std::string_view bytes);
Doc parse_file(const std::string& path);  // the file's bytes through parse()

// A new empty document whose text is serialised as UTF-8.
Doc new_document();

// The node and everything in it as UTF-8 text, no declaration, no added white space.
std::string serialize(xmlNode* node);

// The character data of `node` before its first child element ("" when none).
std::string leading_text(const xmlNode* node);

// The first child element of `node`, or null.
xmlNode* first_element(const xmlNode* node);

// Whether `node` is an element named `name` in namespace `ns`.
bool is_element(const xmlNode* node, std::string_view name, std::string_view ns);

// The first child element of `node` named `name` in `ns`, or null.
xmlNode* child(const xmlNode* node, std::string_view name, std::string_view ns);

// The namespace URI of an element, "" when it has none.
std::string namespace_of(const xmlNode* node);

std::string name_of(const xmlNode* node);

// A new element without namespace, appended to `parent`.
xmlNode* append(xmlNode* parent, std::string_view name);

}  // namespace protocol::xml
