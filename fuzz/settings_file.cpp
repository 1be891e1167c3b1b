// The text of a settings file as the store reads it at start. What loads must save as plain
// ASCII and read back as the same settings.

#include "fuzz_support.h"
#include "utils/setting.h"

#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json settings;
  try {
    settings = parse_settings(fuzz::bytes(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string saved = serialize_settings(settings);
  for (const unsigned char c : saved) {
    if (c >= 0x80) __builtin_trap();
  }
  if (parse_settings(saved) != settings) __builtin_trap();
  return 0;
}
