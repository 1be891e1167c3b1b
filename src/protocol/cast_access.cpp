/*
 * Turns the saved cast settings and a peer's address into a verdict. Mode texts become a CastMode,
 * and address literals are printed back in one canonical text so that different spellings compare
 * equal. The user's answers for this run live in three sets under one mutex. decide checks the
 * saved list first, then those answers. A refuse_and_ask verdict marks the address as asking until
 * answered records the reply.
 */
#include "protocol/cast_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace protocol {

std::optional<CastMode> cast_mode(std::string_view text) {
  if (text == "everyone") return CastMode::everyone;
  if (text == "ask") return CastMode::ask;
  if (text == "listed") return CastMode::listed;
  return std::nullopt;
}

std::optional<std::string> canonical_address(std::string_view text) {
  const std::string address(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // Bytes 12 to 15 of a v4-mapped address hold the IPv4 address, already in the network order
    // that in_addr keeps.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out);
}

CastAccess::Verdict CastAccess::decide(CastMode mode, const std::vector<std::string>& listed, std::string_view address,
                                       bool can_ask) {
  if (mode == CastMode::everyone) return Verdict::allow;
  const auto peer = canonical_address(address);
  if (!peer) return Verdict::refuse;
  // Saved entries are canonicalised too; an entry that is no literal gives nothing and never
  // equals the peer, which is set here.
  const bool on_list = std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
    return canonical_address(entry) == peer;
  });
  if (on_list) return Verdict::allow;
  // With nobody to answer, ask behaves like listed.
  if (mode != CastMode::ask || !can_ask) return Verdict::refuse;
  std::lock_guard lock(mutex_);
  if (allowed_.contains(*peer)) return Verdict::allow;
  // While a question is open, further attempts from that address are refused without a second
  // question, so one address has at most one open question.
  if (denied_.contains(*peer) || asking_.contains(*peer)) return Verdict::refuse;
  asking_.insert(*peer);
  return Verdict::refuse_and_ask;
}

CastAccess::Answer CastAccess::answer_of(std::string_view text) {
  if (text == "once") return Answer::once;
  if (text == "always") return Answer::always;
  return Answer::deny;
}

void CastAccess::answered(std::string_view address, Answer answer) {
  const auto peer = canonical_address(address);
  if (!peer) return;
  std::lock_guard lock(mutex_);
  asking_.erase(*peer);
  if (answer == Answer::deny) {
    denied_.insert(*peer);
  } else {
    allowed_.insert(*peer);
  }
}

}  // namespace protocol
