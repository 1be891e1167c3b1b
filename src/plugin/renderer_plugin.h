#pragma once
// Starts and stops the current renderer with the service and puts it on the bus:
// get_renderer, set_renderer, reload_renderer and one channel per media command.

#include "plugin/component_plugin.h"
#include "renderer/renderer.h"

class RendererPlugin : public ComponentPlugin<renderer::Renderer> {
 public:
  explicit RendererPlugin(std::shared_ptr<renderer::Renderer> renderer)
      : ComponentPlugin(std::move(renderer), "renderer", "RenderPlugin") {}

  std::shared_ptr<renderer::Renderer> get_renderer() const { return current(); }
  void set_renderer(std::shared_ptr<renderer::Renderer> renderer) { swap(std::move(renderer)); }
};
