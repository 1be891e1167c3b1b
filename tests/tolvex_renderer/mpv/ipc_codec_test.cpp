/*
 * Checks the mpv JSON IPC codec from raw socket bytes to effects: encoding commands as lines,
 * telling replies apart by request_id, formatting seconds as time text, framing reads into batches
 * of whole lines, and splitting those batches. map_message turns one parsed message into effects
 * and updates a PlaybackFlags that carries playing, pause, the current entry and the entry at
 * which the playlist was replaced. That state is why the sequence tests feed several messages
 * through one flags object. Effects are compared as the strings to_string gives.
 */
#include "tolvex_renderer/mpv/ipc_codec.h"

#include "utils/bounded_json.h"

#include <gtest/gtest.h>

namespace mpv {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

TEST(EncodeCommand, WritesTheLineByteForByte) {
  const std::pair<json, std::string> cases[] = {
      {json::array({"set_property", "pause", true}), "{\"command\": [\"set_property\", \"pause\", true]}\n"},
      {json::array({"quit"}), "{\"command\": [\"quit\"]}\n"},
      {json::array({"show-text", "Volume: 35", 1000}), "{\"command\": [\"show-text\", \"Volume: 35\", 1000]}\n"},
      {json::array({"set_property", "speed", 1.5}), "{\"command\": [\"set_property\", \"speed\", 1.5]}\n"},
      {json::array({"set_property", "speed", 1.0}), "{\"command\": [\"set_property\", \"speed\", 1.0]}\n"},
      // Non-ASCII as UTF-16 escapes, a character beyond U+FFFF as its surrogate pair.
      {json::array({"set_property", "title", "Caf\u00e9 \u2615 \U0001D11E"}),
       "{\"command\": [\"set_property\", \"title\", \"Caf\\u00e9 \\u2615 \\ud834\\udd1e\"]}\n"},
      {json::array({"show-text", "say \"hi\"\\\n"}), "{\"command\": [\"show-text\", \"say \\\"hi\\\"\\\\\\n\"]}\n"},
  };
  for (const auto& [command, line] : cases) EXPECT_EQ(encode_command(command), line);
  // A given request id is appended as a second key after the command.
  EXPECT_EQ(encode_command(json::array({"set_property", "pause", true}), 7),
            "{\"command\": [\"set_property\", \"pause\", true], \"request_id\": 7}\n");
}

// Replies to our commands are told apart from events and property changes.
TEST(ReplyIdTest, OnlyRepliesCarryOne) {
  // Only an integer request_id on an object without "event" counts as a reply. A string id, an
  // event carrying a request_id, a property change and a non-object message all give nullopt.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {R"({"request_id": 7, "error": "success"})", 7},
      {R"({"data": {"playlist_entry_id": 1}, "request_id": 12, "error": "success"})", 12},
      {R"({"request_id": 3, "error": "error running command"})", 3},
      {R"({"event": "start-file", "request_id": 4})", std::nullopt},
      {R"({"event": "property-change", "id": 1, "data": 5})", std::nullopt},
      {R"({"request_id": "7"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(reply_id(json::parse(line)), id) << line;
}

// Seconds are cut toward zero first (61.9 gives 0:01:01, -0.4 gives 0:00:00). A negative whole
// value is then split with floored hours: -1 gives -1 hour plus 3599 seconds, shown as -1:59:59.
// For 1e12 the hours are 277777777, leaving 2800 s, shown as 46:40. A null shows as 00:00:00 with
// two-digit hours.
TEST(TimeText, CutsTowardsZeroWithUnboundedHours) {
  const std::pair<json, std::string> cases[] = {
      {0, "0:00:00"},        {61.9, "0:01:01"},        {3725, "1:02:05"},        {3725.4, "1:02:05"},
      {7200.9, "2:00:00"},   {360000, "100:00:00"},    {59.999, "0:00:59"},      {-0.4, "0:00:00"},
      {-1, "-1:59:59"},      {json(), "00:00:00"},
      {1e12, "277777777:46:40"}, {-1000000000000LL, "-277777778:13:20"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(time_text(seconds), text) << seconds;
  // A JSON string, even one holding digits, throws instead of being read as a number.
  EXPECT_THROW(time_text("12"), std::runtime_error);
}

// Magnitudes beyond 1e12 give nullopt, even when just past it, and so do the extreme 64-bit
// integers. 1e12 itself is still formatted above.
TEST(TimeText, GivesNothingForTimesNoPlayerReports) {
  for (const char* seconds : {"1e300", "-1e300", "1000000000001", "-1000000000001", "1.0000000001e12",
                              "-9223372036854775808", "9223372036854775807", "18446744073709551615"}) {
    EXPECT_EQ(time_text(json::parse(seconds)), std::nullopt) << seconds;
  }
}

// A batch is handed over only when a read ends in a line feed, and it then holds every complete
// line buffered so far.
TEST(LineFramer, HandsOverABatchOnlyWhenAReadEndsALine) {
  LineFramer framer;
  EXPECT_FALSE(framer.feed("{\"id\": 2, ").batch);
  EXPECT_FALSE(framer.feed("").batch);
  // This read finishes a line but ends mid-line, so the finished line is held back for the next
  // batch.
  EXPECT_EQ(framer.feed("\"data\": 1}\n{\"id\"").batch, std::nullopt);
  EXPECT_EQ(framer.feed(": 3}\n").batch, "{\"id\": 2, \"data\": 1}\n{\"id\": 3}\n");
  EXPECT_EQ(framer.feed("a\nb\n").batch, "a\nb\n");
}

TEST(LineFramer, DropsAnOverlongLineUpToItsLineFeedAndKeepsTheRest) {
  // The line limit here is 16 bytes. The first read finishes "ok" and starts a 17-byte line, so
  // that line is flagged as dropped while "ok\n" stays held.
  LineFramer framer(16);
  auto fed = framer.feed("ok\n" + std::string(17, 'x'));
  EXPECT_TRUE(fed.dropped_line);
  EXPECT_FALSE(fed.batch);
  // The rest of a dropped line is discarded without buffering, and dropped_line is reported only
  // once per line.
  fed = framer.feed(std::string(1000, 'x'));  // still the same line: nothing buffered
  EXPECT_FALSE(fed.dropped_line);
  EXPECT_FALSE(fed.batch);
  // "tail\n" ends the dropped line, so only the lines around it go out.
  EXPECT_EQ(framer.feed("tail\nnext\n").batch, "ok\nnext\n");

  // A line exactly at the limit is kept.
  EXPECT_EQ(framer.feed(std::string(16, 'y') + "\n").batch, std::string(16, 'y') + "\n");
  // A dropped line whose tail ends the read leaves nothing to hand over.
  EXPECT_TRUE(framer.feed(std::string(17, 'z')).dropped_line);
  // This line feed only ends the dropped line, so no batch is returned rather than an empty one.
  EXPECT_FALSE(framer.feed("z\n").batch);
  EXPECT_EQ(framer.feed("after\n").batch, "after\n");
}

// A line that trickles in a byte per read must cost no more than reading it at once; with a
// rescan of everything held per read, this takes minutes.
TEST(LineFramer, ALineOfManySmallReadsIsScannedOnce) {
  LineFramer framer;
  const std::string line(300'000, 'x');
  // ASSERT stops at the first bad read instead of reporting up to 300000 failures.
  for (const char c : line) ASSERT_FALSE(framer.feed(std::string_view(&c, 1)).batch);
  EXPECT_EQ(framer.feed("\n").batch, line + "\n");
}

// Reads that hold line feeds but never end with one: finished lines past the cap go out as a
// batch, and nothing is lost or reordered.
TEST(LineFramer, FinishedLinesPastTheCapGoOutWithoutWaitingForTheBatchToEnd) {
  // The line limit is 16 and the held cap is 64. Each read finishes one short line and starts the
  // next, so no read ends in a line feed. Once finished lines pass the cap, they leave as a batch
  // cut at the last line feed.
  LineFramer framer(16, 64);
  std::string out;
  std::string fed;
  int batches = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string read = "{\"n\": " + std::to_string(i) + "}\n{\"n";
    fed += read;
    if (auto batch = framer.feed(read).batch) {
      ++batches;
      EXPECT_EQ(batch->back(), '\n');
      // A batch never holds more than the cap plus the read that crossed it.
      EXPECT_LE(batch->size(), 64u + read.size());
      out += *batch;
    }
    // Held bytes, meaning everything fed minus everything handed out, stay under cap plus line
    // limit plus one read.
    ASSERT_LE(fed.size() - out.size(), 64u + 16u + read.size()) << "held without bound after read " << i;
  }
  EXPECT_GE(batches, 10);  // one every five or six reads
  // The closing read ends in a line feed, so everything still held goes out with it.
  if (auto last = framer.feed("\": 1}\n").batch) out += *last;
  // The concatenated batches equal the exact bytes fed, so nothing was lost or reordered.
  EXPECT_EQ(out, fed + "\": 1}\n");
}

TEST(LineFramer, HoldsNoMoreThanTheCapsWithTheDefaultLimits) {
  LineFramer framer;
  // Each read ends with a started line, so the bound must hold through the cap rather than through
  // a read ending a line.
  const std::string read = std::string(1024 * 1024 - 2, 'x') + "\ny";  // like a full read of the IPC loop
  size_t fed = 0;
  size_t out = 0;
  for (int i = 0; i < 64; ++i) {
    fed += read.size();
    if (auto batch = framer.feed(read).batch) out += batch->size();
    ASSERT_LE(fed - out, LineFramer::kDefaultMaxHeld + LineFramer::kDefaultMaxLine + read.size());
  }
  EXPECT_GT(out, 0u);
}

// Each line is trimmed, and blank lines vanish rather than becoming empty strings.
TEST(SplitBatch, TrimsSplitsAndRefusesBytesThatAreNotUtf8) {
  EXPECT_EQ(split_batch("  {\"a\": 1}\n{\"b\": \"\xc3\xa9\"}\n"), (Strings{"{\"a\": 1}", "{\"b\": \"\xc3\xa9\"}"}));
  EXPECT_EQ(split_batch(" \n\t\n"), Strings{});
  // Each of these lines holds bytes that are not valid UTF-8, and the whole batch is refused with
  // runtime_error.
  for (const std::string bad : {"\xff\n", "\xc0\xaf\n", "\xed\xa0\x80\n", "{\"a\": \"\xe2\x82\"}\n"}) {
    EXPECT_THROW(split_batch(bad), std::runtime_error);
  }
}

// One row: the flags before, the raw message, the expected effects as text, and the playing and
// pause flags afterward.
struct MapCase {
  std::string name;
  PlaybackFlags before;
  std::string message;
  Strings effects;
  bool playing_after;
  bool pause_after;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.message; }

class MapMessage : public testing::TestWithParam<MapCase> {};

// Parses the message and converts each effect to text, updating flags in place.
Strings map(const std::string& message, PlaybackFlags& flags) {
  Strings out;
  for (const auto& e : map_message(json::parse(message), flags)) out.push_back(to_string(e));
  return out;
}

TEST_P(MapMessage, GivesItsEffectsInOrder) {
  const auto& c = GetParam();
  PlaybackFlags flags = c.before;
  EXPECT_EQ(map(c.message, flags), c.effects);
  EXPECT_EQ(flags.playing, c.playing_after);
  EXPECT_EQ(flags.pause, c.pause_after);
}

// The three starting states: idle, playing, and playing but paused.
const PlaybackFlags kIdle{};
const PlaybackFlags kPlaying{.playing = true};
const PlaybackFlags kPaused{.playing = true, .pause = true};

// The rows tie property ids to meanings: 1 volume, 2 position, 3 pause, 4 mute, 5 duration, 6
// track list, 7 speed, 8 subtitles, with other ids ignored. Volume is truncated to an integer and
// kept only within 0 to 1000, speed only above 0 up to 100, and out-of-range numbers or ids emit
// nothing. A whole id written as 1.0 still counts. Pause changes are reported only while playing.
// end-file always publishes renderer_av_stop before its reason's state, and idle stops only a
// playing player.
INSTANTIATE_TEST_SUITE_P(
    Table, MapMessage,
    testing::Values(
        MapCase{"volume_cut_to_integer", kIdle, R"({"id": 1, "data": 49.99})", {"set_state_volume 49"}, false, false},
        MapCase{"volume_in_mpv_0_35_form", kIdle, R"({"event":"property-change","id":1,"name":"volume","data":100.000000})",
                {"set_state_volume 100"}, false, false},
        MapCase{"volume_null", kIdle, R"({"id": 1, "data": null})", {}, false, false},
        MapCase{"position", kPlaying, R"({"id": 2, "data": 3725.4})", {"set_state_position \"1:02:05\""}, true, false},
        MapCase{"position_missing", kIdle, R"({"id": 2})", {"set_state_position \"00:00:00\""}, false, false},
        MapCase{"position_zero", kIdle, R"({"id": 2, "data": 0})", {"set_state_position \"0:00:00\""}, false, false},
        MapCase{"pause_while_playing", kPlaying, R"({"id": 3, "data": true})", {"set_state_pause"}, true, true},
        MapCase{"unpause_while_playing", kPaused, R"({"id": 3, "data": false})", {"set_state_play"}, true, false},
        MapCase{"pause_null_plays", kPaused, R"({"id": 3, "data": null})", {"set_state_play"}, true, false},
        MapCase{"pause_while_not_playing", kIdle, R"({"id": 3, "data": true})", {}, false, false},
        MapCase{"mute", kIdle, R"({"id": 4, "data": true})", {"set_state_mute true"}, false, false},
        MapCase{"duration", kPlaying, R"({"id": 5, "data": 7200.9})",
                {"publish mpv_update_duration \"2:00:00\"", "set_state_duration \"2:00:00\""}, true, false},
        MapCase{"duration_null", kIdle, R"({"id": 5, "data": null})", {"set_state_duration \"00:00:00\""}, false, false},
        MapCase{"three_tracks", kPlaying, R"({"id": 6, "data": [{"id": 1}, {"id": 2}, {"id": 3}]})",
                {"set_state [\"CurrentTrack\",1]", "set_state [\"NumberOfTracks\",3]"}, true, false},
        MapCase{"no_tracks", kPlaying, R"({"id": 6, "data": []})", {}, true, false},
        MapCase{"tracks_null", kPlaying, R"({"id": 6, "data": null})", {}, true, false},
        MapCase{"speed_unchanged", kIdle, R"({"id": 7, "data": 1.0})", {"set_state_speed 1.0"}, false, false},
        MapCase{"subtitles", kIdle, R"({"id": 8, "data": false})", {"set_state_subtitle false"}, false, false},
        MapCase{"unknown_id", kIdle, R"({"id": 9, "data": true})", {}, false, false},
        MapCase{"end_of_media", kPlaying, R"({"event": "end-file", "reason": "eof"})",
                {"publish renderer_av_stop", "set_state_eof"}, false, false},
        MapCase{"file_error", kPlaying, R"({"event": "end-file", "reason": "error", "file_error": "loading failed"})",
                {"publish renderer_av_stop", "set_state_transport_error", "notify File error \"loading failed\""}, false,
                false},
        MapCase{"quit", kPlaying, R"({"event": "end-file", "reason": "quit"})",
                {"publish renderer_av_stop", "set_state_stop"}, false, false},
        MapCase{"no_reason", kPlaying, R"({"event": "end-file", "file_error": ""})",
                {"publish renderer_av_stop", "set_state_stop"}, false, false},
        MapCase{"start_file", kIdle, R"({"event": "start-file", "playlist_entry_id": 1})", {"publish renderer_av_uri"},
                true, false},
        MapCase{"idle_after_end_file_keeps_its_state", kIdle, R"({"event": "idle"})", {}, false, false},
        MapCase{"idle_while_playing_stops", kPlaying, R"({"event": "idle"})", {"set_state_stop"}, false, false},
        MapCase{"restart_paused", kPaused, R"({"event": "playback-restart"})", {"set_state_pause"}, true, true},
        MapCase{"restart_playing", kPlaying, R"({"event": "playback-restart"})", {"set_state_play"}, true, false},
        MapCase{"file_loaded", kPlaying, R"({"event": "file-loaded"})", {"media loaded 0"}, true, false},
        MapCase{"seek", kPlaying, R"({"event": "seek"})", {}, true, false},
        MapCase{"other_event", kPlaying, R"({"event": "audio-reconfig"})", {}, true, false},
        MapCase{"reply", kPlaying, R"({"request_id": 0, "error": "success"})", {}, true, false},
        // Numbers no player reports change nothing: the state keeps its last good value.
        MapCase{"id_beyond_int", kPlaying, R"({"id": 1.5e10, "data": 50})", {}, true, false},
        MapCase{"id_below_int", kPlaying, R"({"id": -1e300, "data": 50})", {}, true, false},
        MapCase{"id_with_fraction", kPlaying, R"({"id": 1.5, "data": 50})", {}, true, false},
        MapCase{"id_whole_as_real", kIdle, R"({"id": 1.0, "data": 50})", {"set_state_volume 50"}, false, false},
        MapCase{"volume_huge", kPlaying, R"({"id": 1, "data": 1e300})", {}, true, false},
        MapCase{"volume_negative", kPlaying, R"({"id": 1, "data": -0.5})", {}, true, false},
        MapCase{"volume_at_mpv_limit", kIdle, R"({"id": 1, "data": 1000})", {"set_state_volume 1000"}, false, false},
        MapCase{"volume_past_mpv_limit", kIdle, R"({"id": 1, "data": 1000.5})", {}, false, false},
        MapCase{"position_lowest_integer", kPlaying, R"({"id": 2, "data": -9223372036854775808})", {}, true, false},
        MapCase{"position_highest_unsigned", kPlaying, R"({"id": 2, "data": 18446744073709551615})", {}, true, false},
        MapCase{"duration_lowest_integer", kPlaying, R"({"id": 5, "data": -9223372036854775808})", {}, true, false},
        MapCase{"duration_huge", kPlaying, R"({"id": 5, "data": 1e300})", {}, true, false},
        MapCase{"speed_zero", kPlaying, R"({"id": 7, "data": 0})", {}, true, false},
        MapCase{"speed_huge", kPlaying, R"({"id": 7, "data": 1e300})", {}, true, false},
        MapCase{"speed_at_mpv_limits", kIdle, R"({"id": 7, "data": 100})", {"set_state_speed 100.0"}, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(MapLine, RefusesNestingPastTheCapBeforeAnythingWalksIt) {
  // The depth of extra lists inside the "data" list. The object and the data list add two more
  // levels.
  const auto nested = [](int depth) {
    return "{\"id\": 6, \"data\": [" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  };
  PlaybackFlags flags = kPlaying;
  // Two effects: CurrentTrack and NumberOfTracks for the one-element track list.
  EXPECT_EQ(map_line(nested(62), flags).size(), 2u);  // 64 levels with the object and the list
  // One level over the cap of 64 throws JsonTooDeep, and so does a far deeper input, before any
  // walk could recurse through it.
  EXPECT_THROW(map_line(nested(63), flags), utils::JsonTooDeep);
  EXPECT_THROW(map_line(nested(20'000), flags), utils::JsonTooDeep);
  // Truncated text fails in the JSON parser itself.
  EXPECT_THROW(map_line("{\"id\": 1, ", flags), json::parse_error);
}

TEST(MapMessageFailures, UnreadableMessagesThrow) {
  // Pause, mute and the track list throw when data is missing, and mute and the track list also
  // throw on null or a wrong type, unlike pause and volume, where null is accepted. A string
  // volume, a string id, a non-string event and a non-object message also throw.
  for (const char* message : {R"({"id": 3})", R"({"id": 4})", R"({"id": 4, "data": null})", R"({"id": 6})",
                              R"({"id": 6, "data": 3})", R"({"id": 1, "data": "loud"})", R"({"id": "x"})",
                              R"({"event": 5})", R"([1, 2])"}) {
    PlaybackFlags flags = kPlaying;
    EXPECT_ANY_THROW(map_message(json::parse(message), flags)) << message;
  }
}

// What mpv 0.35 sends when a file plays to its end: the end state must survive the "idle"
// that follows the "end-file".
TEST(MapMessageSequence, EndOfMediaStaysTheLastStateWithMpv035) {
  // A single flags object is shared across the messages. After end-file clears playing, the idle
  // yields nothing, so eof stays the last state. The duration change without data then reports
  // 00:00:00.
  PlaybackFlags flags;
  Strings all;
  for (const char* m : {R"({"event":"start-file","playlist_entry_id":1})", R"({"event":"playback-restart"})",
                        R"({"event":"end-file","reason":"eof","playlist_entry_id":1})", R"({"event":"idle"})",
                        R"({"event":"property-change","id":5,"name":"duration"})"}) {
    for (auto& e : map(m, flags)) all.push_back(e);
  }
  EXPECT_EQ(all, (Strings{"publish renderer_av_uri", "set_state_play", "publish renderer_av_stop", "set_state_eof",
                          "set_state_duration \"00:00:00\""}));
}

// A load that replaced the playlist made entry 2: the end of entry 1 that mpv reports after it
// belongs to the media replaced, and "file-loaded" names the entry last started.
TEST(MapMessageSequence, EndOfReplacedMediaChangesNothing) {
  // replaced_at 2 marks entries below 2 as belonging to the replaced playlist. The first
  // file-loaded reports the current entry 1, and both end-file messages for entry 1 emit nothing.
  // start-file then moves the entry to 2, whose eof is reported normally.
  PlaybackFlags flags{.playing = true, .entry = 1, .replaced_at = 2};
  Strings all;
  for (const char* m : {R"({"event":"file-loaded"})", R"({"event":"end-file","reason":"stop","playlist_entry_id":1})",
                        R"({"event":"end-file","reason":"error","playlist_entry_id":1})",
                        R"({"event":"start-file","playlist_entry_id":2})", R"({"event":"file-loaded"})",
                        R"({"event":"end-file","reason":"eof","playlist_entry_id":2})"}) {
    for (auto& e : map(m, flags)) all.push_back(e);
  }
  EXPECT_EQ(all, (Strings{"media loaded 1", "publish renderer_av_uri", "media loaded 2", "publish renderer_av_stop",
                          "set_state_eof"}));
}

TEST(EntryOf, ReadsEventsAndLoadReplies) {
  // Events carry the entry at the top level, while load replies carry it inside "data".
  EXPECT_EQ(entry_of(json::parse(R"({"event":"start-file","playlist_entry_id":7})")), 7);
  EXPECT_EQ(entry_of(json::parse(R"({"data":{"playlist_entry_id":3},"request_id":1,"error":"success"})")), 3);
  // A missing entry id, or one that is not an integer, gives 0.
  EXPECT_EQ(entry_of(json::parse(R"({"request_id":1,"error":"success"})")), 0);
  EXPECT_EQ(entry_of(json::parse(R"({"event":"end-file","playlist_entry_id":"7"})")), 0);
  // Only a loadfile whose third element is "replace" counts. Another mode, or the same word on
  // another command, does not.
  EXPECT_TRUE(replaces_playlist(json::parse(R"(["loadfile", "http://a/b", "replace", "start=0"])")));
  EXPECT_FALSE(replaces_playlist(json::parse(R"(["loadfile", "http://a/b", "append"])")));
  EXPECT_FALSE(replaces_playlist(json::parse(R"(["sub-add", "http://a/b", "replace"])")));
}

TEST(ConnectionLost, EndsWhatWasPlayingOnly) {
  // Paused still counts as playing, so losing the connection ends it with a stop.
  PlaybackFlags playing = kPaused;
  Strings effects;
  for (const auto& e : connection_lost(playing)) effects.push_back(to_string(e));
  EXPECT_EQ(effects, (Strings{"publish renderer_av_stop", "set_state_stop"}));
  EXPECT_FALSE(playing.playing);
  EXPECT_FALSE(playing.pause);
  // The next player numbers its entries afresh.
  PlaybackFlags numbered{.playing = true, .entry = 4, .replaced_at = 4};
  // The effects are ignored here; only the entry counters, which are reset to 0 whenever the
  // connection is lost, are checked.
  connection_lost(numbered);
  EXPECT_EQ(numbered.entry, 0);
  EXPECT_EQ(numbered.replaced_at, 0);
  PlaybackFlags idle;
  // A player that was not playing yields no effects.
  EXPECT_TRUE(connection_lost(idle).empty());
}

}  // namespace
}  // namespace mpv
