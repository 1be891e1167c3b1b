/*
 * Implements the test HTTP client. perform turns an HttpCall into a single libcurl easy transfer
 * and fills an HttpAnswer. connect_local, wait_for_close and send_all work on raw loopback sockets
 * for exchanges curl would not make. The callbacks get pointers to perform's locals `answer` and
 * `reader`, which live until perform returns, after curl_easy_perform is done. get and post_form
 * are shorthands that build the HttpCall.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace test {
namespace {

// curl may deliver the body in several pieces, so each is appended. Returning less than size*count
// would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Strips whitespace at both ends. curl hands over each header value with its trailing CRLF.
std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
  auto& answer = *static_cast<HttpAnswer*>(out);
  const std::string line(data, size * count);
  // A new status line starts a fresh header set, so only the final response's headers remain. The
  // blank line ending the headers has no colon and is ignored.
  if (line.rfind("HTTP/", 0) == 0) {  // a new status line (after a 100 Continue or a redirect)
    answer.headers.clear();
    answer.header_list.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    answer.header_list.emplace_back(name, value);
    // `headers` keeps the last value of a repeated name, while header_list keeps every occurrence
    // in arrival order.
    answer.headers[name] = value;
  }
  return size * count;
}

struct ReadState {
  const std::string* body;
  size_t offset = 0;
};

size_t read_body(char* buffer, size_t size, size_t count, void* in) {
  auto& state = *static_cast<ReadState*>(in);
  // Copies at most what is left. Once offset reaches the body's size it returns 0, which tells
  // curl the upload has ended.
  const size_t n = std::min(size * count, state.body->size() - state.offset);
  std::copy_n(state.body->data() + state.offset, n, buffer);
  state.offset += n;
  return n;
}

}  // namespace

HttpAnswer perform(const HttpCall& call) {
  HttpAnswer answer;
  // unique_ptr frees the handle on every return path. The same holds for the header list a few
  // lines below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  // With this header and an upload of no declared size, curl sends the body in chunks.
  if (call.body && call.chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  curl_mime* mime = nullptr;
  // `reader` points at no body when the call has none. It is only handed to curl in the chunked
  // branch, where a body exists.
  ReadState reader{call.body ? &*call.body : nullptr};

  curl_easy_setopt(curl.get(), CURLOPT_URL, call.url.c_str());
  // NOPROXY "*" ignores proxy environment settings. PATH_AS_IS sends "..", "//" and encoded
  // segments unchanged. NOSIGNAL keeps timeouts from using signals in multi-threaded tests.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  if (!call.interface.empty()) curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, call.interface.c_str());
  // Multipart fields win over a body; a chunked body wins over a plain one.
  if (!call.multipart.empty()) {
    mime = curl_mime_init(curl.get());
    for (const auto& [name, value] : call.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime);
  } else if (call.body && call.chunked) {
    // UPLOAD would default to PUT. The CUSTOMREQUEST set below replaces the method text with
    // call.method.
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &reader);
  } else if (call.body) {
    // POSTFIELDS does not copy the data; it points into call.body, which outlives the transfer.
    // The explicit size means the body's length, not a NUL, decides how much is sent.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  // HEAD uses NOBODY because a custom "HEAD" method would leave curl waiting for a body.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl.get());
  // The mime handle is freed after the transfer, since curl reads it during curl_easy_perform.
  if (mime) curl_mime_free(mime);
  // A failed transfer returns status 0 with curl's error text, keeping whatever body or headers
  // had arrived.
  if (code != CURLE_OK) {
    answer.error = curl_easy_strerror(code);
    answer.status = 0;
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

HttpAnswer get(const std::string& url, std::vector<std::string> headers) {
  return perform({.method = "GET", .url = url, .headers = std::move(headers)});
}

HttpAnswer post_form(const std::string& url, const std::string& form, std::vector<std::string> headers) {
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return perform({.method = "POST", .url = url, .headers = std::move(headers), .body = form});
}

std::string url_encode(const std::string& text) {
  // A null handle is accepted here. Every byte outside the unreserved set becomes %XX, so "é"
  // becomes two escapes.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On refusal the socket is closed and -1 returned, which callers treat as "nothing listens".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_for_close(int fd, std::chrono::milliseconds timeout, std::string* data) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Remaining time is recomputed on every pass, so data that keeps arriving cannot extend the
    // overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error counts as "not closed".
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // recv returns 0 on an orderly close, and a reset or error gives a negative value. Both count
    // as closed.
    if (n <= 0) return true;
    // With no buffer to collect into, any arriving data ends the wait with false.
    if (!data) return false;
    data->append(buffer, static_cast<size_t>(n));
  }
}

void send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
    // resends whatever a partial send left over.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

}  // namespace test
