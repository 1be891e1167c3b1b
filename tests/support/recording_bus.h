#pragma once
// Subscribes to bus channels for the length of a test and records what was published on them.

#include "bus/service_bus.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingBus {
 public:
  explicit RecordingBus(std::vector<std::string> channels) : channels_(std::move(channels)) {
    for (const auto& channel : channels_) {
      bus::global().subscribe(channel, this, "record", [this, channel](const bus::Args& args, const bus::Kwargs&) -> std::any {
        std::lock_guard lock(mutex_);
        calls_.push_back({channel, args});
        return {};
      });
    }
  }
  ~RecordingBus() {
    for (const auto& channel : channels_) bus::global().unsubscribe(channel, this, "record");
  }

  struct Call {
    std::string channel;
    bus::Args args;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> channels_called() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.channel);
    return names;
  }

 private:
  std::vector<std::string> channels_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};
