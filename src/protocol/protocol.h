#pragma once
// The protocol contract: the network side of the program as the rest of it sees it. The base
// is a complete do-nothing protocol; DLNAProtocol and plugins override what they need.

#include "bus/command_table.h"
#include "protocol/state_value.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace renderer {
class Renderer;
}

namespace protocol {

class Handler;

class Protocol {
 public:
  Protocol();
  virtual ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The HTTP handler, made on first use and the same object afterwards.
  std::shared_ptr<Handler> handler();

  virtual void start() {}
  virtual void stop() {}
  virtual void reload();

  // Every "set_state_" operation as a channel callback; each becomes a bus channel.
  const bus::CommandTable& methods() const { return methods_; }

  // The current renderer as the bus knows it, or null (logged) when none answers.
  std::shared_ptr<renderer::Renderer> renderer() const;

  virtual void set_state_position(const std::string& data);
  virtual void set_state_duration(const std::string& data);
  virtual void set_state_pause();
  virtual void set_state_play();
  virtual void set_state_stop();
  virtual void set_state_eof();
  virtual void set_state_transport(const std::string& data);
  virtual void set_state_transport_error();
  virtual void set_state_mute(bool data);
  virtual void set_state_volume(long long data);
  virtual void set_state_speed(const StateValue& data);
  virtual void set_state_display_subtitle(bool data);
  virtual void set_state_url(const std::string& data);

  virtual void set_state(const std::string& state_name, const StateValue& state_value);
  virtual StateValue get_state(const std::string& state_name);

  virtual StateValue get_state_title();
  virtual StateValue get_state_url();
  virtual StateValue get_state_position();
  virtual StateValue get_state_duration();
  virtual StateValue get_state_volume();
  virtual StateValue get_state_mute();
  virtual StateValue get_state_transport_state();
  virtual StateValue get_state_transport_status();
  virtual StateValue get_state_speed();
  virtual StateValue get_state_display_subtitle();

 protected:
  virtual std::shared_ptr<Handler> make_handler();

  // Derived protocols and plugins add their "set_state_" operations in their constructors.
  bus::CommandTable methods_;

 private:
  std::mutex handler_mutex_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace protocol
