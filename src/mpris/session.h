#pragma once
// One connection of the media controls to a session bus: the MPRIS object with its root and
// Player interfaces, and "MPRIS_THREAD", which serves it and follows the protocol's changes.

#include "mpris/controls.h"
#include "mpris/player_view.h"
#include "mpris/protocol_commands.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace utils {
class WakeFd;
}

namespace mpris {

inline constexpr const char* BUS_NAME = "org.mpris.MediaPlayer2.tolvex";
inline constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
// The bus channel on which the protocol tells what changed in its evented state.
inline constexpr const char* STATE_CHANNEL = "protocol_state_changed";

class Session : public Controls {
 public:
  // Connects to the bus at `address`, takes the player's name (with ".instance<pid>" when
  // another holds it) and starts serving. Throws when the bus cannot be reached.
  explicit Session(const std::string& address);
  // Stops following the protocol, joins the thread and leaves the bus.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& bus_name() const override { return name_; }

 private:
  // What the bus channel rings; shared so that a publish already under way when the session
  // goes still finds it.
  struct Doorbell;

  void register_interfaces();
  void run();
  // Reads the protocol's state and tells the desktop the properties that changed.
  void refresh();
  std::string track_id() const;
  std::map<std::string, sdbus::Variant> metadata() const;

  // A method of the Player interface: the action, then the new state at once.
  void command(const std::string& service, const std::string& action, const ActionArgs& args);
  void play_pause();
  void seek(std::int64_t offset);
  void set_position(const sdbus::ObjectPath& track, std::int64_t position);
  void seek_to(std::int64_t target);
  void set_volume(double volume);

  std::unique_ptr<sdbus::IConnection> connection_;
  std::string name_;
  std::unique_ptr<sdbus::IObject> object_;
  std::shared_ptr<Doorbell> doorbell_;
  std::atomic<bool> running_{true};
  // Read and written on the session's thread only.
  PlayerView view_;
  std::uint64_t track_number_ = 0;
  std::thread thread_;
};

}  // namespace mpris
