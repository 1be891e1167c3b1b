// The entry of libtolvex-mpris.so, which carries sdbus-c++ and its libraries so that a receiver
// without a desktop session never maps them.
#include "mpris/session.h"

extern "C" __attribute__((visibility("default"))) mpris::Controls* tolvex_mpris_connect(const std::string& address) {
  return new mpris::Session(address);
}
