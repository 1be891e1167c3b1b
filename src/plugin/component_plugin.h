#pragma once
// What the renderer and protocol plugins share: start a component with the service, then put
// its channels on the bus (its reload, the lookup, the swap and one channel per command);
// take the channels away before stopping it; swap it for another while running or stopped.

#include "bus/bus_plugin.h"
#include "log/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

template <class Component>
class ComponentPlugin : public bus::BusPlugin {
 public:
  // `kind` names the channels ("renderer": get_renderer, set_renderer, reload_renderer);
  // `title` the log lines ("RenderPlugin": "starting RenderPlugin").
  ComponentPlugin(std::shared_ptr<Component> component, std::string kind, std::string title)
      : kind_(std::move(kind)), title_(std::move(title)), component_(std::move(component)) {
    logging::get("PLUGIN")->info("Initializing {}", title_);
  }

  void start() override {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (started_) return;
    logging::get("PLUGIN")->info("starting {}", title_);
    auto component = current();
    component->start();
    subscribe_channels(component);
    started_ = true;
  }

  void stop() override {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!started_) return;
    logging::get("PLUGIN")->info("Stopping {}", title_);
    auto component = current();
    unsubscribe_channels(component);
    started_ = false;
    component->stop();
  }

  std::shared_ptr<Component> current() const {
    std::lock_guard lock(component_mutex_);
    return component_;
  }

  // Stops the current component and starts `component` in its place. When that start fails,
  // the previous component is current and started again, and the failure goes to the caller.
  void swap(std::shared_ptr<Component> component) {
    stop();
    std::shared_ptr<Component> previous;
    {
      std::lock_guard lock(component_mutex_);
      previous = std::exchange(component_, std::move(component));
    }
    try {
      start();
    } catch (const std::exception& e) {
      logging::get("PLUGIN")->error("{} cannot start the new component ({}); the previous one goes on", title_, e.what());
      {
        std::lock_guard lock(component_mutex_);
        component_ = std::move(previous);
      }
      start();
      throw;
    }
  }

 private:
  void subscribe_channels(const std::shared_ptr<Component>& component) {
    auto& service_bus = bus::global();
    Component* c = component.get();
    service_bus.subscribe("reload_" + kind_, c, "reload", bus::typed([c] { c->reload(); }));
    service_bus.subscribe("get_" + kind_, this, "get_" + kind_, bus::typed([this] { return current(); }));
    service_bus.subscribe("set_" + kind_, this, "set_" + kind_,
                  bus::typed([this](std::shared_ptr<Component> next) { swap(std::move(next)); }));
    const auto& commands = component->methods();
    channels_ = commands.names();
    for (const auto& name : channels_) service_bus.subscribe(name, c, name, commands.find(name));
  }

  void unsubscribe_channels(const std::shared_ptr<Component>& component) {
    auto& service_bus = bus::global();
    Component* c = component.get();
    service_bus.unsubscribe("reload_" + kind_, c, "reload");
    service_bus.unsubscribe("get_" + kind_, this, "get_" + kind_);
    service_bus.unsubscribe("set_" + kind_, this, "set_" + kind_);
    for (const auto& name : channels_) service_bus.unsubscribe(name, c, name);
    channels_.clear();
  }

  const std::string kind_;
  const std::string title_;
  // Serialises this plugin's own start, stop and swap; the component's start and stop run
  // under it so that a swap from the tray never interleaves with the service starting.
  std::mutex lifecycle_mutex_;
  bool started_ = false;
  std::vector<std::string> channels_;
  mutable std::mutex component_mutex_;
  std::shared_ptr<Component> component_;
};
