#pragma once
// The decoded form of the last few SOAP control bodies: control points poll with the same body
// several times a second, and a repeated one need not go through the XML parser again.

#include "tolvex_protocol/dlna/soap.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace protocol::soap {

class DecodeCache {
 public:
  static constexpr std::size_t kEntries = 8;
  // Larger bodies (SetAVTransportURI with its metadata) come once and are not kept.
  static constexpr std::size_t kMaxBody = 2048;

  // soap::decode of `body`, taken from the cache when the same bytes were decoded before;
  // throws as soap::decode does, and a body that failed is not kept.
  std::shared_ptr<const ControlRequest> decode(std::string_view body);

 private:
  struct Entry {
    std::string body;
    std::shared_ptr<const ControlRequest> request;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // at most kEntries; the oldest is replaced first
  std::size_t next_ = 0;
};

}  // namespace protocol::soap
