/*
 * Each channel named at construction gets one handler keyed by this object and the name "record",
 * and the destructor removes exactly those handlers, so a publish is seen only while the recorder
 * lives. Every append and every read of the call list take the same mutex. Readers work on the
 * copy that calls() returns, so channels_called, texts and count never hold the lock while they
 * build strings.
 */
#pragma once
// Subscribes to bus channels for the length of a test and records what was published on them.

#include "bus/service_bus.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class RecordingBus {
 public:
  explicit RecordingBus(std::vector<std::string> channels) : channels_(std::move(channels)) {
    for (const auto& channel : channels_) {
      bus::global().subscribe(channel, this, "record",
                              [this, channel](const bus::Args& args, const bus::Kwargs& kwargs) -> std::any {
                                // Pairs with the lock in calls(), so a copy is never taken while
                                // the vector is part way through an append.
                                std::lock_guard lock(mutex_);
                                calls_.push_back({channel, args, kwargs});
                                // An empty std::any: the recorder observes the call but gives the
                                // publisher no answer.
                                return {};
                              });
    }
  }
  ~RecordingBus() {
    for (const auto& channel : channels_) bus::global().unsubscribe(channel, this, "record");
  }
  RecordingBus(const RecordingBus&) = delete;
  RecordingBus& operator=(const RecordingBus&) = delete;

  struct Call {
    std::string channel;
    bus::Args args;
    bus::Kwargs kwargs;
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
  // Each call as "channel text, text" (text arguments only), with " (sound)" or " (silent)"
  // when it names a sound.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      std::string text = c.channel;
      for (size_t i = 0; i < c.args.size(); ++i) {
        text += i == 0 ? " " : ", ";
        // Arguments that are not std::string add nothing but still get their separator, so
        // arguments ("a", 5) on channel "ch" give "ch a, ".
        if (auto s = std::any_cast<std::string>(&c.args[i])) text += *s;
      }
      if (auto sound = c.kwargs.find("sound"); sound != c.kwargs.end()) {
        // The "sound" value must hold a bool, because std::any_cast by value throws
        // std::bad_any_cast for any other type.
        text += std::any_cast<bool>(sound->second) ? " (sound)" : " (silent)";
      }
      out.push_back(std::move(text));
    }
    return out;
  }
  long count(const std::string& text) const {
    const auto all = texts();
    // Counts only exact matches of the texts() form, including the separators and any sound
    // suffix.
    return std::count(all.begin(), all.end(), text);
  }

 private:
  std::vector<std::string> channels_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};
