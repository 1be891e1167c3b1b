#include "protocol/handler.h"

#include "protocol/protocol.h"

namespace protocol {

Handler::Handler() {}
Handler::~Handler() = default;
const http::Operation* Handler::operation(std::string_view method) const {
  auto it = operations_.find(method);
  return it == operations_.end() ? nullptr : &it->second;
}
std::shared_ptr<Protocol> Handler::protocol() const { return std::make_shared<Protocol>(); }
void Handler::download_plugin(const std::string&, const std::string&) {}
void Handler::GET(const http::Request&, http::Response&) {}
void Handler::POST(const http::Request&, http::Response&) {}
void Handler::add_operation(const std::string& method, http::Operation operation) {
  operations_[method] = std::move(operation);
}

}  // namespace protocol
