// The renderer against a fake player that speaks mpv's JSON IPC from a script (fake_mpv).

#include "tolvex_renderer/mpv/mpv_renderer.h"

#include "protocol/protocol.h"
#include "support/on_bus.h"
#include "support/recording_bus.h"
#include "test_support.h"
#include "tolvex_renderer/mpv/command_line.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

namespace mpv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
using test::eventually;
namespace fs = std::filesystem;

// Records the state calls that reach it and answers the getters the reload asks.
class RecordingProtocol : public protocol::Protocol {
 public:
  // Each setter appends one text line in a fixed form, such as "mute true" or "volume 20", so
  // tests compare what the renderer reported as plain strings, in the order it came.
  void set_state_position(const std::string& data) override { record("position " + data); }
  void set_state_duration(const std::string& data) override { record("duration " + data); }
  void set_state_pause() override { record("pause"); }
  void set_state_play() override { record("play"); }
  void set_state_stop() override { record("stop"); }
  void set_state_eof() override { record("eof"); }
  void set_state_transport_error() override { record("transport_error"); }
  void set_state_mute(bool data) override { record(std::string("mute ") + (data ? "true" : "false")); }
  void set_state_volume(long long data) override { record("volume " + std::to_string(data)); }
  void set_state_speed(const protocol::StateValue& data) override { record("speed " + protocol::to_text(data)); }
  void set_state_url(const std::string& data) override { record("url " + data); }
  // The generic setter records the name and the value's text in the same "name value" shape as the
  // typed setters.
  void set_state(const std::string& name, const protocol::StateValue& value) override {
    record(name + " " + protocol::to_text(value));
  }
  // The getters the reload asks return whatever answer_with stored for that key; a key never set
  // comes back empty, because answer reads through the map's operator[].
  protocol::StateValue get_state_url() override { return answer("url"); }
  protocol::StateValue get_state_transport_state() override { return answer("transport"); }
  protocol::StateValue get_state_position() override { return answer("position"); }

  // Guarded by the mutex because the renderer calls into this object from its own threads while
  // the test body reads and writes.
  void answer_with(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    answers_[name] = value;
  }
  // Returns a copy taken under the lock, so callers can scan it while the renderer goes on
  // recording.
  Lines calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool saw(const std::string& call) {
    const auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // operator[] inserts an empty entry for an unknown name, so the read also changes the map and
  // needs the lock like the writers.
  std::string answer(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answers_[name];
  }
  std::mutex mutex_;
  Lines calls_;
  std::map<std::string, std::string> answers_;
};

// A missing file yields an empty list rather than an error, so polling a file the fake player has
// not written yet simply reads as zero lines.
Lines read_lines(const fs::path& path) {
  Lines lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The descriptors of this process that a child would inherit (those without close-on-exec).
std::set<std::string> inheritable_descriptors() {
  std::set<std::string> fds;
  // Each entry under /proc/self/fd is named by its descriptor number; it is kept as a string to
  // compare with the "fd N" lines the fake player writes.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the descriptor closed between listing and checking, so it is
    // skipped; only descriptors without FD_CLOEXEC count.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(entry.path().filename().string());
  }
  return fds;
}

// The ten lines every connection starts with: eight observers with ids 1 to 8, then the default
// volume and its on-screen text. Scripts send changes by these ids: 1 is volume, 2 time-pos, 5
// duration, so {"id": 2, "data": 3725.4} is recorded as "position 1:02:05".
Lines observe_lines(int volume) {
  return {
      R"({"command": ["observe_property", 1, "volume"]})",
      R"({"command": ["observe_property", 2, "time-pos"]})",
      R"({"command": ["observe_property", 3, "pause"]})",
      R"({"command": ["observe_property", 4, "mute"]})",
      R"({"command": ["observe_property", 5, "duration"]})",
      R"({"command": ["observe_property", 6, "track-list"]})",
      R"({"command": ["observe_property", 7, "speed"]})",
      R"({"command": ["observe_property", 8, "sub-visibility"]})",
      R"({"command": ["set_property", "volume", )" + std::to_string(volume) + "]}",
      R"({"command": ["show-text", "Volume: )" + std::to_string(volume) + R"(", 1000]})",
  };
}

class RendererWithFakePlayer : public testing::Test {
 protected:
  void SetUp() override {
    // The fake player reads its scripts from FAKE_MPV_DIR and writes per-launch files and a launch
    // counter there; XDG_RUNTIME_DIR points at the temp dir, where the first test expects the
    // socket path to start.
    fake = dir.path() / "fake";
    fs::create_directories(fake);
    ::setenv("FAKE_MPV_DIR", fake.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // A default volume of 35 is what observe_lines(35) expects as the last two lines of every
    // connection.
    test::use_settings_dir(dir.path() / "config", {{"PlayerDefaultVolume", 35}});
  }

  void TearDown() override {
    // Stops the renderer and its player while the temp directory, the bus hooks and the
    // environment still hold.
    renderer.reset();
  }

  // Launch 0 writes the plain "script" file, used by every launch without a numbered script of its
  // own; launch 2 writes "script2".
  void script(const std::string& text, int launch = 0) {
    std::ofstream(fake / (launch ? "script" + std::to_string(launch) : "script")) << text;
  }
  void make_renderer(const std::string& program = FAKE_MPV) {
    renderer = std::make_unique<MPVRenderer>(renderer::identity, program);
  }
  // Per-launch files carry the launch number, so file("commands", 2) is fake/commands2, the lines
  // the second started player received.
  fs::path file(const std::string& name, int launch) { return fake / (name + std::to_string(launch)); }
  Lines commands(int launch) { return read_lines(file("commands", launch)); }
  // True once that launch has received at least n lines; false if eventually gives up first.
  bool commands_reach(int launch, size_t n) {
    return eventually([&] { return commands(launch).size() >= n; });
  }
  // Reads the fake player's launch counter; 0 if the file does not exist yet, since the failed
  // read leaves n unchanged.
  int launches() {
    int n = 0;
    std::ifstream(fake / "launches") >> n;
    return n;
  }
  // The pid file may appear only after the player starts, so this waits for it; the check is an
  // expectation, so the test goes on if it never shows.
  pid_t pid_of(int launch) {
    EXPECT_TRUE(eventually([&] { return fs::exists(file("pid", launch)); }));
    pid_t pid = 0;
    std::ifstream(file("pid", launch)) >> pid;
    return pid;
  }
  // Signal 0 only probes: ESRCH means no process with that pid is left.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  test::TempDir dir;
  fs::path fake;
  std::shared_ptr<RecordingProtocol> recording = std::make_shared<RecordingProtocol>();
  // Registers the recording under "get_protocol", the name the renderer asks the bus for, so its
  // state calls land in recording.
  test_support::OnBus<protocol::Protocol> on_bus{"get_protocol", recording};
  // Only these channels are captured; each message is seen as the channel name followed by its
  // payload, as in the renderer_av_uri and app_notify checks below.
  RecordingBus channels{{"mpv_start", "mpvipc_start", "renderer_start", "renderer_av_stop", "renderer_av_uri",
                            "mpv_update_duration", "app_notify"}};
  std::unique_ptr<MPVRenderer> renderer;
};

TEST_F(RendererWithFakePlayer, LaunchesWithItsCommandLineAndNothingElseInherited) {
  // Taken before the renderer exists: descriptors the test process already leaves inheritable may
  // show in the child, anything else beyond 0 to 2 counts as a leak.
  const auto baseline = inheritable_descriptors();
  script("listen\n");
  make_renderer();
  // rfind at position 0 is a starts-with check: the socket sits under XDG_RUNTIME_DIR with the
  // tolvex_mpvsocket prefix.
  EXPECT_EQ(renderer->mpv_sock.rfind(dir.path().string() + "/tolvex_mpvsocket", 0), 0u) << renderer->mpv_sock;
  renderer->start();
  // Ten lines means the IPC connected and the setup went out, so the fake has written argv and fds
  // by then.
  ASSERT_TRUE(commands_reach(1, 10));

  // The argv must equal what build_command_line gives for default settings and the scripts found
  // in the scripts folder, with nothing added or missing.
  const auto expected = build_command_line(FAKE_MPV, renderer->mpv_sock, PlayerSettings{}, Platform::Others,
                                           list_scripts(Setting::get_base_path("scripts")));
  EXPECT_EQ(read_lines(file("argv", 1)), expected);
  const auto inherited = read_lines(file("fds", 1));
  // The fake writes markers for its standard streams: input at end of file and output going to a
  // null device.
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "stdin_eof"), inherited.end());
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "stdout_null"), inherited.end());
  for (const auto& line : inherited) {
    // Only "fd N" lines name descriptors; the other lines are the markers checked above.
    if (line.rfind("fd ", 0) != 0) continue;
    const auto fd = line.substr(3);
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || baseline.contains(fd)) << "leaked descriptor " << fd;
  }
}

TEST_F(RendererWithFakePlayer, EveryConnectionObservesThenSetsTheDefaultVolume) {
  // Launch 1 exits with status 1 after its ten setup lines and launch 2 falls back to the plain
  // script, so a second connection must be set up the same way.
  script("listen\nexpect 10\nexit 1\n", 1);
  script("listen\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(2, 10));
  EXPECT_EQ(commands(1), observe_lines(35));
  EXPECT_EQ(commands(2), observe_lines(35));
  const Lines starts = {"mpv_start", "mpvipc_start", "renderer_start"};
  Lines order;
  // Other channels are interleaved; keeping only the three start channels shows each launch
  // publishes them in the same order.
  for (const auto& c : channels.texts()) {
    if (c == "mpv_start" || c == "mpvipc_start" || c == "renderer_start") order.push_back(c);
  }
  EXPECT_EQ(order, (Lines{"mpv_start", "mpvipc_start", "renderer_start", "mpv_start", "mpvipc_start", "renderer_start"}));
}

TEST_F(RendererWithFakePlayer, MapsWhatThePlayerSendsOntoTheProtocol) {
  // The answered URL is what the renderer publishes on renderer_av_uri when the player reports
  // start-file.
  recording->answer_with("url", "http://10.77.0.2/a.ogg");
  // Traced: duration 7200.9 records as "2:00:00" and time-pos 3725.4 as "1:02:05", fractions
  // dropped; the split object is joined across two reads; the batch with a bad line loses its
  // volume 49.99; volume 20.5 records as "volume 20"; end-file with reason eof records "eof", and
  // idle and the id 99 reply add nothing after it.
  script(
      "listen\nexpect 10\n"
      "send {\"event\": \"start-file\", \"playlist_entry_id\": 1}\n"
      "send {\"id\": 5, \"data\": 7200.9}\n"
      // One object over two reads.
      "sendraw {\"event\": \"property-change\", \"id\": 2, \n"
      "sleep 300\n"
      "send \"data\": 3725.4}\n"
      "sleep 100\n"
      // A bad line and a good one in one batch: the good one is dropped with it.
      "sendraw not json\\n{\"id\": 1, \"data\": 49.99}\\n\n"
      "sleep 100\n"
      "send {\"id\": 1, \"data\": 20.5}\n"
      "send {\"event\": \"end-file\", \"reason\": \"eof\"}\n"
      "send {\"event\": \"idle\"}\n"
      "send {\"id\": 99}\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(eventually([&] { return recording->saw("eof") && recording->saw("volume 20"); }));
  // Gives the idle event and the id 99 reply time to record anything before calls().back() is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_TRUE(recording->saw("duration 2:00:00"));
  EXPECT_TRUE(recording->saw("position 1:02:05"));
  EXPECT_FALSE(recording->saw("volume 49"));
  EXPECT_EQ(recording->calls().back(), "eof");
  // Exactly once: the single start-file is the only report that publishes the URL.
  EXPECT_EQ(channels.count("renderer_av_uri http://10.77.0.2/a.ogg"), 1);
  // The duration goes to the bus as well as to the protocol, in the same text form.
  EXPECT_EQ(channels.count("mpv_update_duration 2:00:00"), 1);
  EXPECT_GE(channels.count("renderer_av_stop"), 1);
}

TEST_F(RendererWithFakePlayer, MediaCommandsWriteTheirLines) {
  // With PlayerSize 4 the loadfile options below carry fullscreen=yes; with the default settings
  // of other tests they hold only the start.
  test::use_settings_dir(dir.path() / "config", {{"PlayerDefaultVolume", 35}, {"PlayerSize", 4}});
  script("listen\n");
  make_renderer();
  // Before start there is no connection, so send_command reports failure instead of writing.
  EXPECT_FALSE(renderer->send_command(json::array({"stop"})));  // nothing to write to yet
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));

  // Each case pairs a renderer call with the exact lines it must append: mute maps to "yes" and
  // "no", a missing start becomes start=0, a negative player time passes through, and sub-add
  // selects the new track under its title.
  const std::vector<std::pair<std::function<void()>, Lines>> cases = {
      {[&] { renderer->set_media_pause(); },
       {R"({"command": ["set_property", "pause", true]})", R"({"command": ["show-text", "Pause", 1000]})"}},
      {[&] { renderer->set_media_resume(); },
       {R"({"command": ["set_property", "pause", false]})", R"({"command": ["show-text", "Resume", 1000]})"}},
      {[&] { renderer->set_media_mute(true); },
       {R"({"command": ["set_property", "mute", "yes"]})", R"({"command": ["show-text", "Mute: True", 1000]})"}},
      {[&] { renderer->set_media_mute(false); },
       {R"({"command": ["set_property", "mute", "no"]})", R"({"command": ["show-text", "Mute: False", 1000]})"}},
      {[&] { renderer->set_media_volume(7); },
       {R"({"command": ["set_property", "volume", 7]})", R"({"command": ["show-text", "Volume: 7", 1000]})"}},
      {[&] { renderer->set_media_sub_file({"http://10.77.0.2/a.srt", "English"}); },
       {R"({"command": ["sub-add", "http://10.77.0.2/a.srt", "select", "English"]})"}},
      {[&] { renderer->set_media_url("http://10.77.0.2/a.ogg"); },
       {R"({"command": ["loadfile", "http://10.77.0.2/a.ogg", "replace", "start=0,fullscreen=yes"]})"}},
      {[&] { renderer->set_media_url("RTSP://10.77.0.2/live", "-0:10"); },
       {R"({"command": ["loadfile", "RTSP://10.77.0.2/live", "replace", "start=-0:10,fullscreen=yes"]})"}},
      {[&] { renderer->set_media_title("Caf\u00e9"); }, {R"({"command": ["set_property", "title", "Caf\u00e9"]})"}},
      {[&] { renderer->set_media_position("0:01:02"); }, {R"({"command": ["seek", "0:01:02", "absolute"]})"}},
      {[&] { renderer->set_media_sub_show(false); }, {R"({"command": ["set_property", "sub-visibility", "no"]})"}},
      {[&] { renderer->set_media_text("hello"); }, {R"({"command": ["show-text", "hello", 1000]})"}},
      {[&] { renderer->set_media_text("later", 2500); }, {R"({"command": ["show-text", "later", 2500]})"}},
      {[&] { renderer->set_media_speed(1.5); }, {R"({"command": ["set_property", "speed", 1.5]})"}},
      // The next media goes after the current one, in place of any queued before; none clears it.
      {[&] { renderer->set_media_next("http://10.77.0.2/b.ogg", "B"); },
       {R"({"command": ["playlist-clear"]})", R"({"command": ["loadfile", "http://10.77.0.2/b.ogg", "append"]})"}},
      {[&] { renderer->set_media_next(""); }, {R"({"command": ["playlist-clear"]})"}},
      {[&] { renderer->set_media_stop(); }, {R"({"command": ["stop"]})"}},
  };
  // Starts past the ten setup lines; each round compares only what the last call appended, so one
  // case's lines never shift the next case's slice.
  size_t seen = 10;
  for (const auto& [command, lines] : cases) {
    command();
    // ASSERT rather than EXPECT: with a line missing, every later slice would start at the wrong
    // place.
    ASSERT_TRUE(commands_reach(1, seen + lines.size())) << lines.front();
    const auto all = commands(1);
    // The cast turns the size_t count into the iterator's signed difference type.
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.end()), lines);
    seen = all.size();
  }
}

TEST_F(RendererWithFakePlayer, RefusedMediaUrlsThrowAndLoadNothing) {
  script("listen\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));
  // Local files, mpv's own protocols, a malformed scheme and the empty string each fail before
  // anything is written.
  for (const std::string url : {"file:///etc/passwd", "/etc/passwd", "lavfi://sine", "av://v4l2:/dev/video0",
                                "edl://%10%/etc/passwd", "memory://#EXTM3U", "ytdl://x", "https:/x", ""}) {
    EXPECT_THROW(renderer->set_media_url(url), std::invalid_argument) << url;
  }
  // A valid URL with a start that tries to append another option is refused as a whole.
  EXPECT_THROW(renderer->set_media_url("http://10.77.0.2/a.ogg", "0,script=/tmp/x.lua"), std::invalid_argument);
  EXPECT_THROW(renderer->set_media_next("file:///etc/passwd"), std::invalid_argument);
  renderer->set_media_stop();  // a marker: every line before it is already written
  ASSERT_TRUE(commands_reach(1, 11));
  EXPECT_EQ(commands(1).back(), R"({"command": ["stop"]})");
  // Exactly eleven lines: none of the refused calls left a loadfile or playlist line behind.
  EXPECT_EQ(commands(1).size(), 11u);
}

// A start position reaches mpv inside the loadfile options, so only the player's own time forms
// may pass: anything else could add options of its own.
// The player refuses a subtitle until it has opened the media: one given right after the media
// goes out once the player reports it loaded.
TEST_F(RendererWithFakePlayer, SubtitleWaitsUntilTheMediaIsLoaded) {
  // The fake sends file-loaded 300 ms after it receives the loadfile, the eleventh line, then
  // idles so the connection stays open.
  script("listen\nexpect 11\nsleep 300\nsend {\"event\": \"file-loaded\"}\nsleep 60000\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));
  // A local subtitle path is refused before any holding back.
  EXPECT_THROW(renderer->set_media_sub_file({"file:///etc/passwd", ""}), std::invalid_argument);
  renderer->set_media_url("http://10.77.0.2/a.mp4");
  renderer->set_media_sub_file({"http://10.77.0.2/a.srt", ""});
  // Read right after the call: the sub-add is held, so only the loadfile has gone out.
  EXPECT_EQ(commands(1).size(), 11u);
  // The held sub-add appears once the fake has sent file-loaded.
  ASSERT_TRUE(commands_reach(1, 12));
  EXPECT_EQ(commands(1).back(), R"({"command": ["sub-add", "http://10.77.0.2/a.srt", "select", ""]})");
  // Loaded: the next one goes out at once.
  renderer->set_media_sub_file({"http://10.77.0.2/b.srt", "B"});
  ASSERT_TRUE(commands_reach(1, 13));
  EXPECT_EQ(commands(1).back(), R"({"command": ["sub-add", "http://10.77.0.2/b.srt", "select", "B"]})");
}

// A second cast while the first media is still opening: what mpv reports of the first after the
// second's load (opened, then ended by the replacement) neither takes the second's subtitle nor
// ends the transport. The subtitle goes out once the second media is open.
TEST_F(RendererWithFakePlayer, EventsOfReplacedMediaLeaveTheNewMediaAlone) {
  // With noreply the fake answers nothing itself; the script sends replies carrying the playlist
  // entry ids, reports entry 1 loaded and then stopped after the second loadfile, and only then
  // start-file and file-loaded for entry 2.
  script(
      "listen\nnoreply\nexpect 10\n"
      "expect 11\n"
      "send {\"request_id\": 1, \"error\": \"success\", \"data\": {\"playlist_entry_id\": 1}}\n"
      "send {\"event\": \"start-file\", \"playlist_entry_id\": 1}\n"
      "expect 12\n"
      "send {\"event\": \"file-loaded\"}\n"
      "send {\"request_id\": 2, \"error\": \"success\", \"data\": {\"playlist_entry_id\": 2}}\n"
      "send {\"event\": \"end-file\", \"reason\": \"stop\", \"playlist_entry_id\": 1}\n"
      "expect 13\n"
      "send {\"request_id\": 3, \"error\": \"success\"}\n"
      "send {\"event\": \"start-file\", \"playlist_entry_id\": 2}\n"
      "send {\"event\": \"file-loaded\"}\n"
      "sleep 60000\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));
  renderer->set_media_url("http://10.77.0.2/a.mp4");
  renderer->set_media_url("http://10.77.0.2/b.mp4");
  renderer->set_media_sub_file({"http://10.77.0.2/b.srt", ""});
  renderer->set_media_title("B");
  // Fourteen lines: ten setup, two loadfiles, the title, and the sub-add held until entry 2 is
  // loaded.
  ASSERT_TRUE(commands_reach(1, 14));
  const auto lines = commands(1);
  // The title went out at once, ahead of the subtitle that had to wait.
  EXPECT_EQ(lines[12], R"({"command": ["set_property", "title", "B"]})");
  EXPECT_EQ(lines[13], R"({"command": ["sub-add", "http://10.77.0.2/b.srt", "select", ""]})");
  // The end-file of entry 1 is not reported as a stop, since entry 2 is the current media.
  EXPECT_FALSE(recording->saw("stop")) << testing::PrintToString(recording->calls());
  EXPECT_EQ(channels.count("renderer_av_stop"), 0);
}

// The end of the current media with a next one queued is the step to it: the protocol hears the
// next URL instead of the end, and the window takes its title. Loading other media or stopping
// drops the queued one, as the player's own playlist does.
TEST_F(RendererWithFakePlayer, QueuedNextTurnsTheEndIntoTheStepToIt) {
  struct Case {
    std::function<void(MPVRenderer&)> after_queueing;
    size_t lines;  // what the player has received before it reports the end
    std::string reported;
  };
  // Twelve lines are the setup plus playlist-clear and append from set_media_next; each later call
  // adds one line (loadfile, stop or playlist-clear), so the end comes after thirteen.
  const std::vector<Case> cases = {
      {[](MPVRenderer&) {}, 12, "url http://10.77.0.2/b.ogg"},
      {[](MPVRenderer& r) { r.set_media_url("http://10.77.0.2/c.ogg"); }, 13, "eof"},
      {[](MPVRenderer& r) { r.set_media_stop(); }, 13, "eof"},
      {[](MPVRenderer& r) { r.set_media_next(""); }, 13, "eof"},
  };
  for (const auto& c : cases) {
    // A new recording registered for this round, so saw() sees only this case's calls.
    recording = std::make_shared<RecordingProtocol>();
    test_support::OnBus<protocol::Protocol> current{"get_protocol", recording};
    // Clearing the fake directory restarts the launch count, so each round's player is launch 1
    // again.
    fs::remove_all(fake);
    fs::create_directories(fake);
    // The fake reports the end once it has the case's lines, then a start-file as a player moving
    // on would.
    script("listen\nexpect " + std::to_string(c.lines) +
           "\nsend {\"event\": \"end-file\", \"reason\": \"eof\"}\n"
           "send {\"event\": \"start-file\"}\nsleep 60000\n");
    make_renderer();
    renderer->start();
    ASSERT_TRUE(commands_reach(1, 10));
    renderer->set_media_next("http://10.77.0.2/b.ogg", "B");
    c.after_queueing(*renderer);
    ASSERT_TRUE(eventually([&] { return recording->saw(c.reported); })) << c.reported;
    // Gives a late eof time to show before asserting it did not come in the stepping case.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recording->saw("eof"), c.reported == "eof") << c.reported;
    const auto lines = commands(1);
    const bool titled = std::find(lines.begin(), lines.end(), R"({"command": ["set_property", "title", "B"]})") != lines.end();
    // The queued title B reaches the window only when the end became the step.
    EXPECT_EQ(titled, c.reported != "eof") << c.reported;
    // Stops this round's player before the next round replaces the renderer.
    renderer->stop();
  }
}

TEST(PlayerTime, AcceptedFormsAndRefusals) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted: seconds, h:m or h:m:s with optional fraction, one leading sign, and a non-negative
  // percentage. Refused: empty, extra or empty fields, doubled signs, a signed or doubled percent,
  // exponents, surrounding whitespace, option text after a comma, a trailing newline and non-ASCII
  // bytes.
  const std::vector<Case> cases = {
      {"0", true},         {"83", true},          {"1:23", true},       {"0:01:02", true},
      {"00:00:00", true},  {"100:00:00", true},   {"0:10:00.5", true},  {"83.25", true},
      {"+5", true},        {"-0:10", true},       {"25%", true},        {"12.5%", true},
      {"", false},         {"abc", false},        {"1:2:3:4", false},   {"1:", false},
      {":10", false},      {"--5", false},        {"-25%", false},      {"5%%", false},
      {"%", false},        {"1e3", false},        {" 5", false},        {"5 ", false},
      {"0,fullscreen=yes", false}, {"0\n", false}, {"\xEF\xBC\x91", false},
  };
  // Quoting the text keeps the empty and whitespace cases apart in a failure message.
  for (const auto& c : cases) EXPECT_EQ(is_player_time(c.text), c.accepted) << "\"" << c.text << "\"";
}

// While the player starts or is relaunched after a crash, media commands wait for its IPC and
// then go out after the observers, in the order they came; a player that does not come back in
// time fails them, and nothing of a failed command is written later.
TEST_F(RendererWithFakePlayer, MediaCommandsWaitForThePlayersConnection) {
  // With default settings the loadfile options hold only the start, no fullscreen.
  const Lines url = {R"({"command": ["loadfile", "http://10.77.0.2/a.ogg", "replace", "start=0"]})"};
  const Lines pause = {R"({"command": ["set_property", "pause", true]})", R"({"command": ["show-text", "Pause", 1000]})"};
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> scripts;  // launch (0: every other), script
    std::chrono::milliseconds wait;
    bool crash_first;  // the commands are sent after the first player crashed
    int launch;        // the launch that receives them
    bool carried_out;
  };
  // First, the player needs 1.2 s before listening, inside a 5 s wait. Second, launch 1 exits with
  // 9 after setup and launch 2 needs 1.2 s. Third, the player needs 1.5 s against a 300 ms wait,
  // so both commands fail.
  const std::vector<Case> cases = {
      {"player starting", {{0, "sleep 1200\nlisten\n"}}, 5000ms, false, 1, true},
      {"player relaunched after a crash", {{1, "listen\nexpect 10\nexit 9\n"}, {0, "sleep 1200\nlisten\n"}}, 5000ms,
       true, 2, true},
      {"player not back in time", {{0, "sleep 1500\nlisten\n"}}, 300ms, false, 1, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake);
    fs::create_directories(fake);
    for (const auto& [launch, text] : c.scripts) script(text, launch);
    // The third argument sets how long media commands wait for the IPC.
    renderer = std::make_unique<MPVRenderer>(renderer::identity, FAKE_MPV, c.wait);
    renderer->start();
    if (c.crash_first) {
      // Waiting for the second launch makes the commands arrive during the relaunch, not before
      // the crash.
      ASSERT_TRUE(eventually([&] { return launches() >= 2; })) << c.what;
    }
    // Two callers, the second while the first still waits.
    std::atomic<int> failed{0};
    std::atomic<bool> first_returned{false};
    std::thread first([&] {
      try {
        renderer->set_media_url("http://10.77.0.2/a.ogg");
      } catch (const renderer::PlayerUnavailable&) {
        // Counted rather than rethrown, so a failure inside the thread reaches the checks below.
        ++failed;
      }
      first_returned = true;
    });
    // The second comes once the first waits (or has given up already), so their order is known.
    EXPECT_TRUE(eventually([&] { return renderer->media_commands_waiting() == 1 || first_returned; })) << c.what;
    try {
      renderer->set_media_pause();
    } catch (const renderer::PlayerUnavailable&) {
      ++failed;
    }
    first.join();
    // Both wait together or fail together: no failures when the player comes in time, two when it
    // does not.
    EXPECT_EQ(failed, c.carried_out ? 0 : 2) << c.what;
    // Even after the commands failed, the player connects later and receives its setup lines.
    ASSERT_TRUE(commands_reach(c.launch, 10)) << c.what;
    if (c.carried_out) {
      ASSERT_TRUE(commands_reach(c.launch, 13)) << c.what;
    }
    // Time for any stray line to appear before the exact comparison.
    std::this_thread::sleep_for(200ms);
    Lines expected = observe_lines(35);
    if (c.carried_out) {
      expected.insert(expected.end(), url.begin(), url.end());
      expected.insert(expected.end(), pause.begin(), pause.end());
    }
    // The url and pause lines follow the setup in the callers' order; after a failure nothing of
    // them appears.
    EXPECT_EQ(commands(c.launch), expected) << c.what;
    // Stops this case's player before the next case wipes the directory.
    renderer.reset();
  }
}

TEST_F(RendererWithFakePlayer, StopEndsTheWaitOfMediaCommands) {
  // The player never listens, so the IPC never comes up.
  script("sleep 60000\n");
  make_renderer();
  renderer->start();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    renderer->stop();
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_THROW(renderer->set_media_resume(), renderer::PlayerUnavailable);
  // The call failed before the full wait could run out, so stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, MPVRenderer::kPlayerWait);
  stopper.join();
  EXPECT_THROW(renderer->set_media_stop(), renderer::PlayerUnavailable);  // not running: at once
}

TEST_F(RendererWithFakePlayer, MissingPlayerGivesUpAfterThreeLaunchesAndStopsTheService) {
  // The global bus runs so that its state can be seen moving to EXITING once the renderer gives
  // up.
  bus::global().start();
  make_renderer((dir.path() / "no-such-mpv").string());
  renderer->start();
  // Three failed launches take time, so the wait is stretched to 20 seconds.
  ASSERT_TRUE(eventually([&] { return bus::global().state() == bus::BusState::EXITING; }, std::chrono::seconds(20)));
  EXPECT_EQ(channels.count("mpv_start"), 3);
  EXPECT_EQ(channels.count("app_notify Tolvex, MPV Can't start"), 1);
  renderer->stop();
}

TEST_F(RendererWithFakePlayer, CrashAfterConnectingRelaunchesWithoutLimit) {
  recording->answer_with("url", "http://10.77.0.2/a.ogg");
  // Launch 1 reports a file and then crashes; every later launch connects, takes its setup and
  // exits with status 1.
  script("listen\nexpect 10\nsend {\"event\": \"start-file\"}\nsleep 100\nexit 9\n", 1);
  script("listen\nexpect 10\nexit 1\n");
  make_renderer();
  renderer->start();
  // Six launches pass without the notice the missing player gets after three.
  ASSERT_TRUE(eventually([&] { return launches() >= 6; }));
  EXPECT_EQ(channels.count("app_notify Tolvex, MPV Can't start"), 0);
  // What was playing ended with the crashed player.
  EXPECT_TRUE(recording->saw("stop"));
  renderer->stop();
  // A later launch still receives the full setup.
  EXPECT_EQ(commands(4), observe_lines(35));
}

TEST_F(RendererWithFakePlayer, ReloadWhilePlayingResumesWhereItWas) {
  // Answers for the reload: the URL, the transport state and the position to resume from.
  recording->answer_with("url", "http://10.77.0.2/movie.mp4");
  recording->answer_with("transport", "PLAYING");
  recording->answer_with("position", "0:10:00");
  script("listen\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));
  // The title is kept and sent again after the reload.
  renderer->set_media_title("Movie");
  ASSERT_TRUE(commands_reach(1, 11));
  renderer->reload();
  // Twelve lines: the reloaded media and its title, then the ten setup lines.
  ASSERT_TRUE(commands_reach(2, 12));

  Lines expected = {R"({"command": ["loadfile", "http://10.77.0.2/movie.mp4", "replace", "start=0:10:00"]})",
                    R"({"command": ["set_property", "title", "Movie"]})"};
  const auto observed = observe_lines(35);
  expected.insert(expected.end(), observed.begin(), observed.end());
  EXPECT_EQ(commands(2), expected);
  // The old player has exited by the time the new one has its lines.
  EXPECT_TRUE(gone(pid_of(1)));
  // Identical argv means the new player listens on the same socket path.
  EXPECT_EQ(read_lines(file("argv", 1)), read_lines(file("argv", 2)));  // the same endpoint

  // Paused: the player restarts with nothing loaded, and the first resume does not run again.
  recording->answer_with("transport", "PAUSED_PLAYBACK");
  renderer->reload();
  ASSERT_TRUE(commands_reach(3, 10));
  // Waits so that a late loadfile would show before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(commands(3), observe_lines(35));
}

TEST_F(RendererWithFakePlayer, StopAsksThePlayerToQuit) {
  // The fake ignores SIGTERM, so only the quit line can make it exit.
  script("ignore_sigterm\nlisten\n");
  make_renderer();
  renderer->start();
  ASSERT_TRUE(commands_reach(1, 10));
  const pid_t pid = pid_of(1);
  renderer->stop();
  // stop returns only after the player is gone.
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(commands(1).back(), R"({"command": ["quit"]})");
}

TEST_F(RendererWithFakePlayer, StopBeforeTheIpcConnectsTerminatesThePlayer) {
  script("sleep 60000\n");
  make_renderer();
  renderer->start();
  // pid_of waits until the player has started before stop is called.
  const pid_t pid = pid_of(1);
  renderer->stop();
  EXPECT_TRUE(gone(pid));
  // Exactly one stop goes out even though the IPC never connected.
  EXPECT_EQ(channels.count("renderer_av_stop"), 1);
  EXPECT_FALSE(renderer->ipc_once_connected);
}

TEST_F(RendererWithFakePlayer, DrainsThePlayersStandardError) {
  // More than a pipe holds: a player whose standard error nobody reads would block here.
  script("stderr 4194304\nlisten\n");
  make_renderer();
  renderer->start();
  // Reaching the setup lines shows standard error kept being read; the fake writes 4194304 bytes
  // there before it listens.
  EXPECT_TRUE(commands_reach(1, 10));
}

// Numbers no player reports and nesting past the cap change nothing: the protocol keeps the
// last good values, and the lines after them are still handled.
TEST_F(RendererWithFakePlayer, OutOfRangeAndTooDeepLinesKeepTheLastGoodState) {
  // Traced: volume 35 and time-pos 61 ("0:01:01") are good; an id of 1.5e10, a volume of 1e300,
  // and the smallest 64-bit integer as position or duration are dropped, as is the 20 000-deep
  // nesting; the volume 20 after them still arrives.
  script("listen\nexpect 10\n"
         "send {\"id\": 1, \"data\": 35}\n"
         "send {\"id\": 2, \"data\": 61}\n"
         "send {\"id\": 1.5e10, \"data\": 50}\n"
         "send {\"id\": 1, \"data\": 1e300}\n"
         "send {\"id\": 2, \"data\": -9223372036854775808}\n"
         "send {\"id\": 5, \"data\": -9223372036854775808}\n"
         "sleep 100\n"
         "send {\"a\": " + std::string(20'000, '[') + std::string(20'000, ']') + "}\n"
         "sleep 100\n"
         "send {\"id\": 1, \"data\": 20}\n");
  make_renderer();
  renderer->start();
  // Volume 20 is the last line sent, so every line before it has been handled.
  ASSERT_TRUE(eventually([&] { return recording->saw("volume 20"); }));
  Lines state;
  for (const auto& call : recording->calls()) {
    if (call.rfind("volume", 0) == 0 || call.rfind("position", 0) == 0 || call.rfind("duration", 0) == 0) {
      state.push_back(call);
    }
  }
  // Only the good values appear, in the order sent; the refused lines left no volume, position or
  // duration entry.
  EXPECT_EQ(state, (Lines{"volume 35", "position 0:01:01", "volume 20"}));
  // No duration was accepted, so nothing is published on mpv_update_duration.
  for (const auto& published : channels.texts()) EXPECT_EQ(published.rfind("mpv_update_duration", 0), std::string::npos);
}

}  // namespace
}  // namespace mpv
