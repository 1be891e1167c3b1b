#pragma once
// Who may control the receiver: the access modes, address texts compared by value, and the
// decisions (with the open questions and this run's answers) behind a control action's refusal.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

enum class CastMode { everyone, ask, listed };

// "everyone", "ask" or "listed"; nothing for any other text.
std::optional<CastMode> cast_mode(std::string_view text);

// An IPv4 or IPv6 literal in one canonical text ("::ffff:10.0.0.2" and "10.0.0.2" are the same
// host); nothing for anything else, host names included.
std::optional<std::string> canonical_address(std::string_view text);

class CastAccess {
 public:
  enum class Verdict {
    allow,
    refuse,
    refuse_and_ask,  // refuse now, and ask the user about this address
  };

  // `listed`: the saved addresses. `can_ask`: somebody at the desktop can answer; without one
  // "ask" admits only the listed addresses.
  Verdict decide(CastMode mode, const std::vector<std::string>& listed, std::string_view address, bool can_ask);

  enum class Answer { once, always, deny };
  // "once", "always" or "deny"; any other text (a question closed unanswered) counts as deny.
  static Answer answer_of(std::string_view text);

  // Records the user's answer about `address` until the program ends.
  void answered(std::string_view address, Answer answer);

 private:
  std::mutex mutex_;
  std::set<std::string> asking_;   // a question is open
  std::set<std::string> allowed_;  // answered "once" or "always"
  std::set<std::string> denied_;
};

}  // namespace protocol
