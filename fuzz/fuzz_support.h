#pragma once
// What the fuzz targets share: the libFuzzer entry points and a way to keep the loggers of the
// code under test quiet, so that a run spends its time on the input and not on printing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

// Switches off the named loggers.
void quiet(std::initializer_list<const char*> loggers);

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
