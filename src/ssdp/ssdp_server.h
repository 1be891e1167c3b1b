#pragma once
// The SSDP responder: keeps the advertisements, answers M-SEARCH on port 1900 and sends the
// alive and byebye notifications through one sender socket per served interface.

#include "ssdp/reply_queue.h"
#include "ssdp/ssdp_message.h"
#include "utils/setting.h"
#include "utils/wake_fd.h"

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ssdp {

// One sender socket whose multicast leaves on the interface of `ip`.
class Sock {
 public:
  explicit Sock(const std::string& ip);  // throws when multicast loopback cannot be switched off
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // Sends `response` with "{}" replaced by `ip`; a failure is logged, not raised.
  void send_it(const std::string& response, const Endpoint& destination);
  void close();

  const std::string ip;

 private:
  int sock = -1;
  in_addr ssdp_addr{};
  in_addr interface{};
};

class SSDPServer {
 public:
  using AddressSource = std::function<AddressSet()>;
  // Pending search answers beyond this are dropped.
  static constexpr std::size_t MAX_PENDING_ANSWERS = 256;

  // `on_bind_failure` runs on the receive thread when the listening socket cannot be made;
  // it must not wait for that thread.
  explicit SSDPServer(AddressSource addresses = &Setting::get_ip, std::function<void()> on_bind_failure = nullptr);
  ~SSDPServer();
  SSDPServer(const SSDPServer&) = delete;
  SSDPServer& operator=(const SSDPServer&) = delete;

  void register_advertisement(const std::string& usn, const std::string& st, const std::string& location,
                              const std::string& server = SERVER_ID,
                              const std::string& cache_control = DEFAULT_CACHE_CONTROL);
  void unregister(const std::string& usn);
  bool is_known(const std::string& usn) const;
  std::vector<Advertisement> known() const;

  void start();
  // Waits for the receive thread; never call it on that thread.
  void stop(bool byebye = true);

  void do_notify(const std::string& usn);
  void do_byebye(const std::string& usn);
  void send_it(const std::string& response, const Endpoint& destination);

 private:
  void run();
  int open_listening_socket();
  void build_senders(int sock);
  // Receives datagrams and sends the search answers as they fall due, sleeping in between
  // until a datagram arrives, an answer is due or stop() wakes it.
  void serve(int sock);
  void send_due_replies(int sock);
  void handle_datagram(std::string_view data, const Endpoint& from);
  void schedule(PendingReply reply);
  void cannot_start();
  void shutdown();
  std::optional<Advertisement> find(const std::string& usn) const;
  std::shared_ptr<const std::vector<std::shared_ptr<Sock>>> senders() const;

  const AddressSource addresses_;
  const std::function<void()> on_bind_failure_;

  mutable std::mutex table_mutex_;  // guards known_ and sock_list_
  std::vector<Advertisement> known_;
  std::shared_ptr<const std::vector<std::shared_ptr<Sock>>> sock_list_;

  // Used by the receive thread only.
  std::vector<AddressPair> ip_list_;
  std::mt19937 random_{std::random_device{}()};
  std::size_t dropped_answers_ = 0;

  std::mutex lifecycle_mutex_;  // start and stop one at a time
  std::atomic<int> sock_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> sending_byebye_{true};
  std::thread ssdp_thread_;
  utils::WakeFd wake_;  // stop() wakes the receive loop with it

  ReplyQueue replies_{MAX_PENDING_ANSWERS};  // the receive thread's
};

}  // namespace ssdp
