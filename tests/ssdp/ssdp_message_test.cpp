// The datagram handler's decisions and the message layouts, without sockets.
#include "plugin/ssdp_plugin.h"
#include "ssdp/ssdp_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ssdp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = Reaction::Kind;

// Fixed inputs keep the rendered answers the same on every run; DATE goes straight into each
// answer's DATE header.
const std::string DEVICE_ID = "0c5d4a4e-1b7e-4d1f-9a3a-2f9c6a1e7b10";
const std::string DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
// The asker's endpoint; its address lies inside the second served subnet and outside the first.
const Endpoint ASKER{"192.168.1.50", 50000};

// The six advertisements as the plugin registers them, with the served-address placeholder.
std::vector<Advertisement> renderer_advertisements() {
  // One advertisement per identifier, in device_identifiers order, so ssdp:all answers follow that
  // order; LOCATION keeps the {} placeholder for react to fill with the chosen served address.
  std::vector<Advertisement> known;
  for (const auto& usn : device_identifiers(DEVICE_ID)) {
    known.push_back({usn, "http://{}:49152/description.xml", search_target(usn), "", "Linux/6.1 UPnP/1.0 Tolvex/0.1",
                     "max-age=66"});
  }
  return known;
}

// Served address and netmask pairs; the asker matches only the second one.
const std::vector<AddressPair> SERVED = {{"10.0.0.5", "255.0.0.0"}, {"192.168.1.20", "255.255.255.0"}};

// Puts an M-SEARCH request line in front of the headers and appends the blank line that ends the
// header block; each header passed in must already end with CRLF.
std::string search(const std::string& headers) { return "M-SEARCH * HTTP/1.1\r\n" + headers + "\r\n"; }

// Parses each answer again and reads one header by its lowercase name; at() throws if an answer
// lacks that header, which fails the test.
std::vector<std::string> header_value(const std::vector<SearchAnswer>& answers, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& answer : answers) {
    values.push_back(parse_datagram(answer.text).datagram.headers.at(name));
  }
  return values;
}

// One table row: the raw datagram bytes, the expected reaction kind and the ST values of the
// answers in order; PrintTo makes gtest show the row name instead of the raw bytes.
struct DatagramCase {
  const char* name;
  std::string bytes;
  Kind kind;
  std::vector<std::string> answered_sts;
  friend void PrintTo(const DatagramCase& c, std::ostream* out) { *out << c.name; }
};

class HandlerTable : public ::testing::TestWithParam<DatagramCase> {};

// Kind and answered STs are checked separately, so a wrong kind still prints reaction.error and
// the answers are compared too.
TEST_P(HandlerTable, AnswersWhatTheDatagramAsksFor) {
  const auto& c = GetParam();
  const Reaction reaction = react(c.bytes, ASKER, renderer_advertisements(), SERVED, DATE);
  EXPECT_EQ(reaction.kind, c.kind) << reaction.error;
  EXPECT_EQ(header_value(reaction.answers, "st"), c.answered_sts);
}

const std::string ROOT = "upnp:rootdevice";
const std::string RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1";
// Order matters: ssdp:all answers are compared with exactly this sequence, the same order as
// device_identifiers.
const std::vector<std::string> ALL_SIX = {ROOT,
                                          "uuid:" + DEVICE_ID,
                                          RENDERER,
                                          "urn:schemas-upnp-org:service:RenderingControl:1",
                                          "urn:schemas-upnp-org:service:ConnectionManager:1",
                                          "urn:schemas-upnp-org:service:AVTransport:1"};

// Header names match in any case, the last repeat of a header wins, MX is checked only after an ST
// matches, and broken encodings or header lines are told apart from datagrams that are ignored and
// from other commands; the lambda turns each row name into the test name, so names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, HandlerTable,
    ::testing::Values(
        DatagramCase{"rootdevice", search("HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: upnp:rootdevice\r\n"),
                     Kind::search, {ROOT}},
        DatagramCase{"all_six_in_order", search("ST: ssdp:all\r\nMX: 3\r\n"), Kind::search, ALL_SIX},
        DatagramCase{"device_id_alone", search("ST: uuid:" + DEVICE_ID + "\r\nMX: 1\r\n"), Kind::search,
                     {"uuid:" + DEVICE_ID}},
        DatagramCase{"unknown_st", search("ST: urn:schemas-upnp-org:device:MediaServer:1\r\nMX: 3\r\n"), Kind::search, {}},
        DatagramCase{"header_names_any_case", search("sT: upnp:rootdevice\r\nmX: 2\r\n"), Kind::search, {ROOT}},
        DatagramCase{"st_without_blank", search("ST:upnp:rootdevice\r\nMX: 2\r\n"), Kind::search, {ROOT}},
        // Only the first ": " loses its blank, so a second blank stays in the value.
        DatagramCase{"st_with_two_blanks", search("ST:  upnp:rootdevice\r\nMX: 2\r\n"), Kind::search, {}},
        DatagramCase{"last_repeat_wins", search("ST: ssdp:all\r\nST: upnp:rootdevice\r\nMX: 2\r\n"), Kind::search, {ROOT}},
        DatagramCase{"mx_with_blanks", search("ST: upnp:rootdevice\r\nMX:   4  \r\n"), Kind::search, {ROOT}},
        DatagramCase{"mx_zero", search("ST: upnp:rootdevice\r\nMX: 0\r\n"), Kind::search, {ROOT}},
        DatagramCase{"no_mx", search("ST: upnp:rootdevice\r\n"), Kind::search_bad_mx, {}},
        DatagramCase{"negative_mx", search("ST: upnp:rootdevice\r\nMX: -1\r\n"), Kind::search_bad_mx, {}},
        DatagramCase{"fractional_mx", search("ST: upnp:rootdevice\r\nMX: 1.5\r\n"), Kind::search_bad_mx, {}},
        // MX only matters once something matches.
        DatagramCase{"no_mx_unknown_st", search("ST: urn:nobody\r\n"), Kind::search, {}},
        DatagramCase{"no_st", search("MX: 3\r\n"), Kind::search_without_st, {}},
        DatagramCase{"header_without_colon", search("ST: upnp:rootdevice\r\nMX: 3\r\nEXT\r\n"), Kind::malformed, {}},
        DatagramCase{"one_field_first_line", "M-SEARCH\r\nST: ssdp:all\r\nMX: 3\r\n\r\n", Kind::malformed, {}},
        DatagramCase{"invalid_utf8", search("ST: upnp:rootdevice\r\nMX: 3\r\nX: \xff\xfe\r\n"), Kind::bad_utf8, {}},
        DatagramCase{"overlong_utf8", search("ST: upnp:rootdevice\r\nMX: 3\r\nX: \xc0\xaf\r\n"), Kind::bad_utf8, {}},
        DatagramCase{"surrogate_utf8", search("ST: upnp:rootdevice\r\nMX: 3\r\nX: \xed\xa0\x80\r\n"), Kind::bad_utf8, {}},
        DatagramCase{"cut_utf8_sequence", "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMX: 3\r\nX: \xe2\x82", Kind::bad_utf8, {}},
        DatagramCase{"valid_non_ascii", search("ST: upnp:rootdevice\r\nMX: 3\r\nUSER-AGENT: caf\xc3\xa9 \xf0\x9f\x93\xba\r\n"),
                     Kind::search, {ROOT}},
        // Whatever follows the blank line is not read, even text without a colon.
        DatagramCase{"body_ignored", search("ST: upnp:rootdevice\r\nMX: 1\r\n") + "no colon here\r\n", Kind::search, {ROOT}},
        DatagramCase{"no_blank_line", "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMX: 1", Kind::search, {ROOT}},
        DatagramCase{"empty", "", Kind::ignore, {}},
        DatagramCase{"only_blank_line", "\r\n\r\nM-SEARCH * HTTP/1.1\r\n", Kind::ignore, {}},
        DatagramCase{"other_device_notify", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n",
                     Kind::ignore, {}},
        DatagramCase{"search_other_target", "M-SEARCH /x HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", Kind::unknown_command, {}},
        DatagramCase{"two_blanks_in_first_line", "M-SEARCH  * HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n\r\n",
                     Kind::unknown_command, {}},
        DatagramCase{"get_request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::unknown_command, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ssdp:all from ASKER gives six answers, each addressed to ASKER's own endpoint and carrying MX 3;
// every LOCATION takes the second served address, the one whose subnet holds the asker, not the
// first pair in the list.
TEST(Handler, AnswersCarryTheServedAddressOnTheAskersSubnetAndGoBackToTheAsker) {
  const Reaction reaction = react(search("ST: ssdp:all\r\nMX: 3\r\n"), ASKER, renderer_advertisements(), SERVED, DATE);
  ASSERT_EQ(reaction.answers.size(), 6u);
  for (const auto& answer : reaction.answers) {
    EXPECT_EQ(answer.destination, ASKER);
    EXPECT_EQ(answer.mx, 3);
  }
  EXPECT_THAT(header_value(reaction.answers, "location"),
              ::testing::Each(std::string("http://192.168.1.20:49152/description.xml")));
  EXPECT_THAT(header_value(reaction.answers, "usn"), ElementsAreArray(device_identifiers(DEVICE_ID)));
}

// An asker outside every served subnet, and an empty served list, still count as a search, but no
// answers are made, so a matching ST alone never leads to a reply.
TEST(Handler, SearchFromOutsideEveryServedSubnetIsNotAnswered) {
  for (const auto& ip_list : {SERVED, std::vector<AddressPair>{}}) {
    const Reaction reaction =
        react(search("ST: ssdp:all\r\nMX: 3\r\n"), {"172.16.0.9", 1900}, renderer_advertisements(), ip_list, DATE);
    EXPECT_EQ(reaction.kind, Kind::search);
    EXPECT_TRUE(reaction.answers.empty());
  }
}

// The first ": " in a line loses its blank before the line is split at its first colon: HOST has
// no blank after its name, so the blank inside its value is the one removed, while MAN keeps the
// second of its two blanks.
TEST(Parse, HeadersKeepTheirValueQuirks) {
  const auto parsed = parse_datagram(
      "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250: 1900\r\nMAN:  \"ssdp:discover\"\r\n\r\nX-Empty:\r\n");
  ASSERT_EQ(parsed.status, ParseStatus::ok);
  EXPECT_EQ(parsed.datagram.command, "M-SEARCH");
  EXPECT_EQ(parsed.datagram.target, "*");
  EXPECT_EQ(parsed.datagram.headers.at("host"), "239.255.255.250:1900");
  EXPECT_EQ(parsed.datagram.headers.at("man"), " \"ssdp:discover\"");
  // X-Empty comes after the blank line, so it is body text and never becomes a header.
  EXPECT_EQ(parsed.datagram.headers.count("x-empty"), 0u);
}

// A missing text stands for an absent MX header; missing seconds mean the value is rejected.
struct MxCase {
  std::optional<std::string> text;
  std::optional<int> seconds;
};

// Decimal digits with an optional plus sign and surrounding blanks or tabs are accepted, as is
// "-0"; any value above MX_LIMIT, even one too large for an int, becomes MX_LIMIT. Negatives,
// empty or blank text, units, decimals, hex, a lone sign, two numbers and an absent header all
// give nullopt.
TEST(Mx, WholeNumbersOfZeroOrMoreCutToTheLimit) {
  const std::vector<MxCase> cases = {
      {"0", 0},          {"1", 1},          {" 3 ", 3},     {"\t2", 2},      {"+2", 2},         {"-0", 0},
      {"5", 5},          {"6", MX_LIMIT},   {"120", MX_LIMIT},               {"99999999999999999999999", MX_LIMIT},
      {"-1", std::nullopt},                 {"", std::nullopt},              {"   ", std::nullopt},
      {"3s", std::nullopt},                 {"1.0", std::nullopt},           {"0x10", std::nullopt},
      {"+", std::nullopt},                  {"1 2", std::nullopt},           {std::nullopt, std::nullopt},
  };
  // The failure message shows the input in quotes, or "missing" when there is no header.
  for (const auto& c : cases) EXPECT_EQ(parse_mx(c.text), c.seconds) << (c.text ? "'" + *c.text + "'" : "missing");
}

// The first pair in list order whose masked network holds the asker wins: an address inside both
// the first /24 and the /16 gets the first pair, one only inside the /16 gets the second, and the
// third pair is shadowed by the first; an address that cannot be parsed gives nullopt.
TEST(Interface, FirstServedPairSharingTheAskersSubnet) {
  const std::vector<AddressPair> overlapping = {
      {"10.1.2.3", "255.255.255.0"}, {"10.1.9.9", "255.255.0.0"}, {"10.1.2.4", "255.255.255.0"}};
  EXPECT_EQ(choose_interface(overlapping, "10.1.2.200"), "10.1.2.3");
  EXPECT_EQ(choose_interface(overlapping, "10.1.77.1"), "10.1.9.9");
  EXPECT_EQ(choose_interface(overlapping, "10.2.0.1"), std::nullopt);
  EXPECT_EQ(choose_interface(overlapping, "not an address"), std::nullopt);
}

// Splits on CRLF and checks that the text ends with one; a message ending in a blank line
// therefore yields a final empty element, which the layout tests expect.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // The search restarts after the last CRLF found, so each line is cut between two line ends.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  EXPECT_EQ(from, text.size()) << "text does not end with a line end";
  return lines;
}

// One advertisement whose location still holds the placeholder; the message builders emit it
// unfilled, because filling is the job of fill_address.
const Advertisement AD{"uuid:x::upnp:rootdevice", "http://{}:8080/description.xml", "upnp:rootdevice", "",
                       "Linux/6.1 UPnP/1.0 Tolvex/0.1", "max-age=66"};

// The answer's header order is fixed, EXT has an empty value after its blank, and the trailing
// empty element is the blank line that ends the message.
TEST(Messages, SearchAnswerLayout) {
  EXPECT_THAT(lines_of(search_answer(AD, DATE)),
              ElementsAre("HTTP/1.1 200 OK", "USN: uuid:x::upnp:rootdevice", "LOCATION: http://{}:8080/description.xml",
                          "ST: upnp:rootdevice", "EXT: ", "SERVER: Linux/6.1 UPnP/1.0 Tolvex/0.1",
                          "CACHE-CONTROL: max-age=66", "DATE: Sun, 06 Nov 1994 08:49:37 GMT", ""));
}

// alive and byebye share one layout and differ only in NTS; byebye carries LOCATION, SERVER and
// CACHE-CONTROL too.
TEST(Messages, NotificationLayouts) {
  for (const auto& [nts, text] : {std::pair{"ssdp:alive", alive_notification(AD)}, {"ssdp:byebye", byebye_notification(AD)}}) {
    EXPECT_THAT(lines_of(text),
                ElementsAre("NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", std::string("NTS: ") + nts,
                            "USN: uuid:x::upnp:rootdevice", "LOCATION: http://{}:8080/description.xml", "EXT: ",
                            "SERVER: Linux/6.1 UPnP/1.0 Tolvex/0.1", "CACHE-CONTROL: max-age=66", "NT: upnp:rootdevice", ""));
  }
}

// Each case fixes the weekday, day, month, year and time fields produced for one instant given in
// seconds since the epoch, formatted in GMT.
TEST(Messages, DateIsRfc1123InGmt) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point(seconds(784111777))), DATE);
  EXPECT_EQ(http_date(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// Every {} is replaced, not only the first, and text without one is returned unchanged.
TEST(Messages, EveryPlaceholderTakesTheAddress) {
  EXPECT_EQ(fill_address("http://{}:1/{}", "10.0.0.1"), "http://10.0.0.1:1/10.0.0.1");
  EXPECT_EQ(fill_address("no placeholder", "10.0.0.1"), "no placeholder");
}

// Any device id, including one made only of f digits, gives six identifiers whose search targets
// follow the same order as ALL_SIX.
TEST(Identifiers, SixForAnyDeviceIdWithTheirSearchTargets) {
  for (const std::string& id : {DEVICE_ID, std::string("ffffffff-ffff-4fff-bfff-ffffffffffff")}) {
    const auto usns = device_identifiers(id);
    // ASSERT stops the test before usns[0] and usns[1] are read if fewer than six come back.
    ASSERT_EQ(usns.size(), 6u);
    std::vector<std::string> targets;
    for (const auto& usn : usns) targets.push_back(search_target(usn));
    EXPECT_THAT(targets, ElementsAre(ROOT, "uuid:" + id, RENDERER, "urn:schemas-upnp-org:service:RenderingControl:1",
                                     "urn:schemas-upnp-org:service:ConnectionManager:1",
                                     "urn:schemas-upnp-org:service:AVTransport:1"));
    EXPECT_EQ(usns[0], "uuid:" + id + "::upnp:rootdevice");
    EXPECT_EQ(usns[1], "uuid:" + id);
  }
}

}  // namespace
}  // namespace ssdp
