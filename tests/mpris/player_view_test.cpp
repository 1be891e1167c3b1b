/*
 * Tests the pure functions behind the desktop media controls, with no bus involved. A protocol
 * report of transport state, URL, title, DIDL-Lite metadata, duration and volume percent goes
 * through view_of into a PlayerView, and changed_properties names the properties that differ
 * between two such views. Helpers convert clock texts to microseconds and back, compute relative
 * and absolute seek targets, turn a volume into a percent, and build a SOAP control body that
 * soap::decode reads back.
 */
#include "mpris/player_view.h"
#include "mpris/protocol_commands.h"
#include "tolvex_protocol/dlna/soap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace mpris {
namespace {

using Strings = std::vector<std::string>;

// Wraps inner elements in a DIDL-Lite item with the DIDL, dc and upnp namespaces and a fixed
// dc:title, so cases vary only artists and artwork.
std::string didl(const std::string& inner) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
         "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>Song</dc:title>" +
         inner + "</item></DIDL-Lite>";
}

TEST(ReadTrack, ArtistsAndArtworkFromDidl) {
  struct Case {
    const char* name;
    std::string didl;
    Strings artists;
    std::string art;
  };
  // Expected: artists keep first-seen order with repeats dropped and spaces trimmed; dc:creator
  // counts only when no non-empty upnp:artist exists; art_url is the first albumArtURI with an
  // http or https scheme in any case and a host; elements match by namespace, not local name; a
  // container counts like an item; empty, broken input and input with a DOCTYPE give no artists
  // and no art.
  const std::vector<Case> cases = {
      {"artist and art", didl("<upnp:artist>Ana</upnp:artist><upnp:albumArtURI>http://10.0.0.2/a.jpg</upnp:albumArtURI>"),
       {"Ana"}, "http://10.0.0.2/a.jpg"},
      {"several artists, repeats once", didl("<upnp:artist>Ana</upnp:artist><upnp:artist role=\"Composer\">Bo</upnp:artist>"
                                             "<upnp:artist>Ana</upnp:artist>"),
       {"Ana", "Bo"}, ""},
      {"creator when no artist", didl("<dc:creator> Cy </dc:creator>"), {"Cy"}, ""},
      {"artist wins over creator", didl("<dc:creator>Cy</dc:creator><upnp:artist>Ana</upnp:artist>"), {"Ana"}, ""},
      {"empty artist skipped", didl("<upnp:artist>  </upnp:artist><dc:creator>Cy</dc:creator>"), {"Cy"}, ""},
      {"first web artwork", didl("<upnp:albumArtURI>file:///etc/passwd</upnp:albumArtURI>"
                                 "<upnp:albumArtURI>HTTPS://h/b.png</upnp:albumArtURI>"
                                 "<upnp:albumArtURI>http://h/c.png</upnp:albumArtURI>"),
       {}, "HTTPS://h/b.png"},
      {"no web artwork", didl("<upnp:albumArtURI>javascript:x</upnp:albumArtURI><upnp:albumArtURI>http://</upnp:albumArtURI>"),
       {}, ""},
      {"artist of another namespace", didl("<artist xmlns=\"urn:other\">Ana</artist>"), {}, ""},
      {"container item", "<DIDL-Lite xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><container>"
                         "<upnp:artist>Ana</upnp:artist></container></DIDL-Lite>",
       {"Ana"}, ""},
      {"empty", "", {}, ""},
      {"white space", " \n ", {}, ""},
      {"no item", "<DIDL-Lite/>", {}, ""},
      {"not XML", "<DIDL-Lite><item>", {}, ""},
      {"DOCTYPE refused", "<!DOCTYPE x [<!ENTITY e \"Ana\">]>" + didl("<upnp:artist>&e;</upnp:artist>"), {}, ""},
  };
  for (const auto& c : cases) {
    const Track track = read_track(c.didl);
    EXPECT_EQ(track.artists, c.artists) << c.name;
    EXPECT_EQ(track.art_url, c.art) << c.name;
  }
}

TEST(ViewOf, StatusAndAbilitiesFromTheTransport) {
  struct Case {
    const char* transport;
    const char* url;
    const char* status;
    bool can_play;
  };
  // PLAYING and TRANSITIONING show as Playing, PAUSED_PLAYBACK as Paused, anything else, empty
  // text included, as Stopped; with an empty URL the status is Stopped and nothing can be played,
  // paused or sought.
  const std::vector<Case> cases = {
      {"PLAYING", "http://h/a.mp3", "Playing", true},
      {"TRANSITIONING", "http://h/a.mp3", "Playing", true},
      {"PAUSED_PLAYBACK", "http://h/a.mp3", "Paused", true},
      {"STOPPED", "http://h/a.mp3", "Stopped", true},
      {"NO_MEDIA_PRESENT", "http://h/a.mp3", "Stopped", true},
      {"", "http://h/a.mp3", "Stopped", true},
      // Without media nothing plays, whatever the transport says.
      {"PLAYING", "", "Stopped", false},
      {"STOPPED", "", "Stopped", false},
  };
  for (const auto& c : cases) {
    // The report fields are transport, URL, title, metadata, duration and volume percent, in that
    // order.
    const PlayerView view = view_of({c.transport, c.url, "T", "", "0:03:00", 40});
    EXPECT_EQ(view.playback_status, c.status) << c.transport << " " << c.url;
    EXPECT_EQ(view.can_play, c.can_play) << c.transport << " " << c.url;
    EXPECT_EQ(view.can_pause, c.can_play) << c.transport << " " << c.url;
    EXPECT_EQ(view.can_seek, c.can_play) << c.transport << " " << c.url;
  }
}

TEST(ViewOf, TrackLengthAndVolume) {
  const PlayerView view = view_of(
      {"PLAYING", "http://h/a.mp3", "Song", didl("<upnp:artist>Ana</upnp:artist>"), "1:02:03", 35});
  EXPECT_EQ(view.title, "Song");
  EXPECT_EQ(view.track.artists, Strings{"Ana"});
  // 1:02:03 is 3723 seconds, so 3723000000 microseconds; the volume 35 of 100 becomes 0.35.
  EXPECT_EQ(view.length_us, 3723000000LL);
  EXPECT_DOUBLE_EQ(view.volume, 0.35);

  // A duration not known yet: no length, and no seeking into the unknown.
  const PlayerView unknown = view_of({"PLAYING", "http://h/a.mp3", "Song", "", "", 150});
  // An empty duration gives length 0, and can_seek is false though media is present and playing;
  // the volume of 150 is clamped to 1.0.
  EXPECT_EQ(unknown.length_us, 0);
  EXPECT_FALSE(unknown.can_seek);
  EXPECT_DOUBLE_EQ(unknown.volume, 1.0);

  // Nothing of a previous track shows once the media is gone.
  const PlayerView empty = view_of({"STOPPED", "", "Song", didl("<upnp:artist>Ana</upnp:artist>"), "0:01:00", 0});
  // With an empty URL the title, artists and length are cleared even though the report still
  // carries them.
  EXPECT_EQ(empty.title, "");
  EXPECT_TRUE(empty.track.artists.empty());
  EXPECT_EQ(empty.length_us, 0);
}

TEST(ChangedProperties, NamesWhatDiffers) {
  const ProtocolReport base{"PLAYING", "http://h/a.mp3", "Song", "", "0:03:00", 40};
  struct Case {
    const char* name;
    ProtocolReport after;
    Strings changed;
  };
  auto with = [&](auto change) {
    ProtocolReport r = base;
    change(r);
    return r;
  };
  // Only visible changes are named: TRANSITIONING shows as Playing like PLAYING, so it names
  // nothing; title, artist and duration all fall under Metadata; losing the URL names status,
  // metadata and the three abilities together, in this order.
  const std::vector<Case> cases = {
      {"same", base, {}},
      {"paused", with([](auto& r) { r.transport = "PAUSED_PLAYBACK"; }), {"PlaybackStatus"}},
      {"transitioning still plays", with([](auto& r) { r.transport = "TRANSITIONING"; }), {}},
      {"new title", with([](auto& r) { r.title = "Other"; }), {"Metadata"}},
      {"new artist", with([](auto& r) { r.metadata = didl("<upnp:artist>Bo</upnp:artist>"); }), {"Metadata"}},
      {"duration known", with([](auto& r) { r.duration = "0:04:00"; }), {"Metadata"}},
      {"volume", with([](auto& r) { r.volume = 41; }), {"Volume"}},
      {"media gone", with([](auto& r) { r.url = ""; }),
       {"PlaybackStatus", "Metadata", "CanPlay", "CanPause", "CanSeek"}},
  };
  // view_of runs on both sides, so the comparison sees derived views rather than raw reports.
  for (const auto& c : cases) EXPECT_EQ(changed_properties(view_of(base), view_of(c.after)), c.changed) << c.name;
}

TEST(Clock, TextsAndMicroseconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  // Hours take any number of digits, but minutes and seconds need exactly two digits below 60; a
  // fraction is cut to six digits, so 1.1234567 s gives 1123456, not rounded; a sign, empty text,
  // a missing field or hours too large for the int64 microsecond count give nullopt.
  const std::vector<Case> cases = {
      {"0:00:00", 0},
      {"00:00:12", 12000000},
      {"1:02:03", 3723000000LL},
      {"0:00:01.5", 1500000},
      {"0:00:01.1234567", 1123456},
      {"123:00:00", 442800000000LL},
      {"0:60:00", std::nullopt},
      {"0:00:60", std::nullopt},
      {"0:0:01", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"0:00:01.x", std::nullopt},
      {"0:00", std::nullopt},
      {"", std::nullopt},
      {"NOT_IMPLEMENTED", std::nullopt},
      {"99999999999:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_micros(c.text), c.micros) << c.text;

  // micros_clock drops the fraction, so 3723999999 is still 1:02:03, shows a negative count as
  // 0:00:00 and leaves hours unpadded.
  EXPECT_EQ(micros_clock(0), "0:00:00");
  EXPECT_EQ(micros_clock(3723999999LL), "1:02:03");
  EXPECT_EQ(micros_clock(-5), "0:00:00");
  EXPECT_EQ(micros_clock(442800000000LL), "123:00:00");
}

TEST(SeekTarget, RelativeAndAbsolute) {
  constexpr std::int64_t S = 1000000;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t position, offset, length;
    std::optional<std::int64_t> target;
  };
  // seek_target adds the offset to the position: a sum below 0 becomes 0 and one past a known
  // length gives nullopt, so 10 s plus 50 s, exactly 60 s, is kept while 10 s plus 51 s is not;
  // with length 0 no end is checked; overflow gives nullopt upward and 0 downward.
  const std::vector<Case> seeks = {
      {10 * S, 5 * S, 60 * S, 15 * S},
      {10 * S, -5 * S, 60 * S, 5 * S},
      {10 * S, -50 * S, 60 * S, 0},          // before the start: the start
      {10 * S, 50 * S, 60 * S, 60 * S},      // exactly the end
      {10 * S, 51 * S, 60 * S, std::nullopt},  // past the end: nothing
      {10 * S, 500 * S, 0, 510 * S},         // length unknown: the player decides
      {10 * S, MAX, 60 * S, std::nullopt},
      {10 * S, MAX, 0, std::nullopt},
      {-10 * S, MIN, 60 * S, 0},
  };
  for (const auto& c : seeks) {
    EXPECT_EQ(seek_target(c.position, c.offset, c.length), c.target) << c.position << " " << c.offset << " " << c.length;
  }
  // position_target checks an absolute position: below 0 or past a known length gives nullopt,
  // while the start, the middle and exactly the end are kept; with length 0 no upper check
  // applies. The offset field is unused here.
  const std::vector<Case> jumps = {
      {0, 0, 60 * S, 0},
      {30 * S, 0, 60 * S, 30 * S},
      {60 * S, 0, 60 * S, 60 * S},
      {61 * S, 0, 60 * S, std::nullopt},
      {-1, 0, 60 * S, std::nullopt},
      {600 * S, 0, 0, 600 * S},
  };
  for (const auto& c : jumps) EXPECT_EQ(position_target(c.position, c.length), c.target) << c.position;
}

TEST(VolumePercent, RoundsAndClamps) {
  // 0.354 rounds to 35 and 0.356 to 36; values outside 0 to 1 clamp to 0 or 100, NaN gives 0 and
  // infinity 100.
  const std::vector<std::pair<double, int>> cases = {
      {0.0, 0}, {0.354, 35}, {0.356, 36}, {1.0, 100}, {1.5, 100}, {-0.2, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 100}};
  for (const auto& [volume, percent] : cases) EXPECT_EQ(volume_percent(volume), percent) << volume;
}

TEST(ControlBody, DecodesAsTheActionWithItsValues) {
  // Round trip through soap::decode: the Target value holds "<" and "&" and must come back
  // unchanged after decoding.
  const auto request = protocol::soap::decode(
      control_body("AVTransport", "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "<0:01:00&>"}}));
  EXPECT_EQ(request.service, "AVTransport");
  EXPECT_EQ(request.action, "Seek");
  EXPECT_EQ(request.params.at("Unit"), "REL_TIME");
  EXPECT_EQ(request.params.at("Target"), "<0:01:00&>");
}

}  // namespace
}  // namespace mpris
