#pragma once
// Answers a bus look-up channel ("get_renderer", "get_protocol") with one object for as long
// as it lives, as the renderer and protocol plugins do while the service runs.

#include "bus/service_bus.h"

#include <any>
#include <memory>
#include <string>

namespace test_support {

template <class T>
class OnBus {
 public:
  OnBus(std::string channel, std::shared_ptr<T> object) : channel_(std::move(channel)), object_(std::move(object)) {
    bus::global().subscribe(channel_, this, channel_, [this](const bus::Args&, const bus::Kwargs&) -> std::any {
      return object_;
    });
  }
  ~OnBus() { remove(); }
  OnBus(const OnBus&) = delete;
  OnBus& operator=(const OnBus&) = delete;

  // Stops answering before the end of the test.
  void remove() { bus::global().unsubscribe(channel_, this, channel_); }

 private:
  std::string channel_;
  std::shared_ptr<T> object_;
};

}  // namespace test_support
