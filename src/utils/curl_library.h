#pragma once
// libcurl's easy interface, opened with dlopen at the first transfer: a receiver that never
// downloads does not map libcurl with its TLS, Kerberos and LDAP chain.

#include <curl/curl.h>

#include <string>

namespace utils {

// The few libcurl functions the program calls.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
};

inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// The library file `name`, loaded once and kept for the life of the process. Fails with a text
// naming the file, or the function it lacks, when it cannot be used; a later call tries again.
const CurlLibrary& curl_library(const std::string& name = kCurlLibraryFile);

}  // namespace utils
