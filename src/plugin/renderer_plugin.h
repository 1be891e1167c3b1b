#pragma once
// Starts and stops the current renderer with the service and puts it on the bus:
// get_renderer, set_renderer, reload_renderer, one channel per media command, and
// get_player_settings (what its settings block describes, for the settings page).

#include "plugin/component_plugin.h"
#include "renderer/renderer.h"

class RendererPlugin : public ComponentPlugin<renderer::Renderer> {
 public:
  explicit RendererPlugin(std::shared_ptr<renderer::Renderer> renderer)
      : ComponentPlugin(std::move(renderer), "renderer", "RenderPlugin") {}

  std::shared_ptr<renderer::Renderer> get_renderer() const { return current(); }
  void set_renderer(std::shared_ptr<renderer::Renderer> renderer) { swap(std::move(renderer)); }

  void start() override {
    ComponentPlugin::start();
    bus::global().subscribe("get_player_settings", this, "get_player_settings", bus::typed([this] {
                              const auto setting = current()->renderer_setting;
                              return setting ? setting->describe() : nlohmann::ordered_json::array();
                            }));
  }

  void stop() override {
    bus::global().unsubscribe("get_player_settings", this, "get_player_settings");
    ComponentPlugin::stop();
  }
};
