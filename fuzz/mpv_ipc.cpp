// Bytes from the player as the IPC thread reads them. The first byte sets the size of every
// read (0: the whole rest at once); the rest is the stream. Each batch is split and its lines
// mapped in order, a failing line ending its batch, as the renderer does. The framer's limits
// are small so that inputs of fuzzing size reach them.

#include "fuzz_support.h"
#include "tolvex_renderer/mpv/ipc_codec.h"

#include <exception>

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxHeld = 64 * 1024;

void handle_batch(const std::string& batch, mpv::PlaybackFlags& flags) {
  try {
    for (const auto& line : mpv::split_batch(batch)) {
      for (const auto& effect : mpv::map_line(line, flags)) mpv::to_string(effect);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet({"MPVRenderer"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = data[0] == 0 ? size : data[0];
  std::string_view stream = fuzz::bytes(data + 1, size - 1);
  mpv::LineFramer framer(kMaxLine, kMaxHeld);
  mpv::PlaybackFlags flags;
  while (!stream.empty()) {
    const auto read = stream.substr(0, read_size);
    stream.remove_prefix(read.size());
    if (const auto fed = framer.feed(read); fed.batch) handle_batch(*fed.batch, flags);
  }
  for (const auto& effect : mpv::connection_lost(flags)) mpv::to_string(effect);
  return 0;
}
