// From a line the player writes to the NOTIFY a subscriber receives, in one process and without
// network namespaces: a fake player speaking mpv's JSON IPC, the mpv renderer, the DLNA
// protocol found on the bus, its subscriptions, and NOTIFY receivers on loopback.

#include "support/eventually.h"
#include "support/on_bus.h"
#include "tolvex_protocol/dlna/dlna_fixture.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_renderer/mpv/mpv_renderer.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_event(const std::vector<tests::Notification>& got, const std::string& variable, const std::string& value) {
  const std::string element = "&lt;" + variable + " val=\"" + value + "\"/&gt;";
  for (const auto& n : got) {
    if (n.body.find(element) != std::string::npos) return true;
  }
  return false;
}

TEST(PlayerToSubscriber, WhatThePlayerReportsReachesTheSubscribersAsEvents) {
  tests::ConfigDir config;
  const fs::path fake = config.path() / "fake";
  fs::create_directories(fake);
  ::setenv("FAKE_MPV_DIR", fake.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", config.path().c_str(), 1);
  // After the renderer's observers and default volume: a file starts, plays, and the volume moves.
  std::ofstream(fake / "script") << "listen\nexpect 10\n"
                                    "send {\"event\": \"start-file\", \"playlist_entry_id\": 1}\n"
                                    "send {\"event\": \"property-change\", \"id\": 3, \"name\": \"pause\", \"data\": false}\n"
                                    "send {\"event\": \"property-change\", \"id\": 1, \"name\": \"volume\", \"data\": 42.0}\n";

  auto protocol = std::make_shared<protocol::DLNAProtocol>();
  test_support::OnBus<protocol::Protocol> on_bus{"get_protocol", protocol};
  protocol->start();
  std::this_thread::sleep_for(1100ms);  // the first cycle takes what the start stored

  tests::NotifySink transport, rendering;
  for (auto [service, sink] : {std::pair{"AVTransport", &transport}, std::pair{"RenderingControl", &rendering}}) {
    auto subscription = protocol->add_subscribe(service, sink->url());
    protocol->release_subscriber(subscription.added);
    ASSERT_EQ(sink->wait_for(1).size(), 1u) << service;  // the first event
  }
  EXPECT_FALSE(has_event(transport.received(), "TransportState", "PLAYING"));

  mpv::MPVRenderer renderer(renderer::identity, FAKE_MPV);
  renderer.start();
  EXPECT_TRUE(test_support::eventually([&] { return has_event(transport.received(), "TransportState", "PLAYING"); }))
      << "no PLAYING event";
  EXPECT_TRUE(test_support::eventually([&] { return has_event(rendering.received(), "Volume", "42"); }))
      << "no Volume event";
  renderer.stop();
  protocol->stop();

  for (auto* sink : {&transport, &rendering}) {
    const auto got = sink->received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].headers.at("SEQ"), std::to_string(i));
  }
}

}  // namespace
