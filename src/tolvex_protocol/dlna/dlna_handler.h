#pragma once
// The HTTP handler of DLNAProtocol: the device description, SOAP control and GENA
// subscriptions, falling through to the settings page and API of the base handler.

#include "protocol/handler.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace protocol {

// The template with each "{name}" replaced by its value escaped as XML text and "{{" / "}}"
// written as single braces; an unknown name or a lone brace fails.
std::string fill_template(std::string_view text, const std::map<std::string, std::string>& values);

class DLNAHandler : public Handler {
 public:
  DLNAHandler();

  void reload() override;
  // The active protocol, or a fresh DLNAProtocol (logged) when none answers.
  std::shared_ptr<Protocol> protocol() const override;
  void build_description();

  void GET(const http::Request& request, http::Response& response) override;
  void POST(const http::Request& request, http::Response& response) override;
  void SUBSCRIBE(const http::Request& request, http::Response& response);
  void UNSUBSCRIBE(const http::Request& request, http::Response& response);

 private:
  std::shared_ptr<DLNAProtocol> dlna_protocol() const;
  static void answer_control(const DLNAProtocol::PreparedCall& call, http::Response& response);

  mutable std::mutex description_mutex_;
  std::shared_ptr<const std::string> description;
};

}  // namespace protocol
