#pragma once
// Shared setup of the HTTP server tests: a private configuration directory with its log
// file, a handler built from a table of operations, and temporary directories.

#include "server/http_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace test {

using TempDir = test_support::TempDir;

// A handler whose operations the test lists.
class TableHandler : public http::RequestHandler {
 public:
  std::map<std::string, http::Operation, std::less<>> operations;
  const http::Operation* operation(std::string_view method) const override {
    auto it = operations.find(method);
    return it == operations.end() ? nullptr : &it->second;
  }
};

// The configuration directory of the whole test program, with "tolvex.log" open in it.
class ConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::filesystem::path dir();
  static std::filesystem::path log_file() { return dir() / "Tolvex" / "tolvex.log"; }
  static std::string log_text();
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

using test_support::eventually;

}  // namespace test
