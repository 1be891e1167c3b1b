/*
 * Checks utils::sha256_hex against known SHA-256 digests in lowercase hex: empty input, short
 * text, a million-byte string, and bytes that include NUL and 0xff.
 */
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256Hex, PublishedDigests) {
  const struct {
    std::string bytes;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    // The size identifies a case whose bytes may not print.
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(utils::sha256_hex(c.bytes), c.digest);
  }
}

}  // namespace
