#pragma once
// Moves the test process into a network namespace of its own (loopback up, multicast routed
// to it) before any test runs, so nothing a test sends on port 1900 reaches a real network.
// Aborts when that is impossible: these tests must never run in the host's namespace.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace ssdp_test {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET)");
      std::abort();
    }
    if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0) {
      std::fputs("cannot set up loopback in the private network namespace\n", stderr);
      std::abort();
    }
  }
};

}  // namespace ssdp_test
