/*
 * Caches up to kEntries decoded control bodies, matched by exact bytes, and reuses the slots in
 * turn once all are full.
 */
#include "tolvex_protocol/dlna/decode_cache.h"

namespace protocol::soap {

std::shared_ptr<const ControlRequest> DecodeCache::decode(std::string_view body) {
  const bool keep = body.size() <= kMaxBody;
  if (keep) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.body == body) return entry.request;
    }
  }
  auto request = std::make_shared<const ControlRequest>(soap::decode(body));
  if (keep) {
    std::lock_guard lock(mutex_);
    if (entries_.size() < kEntries) {
      entries_.push_back({std::string(body), request});
    } else {
      // Once eight entries exist, slot 0 is replaced first, then slot 1, and so on, wrapping back
      // to 0.
      entries_[next_] = {std::string(body), request};
      next_ = (next_ + 1) % kEntries;
    }
  }
  return request;
}

}  // namespace protocol::soap
