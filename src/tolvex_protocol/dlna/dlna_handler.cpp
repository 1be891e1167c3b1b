/*
 * Serves the renderer's HTTP side: the device description, SOAP control posts and GENA SUBSCRIBE
 * and UNSUBSCRIBE, and hands every other request to the base Handler. The description is built
 * from the template once in the constructor and again on each reload, then kept as one shared
 * string that is swapped whole under description_mutex_. Control posts are decoded by the active
 * DLNAProtocol into a prepared call: queries are answered at once, while actions that drive the
 * player must first pass may_control and then run after the request thread is released.
 * Subscriptions are renewed by SID or added by CALLBACK, and a new subscriber's first event is
 * released only after the answer has gone out.
 */
#include "tolvex_protocol/dlna/dlna_handler.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_protocol/dlna/event_codec.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <stdexcept>

namespace protocol {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto protocol_logger = logging::get("Protocol");
  return protocol_logger;
}

std::string header_or_empty(const http::Request& request, std::string_view name) {
  return request.header(name).value_or("");
}

}  // namespace

// Scans one character at a time. A doubled brace is tested before anything else, so "{{" is never
// read as the start of a placeholder. For example, with values {n: v}, "a{{b}}{n}" gives "a{b}"
// followed by the XML-escaped v.
std::string fill_template(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      // The name runs to the first "}" after the opening brace, so a name can never contain "}".
      // "{}" looks up the empty name and fails unless values holds one.
      const auto close = text.find('}', i);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed \"{\" in the description template");
      const std::string name(text.substr(i + 1, close - i - 1));
      auto it = values.find(name);
      if (it == values.end()) throw std::invalid_argument("unknown placeholder {" + name + "} in the description template");
      out += utils::escape_xml(it->second);
      // Moves onto the closing brace; the loop's ++i then steps past it.
      i = close;
    } else if (c == '}') {
      throw std::invalid_argument("lone \"}\" in the description template");
    } else {
      out += c;
    }
  }
  return out;
}

DLNAHandler::DLNAHandler() {
  add_operation("SUBSCRIBE", {0, 2, [this](const http::Request& q, http::Response& r) { SUBSCRIBE(q, r); }});
  add_operation("UNSUBSCRIBE", {2, 2, [this](const http::Request& q, http::Response& r) { UNSUBSCRIBE(q, r); }});
  // Runs inside the constructor, so this is DLNAHandler's own reload, and the description exists
  // before the first GET.
  reload();
}

void DLNAHandler::reload() {
  Handler::reload();
  build_description();
}

void DLNAHandler::build_description() {
  const std::map<std::string, std::string> values = {
      {"friendly_name", Setting::get_friendly_name()},
      {"manufacturer", TOLVEX_MANUFACTURER},
      {"manufacturer_url", TOLVEX_MANUFACTURER_URL},
      {"model_description", "AVTransport Media Renderer"},
      {"model_name", "Tolvex"},
      {"model_url", TOLVEX_MODEL_URL},
      {"model_number", Setting::get_version()},
      {"uuid", Setting::get_usn()},
      {"serial_num", "1024"},
      {"header_extra", ""},
      {"service_extra", ""},
  };
  // Built outside the lock so that readers of description.xml never wait on the file load. If
  // loading or filling throws, the previous description stays in place.
  auto built = std::make_shared<const std::string>(fill_template(Setting::load_xml(XMLPath::DESCRIPTION()), values));
  std::lock_guard lock(description_mutex_);
  description = std::move(built);
}

std::shared_ptr<Protocol> DLNAHandler::protocol() const {
  // Every protocol-driven request goes through here. The fallback is a new DLNAProtocol that loads
  // the service descriptions again and shares no state or subscribers with any running one.
  if (auto current = bus::last_answer<std::shared_ptr<Protocol>>("get_protocol")) return current;
  logger()->error("Unable to find an available protocol.");
  return std::make_shared<DLNAProtocol>();
}

std::shared_ptr<DLNAProtocol> DLNAHandler::dlna_protocol() const {
  auto found = std::dynamic_pointer_cast<DLNAProtocol>(protocol());
  if (!found) throw std::runtime_error("the active protocol does not speak DLNA");
  return found;
}

void DLNAHandler::GET(const http::Request& request, http::Response& response) {
  if (request.segments.size() == 1 && request.segments[0] == "description.xml") {
    std::lock_guard lock(description_mutex_);
    response.status = 200;
    // Before a description has been stored, the answer is a 200 with an empty body.
    response.body = description ? *description : std::string();
    return;
  }
  Handler::GET(request, response);
}

void DLNAHandler::POST(const http::Request& request, http::Response& response) {
  // Checked before the path is, so even a non-control POST without Content-Length gets a 500.
  if (!request.header("Content-Length")) throw http::Error(500, "POST without Content-Length");
  logger()->debug("POST body: {}", request.body);
  if (request.segment(1) != "action") {
    Handler::POST(request, response);
    return;
  }
  auto protocol = dlna_protocol();
  DLNAProtocol::PreparedCall call;
  try {
    // A body that cannot be decoded, or a request for an action the service lacks, ends here as a
    // plain 500 with no SOAP fault.
    call = protocol->prepare(request.body);
  } catch (const std::exception& e) {
    logger()->error("control request failed: {}", e.what());
    throw http::Error(500, "Internal Server Error");
  }
  // EXT is set on every control answer from here on, faults included.
  response.set_header("EXT", "");
  if (call.drives_player && !protocol->may_control(request.peer_address)) {
    // Queries stay open to everybody; only the actions that change what plays are guarded.
    response.status = 500;
    response.body = soap::build_fault(soap::UPnPError(606));
    return;
  }
  if (!call.drives_player) {
    answer_control(call, response);
    return;
  }
  // A command may wait for the player; the server's thread must stay free for the polls.
  response.finish_later = [protocol, call = std::move(call)](http::Response& later) { answer_control(call, later); };
}

void DLNAHandler::answer_control(const DLNAProtocol::PreparedCall& call, http::Response& response) {
  try {
    response.body = call.run();
    // The status is set only after run() returns, so a throw never leaves a 200 on the response.
    response.status = 200;
  } catch (const soap::UPnPError& e) {
    // Control points read the code from the fault; they take any other 500 as a broken device.
    logger()->warn("control request refused: {} {}", e.code, e.what());
    response.status = 500;
    response.body = soap::build_fault(e);
    return;
  } catch (const std::exception& e) {
    logger()->error("control request failed: {}", e.what());
    throw http::Error(500, "Internal Server Error");
  }
  // Only successful answers reach this debug log.
  logger()->debug("answer: {}", response.body);
}

void DLNAHandler::SUBSCRIBE(const http::Request& request, http::Response& response) {
  const std::string service = request.segment(0).value_or("");
  response.body.clear();
  // A SUBSCRIBE outside the event path gets an empty 200 and subscribes nothing.
  if (request.segment(1).value_or("") != "event") {
    response.status = 200;
    return;
  }
  const std::string sid = header_or_empty(request, "SID");
  const std::string callback = header_or_empty(request, "CALLBACK");
  long long duration = 0;
  try {
    duration = subscribe_timeout(request.header("TIMEOUT"));
  } catch (const std::exception& e) {
    logger()->error("SUBSCRIBE {}: {}", service, e.what());
    throw http::Error(500, "Internal Server Error");
  }
  auto protocol = dlna_protocol();

  // A SID means renewal, and any CALLBACK sent with it is ignored. Only a 412 from renew_subscribe
  // is treated as failure; every other status answers 200 with the same SID.
  if (!sid.empty()) {
    logger()->error("RENEW SUBSCRIBE {}: {}", service, sid);
    if (protocol->renew_subscribe(sid, duration) == 412) {
      logger()->error("RENEW SUBSCRIBE: cannot find such sid.");
      throw http::Error(412, "Precondition Failed");
    }
    response.status = 200;
    response.set_header("SID", sid);
    response.set_header("TIMEOUT", "Second-" + std::to_string(duration));
    return;
  }
  if (callback.empty()) {
    logger()->error("SUBSCRIBE: cannot find sid and callback.");
    throw http::Error(412, "Precondition Failed");
  }

  logger()->error("SUBSCRIBE {}: {}", service, callback);
  std::string url;
  try {
    // The CALLBACK header is turned into one URL; text that cannot be parsed gives a 500, not a
    // 412.
    url = callback_url(callback);
  } catch (const std::exception& e) {
    logger()->error("SUBSCRIBE {}: {}", service, e.what());
    throw http::Error(500, "Internal Server Error");
  }
  // CallStranger: NOTIFYs go only to the subscriber itself or to the networks we serve.
  if (auto reason = refuse_callback(url, request.peer_address, Setting::current_ip(), Setting::get_port())) {
    logger()->error("SUBSCRIBE from {} refused: {}: {}", request.peer_address, *reason, url);
    throw http::Error(412, "Precondition Failed");
  }
  DLNAProtocol::Subscription subscription;
  try {
    subscription = protocol->add_subscribe(service, url, duration);
  } catch (const SubscriptionLimit& e) {
    logger()->error("SUBSCRIBE from {} refused: {}", request.peer_address, e.what());
    throw http::Error(412, "Precondition Failed");
  }
  response.status = 200;
  response.set_header("SID", subscription.sid);
  response.set_header("TIMEOUT", subscription.timeout);
  // added is set only for a new subscriber. Renewals and repeated subscriptions attach no
  // completion hook.
  if (subscription.added) {
    // The first event must follow this answer: control points drop events for SIDs they
    // have not been told yet.
    response.on_complete = [protocol, client = subscription.added] { protocol->release_subscriber(client); };
  }
}

void DLNAHandler::UNSUBSCRIBE(const http::Request& request, http::Response& response) {
  const std::string service = request.segment(0).value_or("");
  const std::string sid = header_or_empty(request, "SID");
  response.body.clear();
  // A missing event segment and a missing SID are both answered with 412.
  if (request.segment(1) != "event" || sid.empty()) {
    logger()->error("UNSUBSCRIBE: error 412.");
    throw http::Error(412, "Precondition Failed");
  }
  logger()->error("UNSUBSCRIBE {}: {}", service, sid);
  const int status = dlna_protocol()->remove_subscribe(sid);
  // Whatever status remove_subscribe returns is passed on, but always with the text "Precondition
  // Failed".
  if (status != 200) throw http::Error(status, "Precondition Failed");
  response.status = 200;
}

}  // namespace protocol
