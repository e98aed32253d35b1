// The mount procedure over a real WebDAV server run, with the Windows
// redirector's commands answered by a script: the exact mount.log lines and
// command lines of each outcome.

#include "agent/drive-core/src/mount/mount.h"

#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "agent/drive-core/src/mount/scripted_runner.h"
#include "agent/drive-core/src/mount/test_support.h"
#include "agent/drive-core/src/mount/windows_redirector.h"
#include "agent/drive-core/src/testing/temp_files.h"
#include "tests/fake_drive/fake_drive.h"

namespace drive_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RecordedPauses;
using testing::ScriptedRunner;
using testing::eventually;
using testing::free_port;
using testing::listening;

// The redirector's side of Windows as the scripted runner plays it: "net use"
// lists what was mapped, maps take their outcomes from `maps`, deletions
// remove the mapping.
struct FakeWindows {
  // Held by the "net use" script while it reads or changes `mapped` and `next_map`. The timeout
  // test takes it too, because it polls both while a late command may still be running.
  std::mutex mutex;
  std::optional<std::string> mapped;  // the remote of J:
  // Outcomes of successive map commands; the last one repeats for all later commands, so a single
  // failing entry fails all 16 attempts. Must not be empty, since the index is taken from size() -
  // 1.
  std::vector<ScriptedRunner::Reply> maps = {ScriptedRunner::ok()};
  std::size_t next_map = 0;

  void install(ScriptedRunner& runner) {
    // argv[4] is the value name after "/v". With these answers the expected command lists hold the
    // two queries and no "reg add" for either value.
    runner.on({"reg", "query"}, [](const std::vector<std::string>& argv) {
      return ScriptedRunner::ok(fmt::format(
          "    {}    REG_DWORD    {}\r\n", argv[4],
          argv[4] == "FileSizeLimitInBytes" ? "0xffffffff" : "0x708"));
    });
    runner.on({"net", "use"}, [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mutex);
      // The bare "net use" is the listing. In the longer forms argv[2] is the drive and argv[3] is
      // either "/delete" or the remote to map.
      if (argv.size() == 2) {
        return ScriptedRunner::ok(
            mapped ? fmt::format("OK           J:        {}   Web Client Network\r\n", *mapped)
                   : "There are no entries in the list.\r\n");
      }
      if (argv[3] == "/delete") {
        mapped.reset();
        return ScriptedRunner::ok();
      }
      auto reply = maps[std::min(next_map++, maps.size() - 1)];
      // A failed map leaves `mapped` as it was, so later listings show only what really got
      // attached.
      if (reply.result && reply.result->ok()) mapped = argv[3];
      return reply;
    });
  }
};

// Each mount has its own id of 32 hex digits; replacing it with "ID" lets the tests compare whole
// command lines. Log texts should already carry "…" in its place, so an id that slipped into the
// log would show up as "ID" and fail the comparison.
std::string normalized(std::string text) {
  static const std::regex id("[0-9a-f]{32}");
  return std::regex_replace(text, id, "ID");
}

// One mount's world: a fake Drive behind a real server run, the scripted
// Windows, mount.log in a temporary folder, recorded pauses.
struct Harness {
  Harness() { windows.install(runner); }

  // The environment points into this harness, so the harness must outlive every mount made with
  // it. Limits and `spawn_thread` are copied at each call: a test has to change them before it
  // calls mount(). An empty `spawn_thread` keeps the default thread start.
  MountEnv env() {
    MountEnv e;
    e.redirector = &redirector;
    e.log = &mount_log;
    e.pauses = &pauses;
    e.limits = limits;
    e.spawn_thread = spawn_thread;
    return e;
  }
  // Runs the whole procedure and blocks the test thread until it has a result.
  Result<MountHandle> mount(std::string mount_point = "J:") {
    return runtime.bloquear_em(mount_webdav(engine, mount_point, port, env()));
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(testing::read_file(mount_log.path()));
    for (std::string line; std::getline(lines, line);) {
      // Cuts the timestamp at the first "] ", so a later bracket inside the message stays.
      messages.push_back(normalized(line.substr(line.find("] ") + 2)));
    }
    return messages;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (auto& line : runner.call_lines()) lines.push_back(normalized(line));
    return lines;
  }

  std::string unc() const { return fmt::format("\\\\127.0.0.1@{}\\drive\\ID\\Lexoria", port); }
  std::string map_line() const { return fmt::format("net use J: {} /persistent:no", unc()); }
  // The commands of one attempt, in order. Registry queries and the service start are repeated at
  // every attempt, and the drive label is written only after the map command succeeded.
  std::vector<std::string> attempt_calls(bool ok) const {
    std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
    std::vector<std::string> lines = {
        fmt::format("reg query {} /v FileSizeLimitInBytes /reg:64", key),
        fmt::format("reg query {} /v SendReceiveTimeoutInSec /reg:64", key),
        "net start WebClient", map_line()};
    if (ok) {
      lines.push_back(fmt::format("reg add {} /v _LabelFromReg /t REG_SZ /d Lexoria Drive /f",
                                  label_key(unc())));
    }
    return lines;
  }
  // The same text is expected in the log, in the warning and in the returned error: the id elided,
  // and the line end of the command's output trimmed.
  std::string failure() const {
    return fmt::format("net use J: {} failed: System error 67 has occurred.",
                       fmt::format("\\\\127.0.0.1@{}\\drive\\…\\Lexoria", port));
  }

  testing::TempDir temp{"mount-procedure"};
  std::shared_ptr<DriveOps> engine = std::make_shared<FakeDrive>(temp.path() / "fake");
  ScriptedRunner runner;
  FakeWindows windows;
  WindowsRedirector redirector{runner};
  MountLog mount_log{temp.path() / "drive"};
  RecordedPauses pauses;
  MountLimits limits;
  std::function<Result<ServerThread>(std::move_only_function<void()>)> spawn_thread;
  std::uint16_t port = free_port();
  base::CapturaLog capture;
  // Declared last and so destroyed first, while the redirector, log and pauses that env() points
  // to still exist.
  base::Runtime runtime{2};
};

// Gives each test a harness of its own. The MountFailures tests build theirs by hand because they
// need a new one for every case in a loop.
class MountProcedure : public ::testing::Test, public Harness {};

TEST_F(MountProcedure, FirstAttemptMounts) {
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_EQ(handle->mount_point, "J:");
  EXPECT_EQ(handle->port, port);
  EXPECT_TRUE(handle->shutdown && handle->server_thread);
  EXPECT_TRUE(listening(port));
  EXPECT_THAT(log_messages(),
              ElementsAreArray({fmt::format("mount_webdav start: mount_point=J: port={}", port),
                                fmt::format("WebDAV server bound and ready on 127.0.0.1:{}", port),
                                std::string("net use attempt 1/16: OK"),
                                std::string("MOUNTED ok at J:")}));
  // Before the first attempt the mount lists the mappings to look for a stale one, then drops any
  // credential stored for the loopback address.
  std::vector<std::string> expected = {"net use", "cmdkey /delete:127.0.0.1"};
  for (auto& line : attempt_calls(true)) expected.push_back(line);
  EXPECT_THAT(calls(), ElementsAreArray(expected));
  // Pauses follow failed attempts only, so a first success records none.
  EXPECT_TRUE(pauses.seconds().empty());

  // Taking it apart: stop, join, the mapping and the credential go.
  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  ASSERT_TRUE(unmounted) << unmounted.error().mensagem();
  auto all = calls();
  // The listing comes first because only a mapping of ours may be deleted; the credential goes
  // last.
  EXPECT_THAT(std::vector<std::string>(all.end() - 3, all.end()),
              ElementsAreArray({"net use", "net use J: /delete /y", "cmdkey /delete:127.0.0.1"}));
  EXPECT_FALSE(listening(port));
  EXPECT_FALSE(windows.mapped);
}

TEST_F(MountProcedure, ThreeFailuresThenSuccess) {
  auto fails = ScriptedRunner::exits(2, "", "System error 67 has occurred.\r\n");
  // Three failures use up the first three entries and the fourth attempt takes the success.
  windows.maps = {fails, fails, fails, ScriptedRunner::ok()};
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  std::vector<std::string> expected_log = {
      fmt::format("mount_webdav start: mount_point=J: port={}", port),
      fmt::format("WebDAV server bound and ready on 127.0.0.1:{}", port)};
  for (int n = 1; n <= 3; ++n) expected_log.push_back(fmt::format("net use attempt {}/16: {}", n, failure()));
  expected_log.push_back("net use attempt 4/16: OK");
  expected_log.push_back("MOUNTED ok at J:");
  EXPECT_THAT(log_messages(), ElementsAreArray(expected_log));
  EXPECT_THAT(pauses.seconds(), ElementsAreArray({1, 2, 3}));
  // One warning per failed attempt and none for the success, so index 2 is the third failure.
  EXPECT_EQ(capture.eventos("drive_core::vfs::mount").size(), 3u);
  EXPECT_EQ(capture.eventos("drive_core::vfs::mount")[2].mensagem,
            fmt::format("mount attempt 3/16 failed: {}", failure()));
  std::vector<std::string> expected = {"net use", "cmdkey /delete:127.0.0.1"};
  for (int n = 1; n <= 4; ++n) {
    for (auto& line : attempt_calls(n == 4)) expected.push_back(line);
  }
  EXPECT_THAT(calls(), ElementsAreArray(expected));
}

TEST_F(MountProcedure, SixteenFailuresStopTheServer) {
  windows.maps = {ScriptedRunner::exits(2, "", "System error 67 has occurred.\r\n")};
  auto handle = mount();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().mensagem(), failure());
  auto messages = log_messages();
  // The start line, the ready line, 16 attempts and the final verdict make 19, which puts attempt
  // 16 at index 17.
  ASSERT_EQ(messages.size(), 19u);
  EXPECT_EQ(messages[17], fmt::format("net use attempt 16/16: {}", failure()));
  EXPECT_EQ(messages[18], fmt::format("attach (net use) ultimately FAILED: {}", failure()));
  // Fifteen pauses for sixteen attempts: nothing is left to wait for after the last one. The pause
  // after failure n is n seconds up to 7, so failures 7 to 15 each give 7.
  EXPECT_THAT(pauses.seconds(), ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  std::vector<std::string> expected = {"net use", "cmdkey /delete:127.0.0.1"};
  for (int n = 1; n <= 16; ++n) {
    for (auto& line : attempt_calls(false)) expected.push_back(line);
  }
  // The credential is dropped once more after the last failure. No "net use /delete" is expected,
  // since no attempt mapped anything.
  expected.push_back("cmdkey /delete:127.0.0.1");
  EXPECT_THAT(calls(), ElementsAreArray(expected));
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(testing::read_file(mount_log.path()).find("drive\\ID"), std::string::npos);
}

TEST(MountFailures, BeforeTheAttempts) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> log_after_start;
    std::string error;
    std::vector<std::string> calls;
  };
  asio::io_context io;
  // Lives outside the setup function so that the port stays taken while the mount runs.
  std::optional<asio::ip::tcp::acceptor> taken;
  std::vector<std::move_only_function<void()>> held;  // bodies that never run
  std::string foreign = "\\\\fileserver\\processos";
  std::vector<Case> cases = {
      {"port in use",
       [&](Harness& h) {
         taken.emplace(io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), h.port});
       },
       {"server bind FAILED on 127.0.0.1:{port}: Address already in use"},
       "local WebDAV server could not start on 127.0.0.1:{port}: Address already in use",
       {"net use"}},
      {"spawn failure",
       [](Harness& h) {
         // Ignores the body and reports an error. No log line is expected after the start line;
         // the cause reaches the caller through the error alone.
         h.spawn_thread = [](std::move_only_function<void()>) -> Result<ServerThread> {
           return base::falha("Resource temporarily unavailable");
         };
       },
       {}, "failed to spawn WebDAV server thread: Resource temporarily unavailable", {"net use"}},
      {"run ends before readiness",
       [](Harness& h) {
         // The body is destroyed unrun when this lambda returns, and what it owned goes with it.
         // The mount therefore learns at once that the server ended and does not wait out the
         // ready limit.
         h.spawn_thread = [](std::move_only_function<void()>) { return ServerThread::spawn([] {}); };
       },
       {"server thread ended before signalling readiness"},
       "local WebDAV server stopped before it finished starting", {"net use"}},
      {"no readiness in time",
       [&](Harness& h) {
         h.limits.ready = 1s;
         h.spawn_thread = [&](std::move_only_function<void()> body) {
           // Keeping the body alive is what separates this case from the one before: nothing
           // signals readiness and nothing reports an end, so only the 1 s limit can finish the
           // wait.
           held.push_back(std::move(body));
           return ServerThread::spawn([] {});
         };
       },
       {"server did not become ready within 1s (timeout)"},
       "local WebDAV server did not become ready within 1s", {"net use"}},
      {"foreign mapping", [&](Harness& h) { h.windows.mapped = foreign; },
       {fmt::format("mount point J: is in use by {} — leaving it", foreign)},
       fmt::format("mount point J: is already in use by {}; free it or choose another mount point",
                   foreign),
       {"net use", "net use"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    // The port is known only once the harness exists, so the table holds "{port}" and this fills
    // it in; 6 is the length of that mark. Texts without it pass through unchanged.
    auto with_port = [&](std::string text) {
      auto at = text.find("{port}");
      return at == std::string::npos ? text : text.replace(at, 6, std::to_string(h.port));
    };
    auto handle = h.mount();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().mensagem(), with_port(c.error));
    std::vector<std::string> expected_log = {
        fmt::format("mount_webdav start: mount_point=J: port={}", h.port)};
    for (auto& line : c.log_after_start) expected_log.push_back(with_port(line));
    EXPECT_THAT(h.log_messages(), ElementsAreArray(expected_log));
    EXPECT_THAT(h.calls(), ElementsAreArray(c.calls));
    // The user's own mapping is never touched.
    EXPECT_EQ(h.windows.mapped, c.name == "foreign mapping" ? std::optional(foreign) : std::nullopt);
    // Frees the port first; otherwise the test's own acceptor would count as a server still
    // listening.
    taken.reset();
    EXPECT_FALSE(listening(h.port));
  }
}

TEST(MountFailures, InvalidValuesStartNothing) {
  for (std::string mount_point : {"", "*", "/delete", "J", "relativo"}) {
#ifndef _WIN32
    if (mount_point == "/delete") continue;  // an absolute folder here
#endif
    Harness h;
    auto handle = h.mount(mount_point);
    ASSERT_FALSE(handle) << mount_point;
    EXPECT_THAT(handle.error().mensagem(), HasSubstr("invalid mount point"));
    EXPECT_TRUE(h.calls().empty());
    // Validation comes before the start line, so a refused value does not even create the log.
    EXPECT_FALSE(std::filesystem::exists(h.mount_log.path()));
  }
  Harness h;
  // The one value outside 1 to 65535 that a 16-bit port can hold.
  h.port = 0;
  EXPECT_EQ(h.mount().error().mensagem(), "invalid WebDAV port 0: use a port from 1 to 65535");
}

TEST_F(MountProcedure, AStaleMappingOfOursIsRemovedFirst) {
  // Same loopback address and port but another id, as an earlier run would leave it. The mapping
  // must be recognised as ours without knowing its id.
  windows.mapped = fmt::format("\\\\127.0.0.1@{}\\drive\\{}\\Lexoria", port,
                               "ffffffffffffffffffffffffffffffff");
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  auto messages = log_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], "found stale mapping at mount point — detaching");
  EXPECT_TRUE(capture.contem("removing stale mount at J:"));
  auto all = calls();
  // Listings come before the deletion. Only the first five commands are compared, as the attempt
  // that follows is covered by the tests above.
  EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 5),
              ElementsAreArray({"net use", "net use", "net use", "net use J: /delete /y",
                                "cmdkey /delete:127.0.0.1"}));
}

TEST_F(MountProcedure, ATimedOutAttemptLeavesNoMapping) {
  limits.attempt = 1s;
  // The command takes 2.5 s against a limit of 1 s, so the mount has to return while "net use" is
  // still running. The check for less than 2 s below would fail if it waited for the command.
  windows.maps = {ScriptedRunner::Reply{CommandOutput{0, "", ""}, 2500ms}};
  auto started = std::chrono::steady_clock::now();
  auto handle = mount();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the limit did not hold";
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().mensagem(), "mount timed out after 1 seconds");
  EXPECT_FALSE(listening(port));
  // The late "net use" still maps the drive; the mapping goes when it appears.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(windows.mutex);
    // `mapped` is empty at the start too, so `next_map` must show that the map command has run
    // before an empty value proves the removal. A count of 1 also shows that the timed-out attempt
    // was not repeated.
    return windows.next_map == 1 && !windows.mapped;
  }));
  // Polled as well, because the removal goes on after mount() has returned.
  EXPECT_TRUE(eventually([&] {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(),
                     "removing the mapping a timed-out attempt left at J:") != messages.end();
  }));
  EXPECT_THAT(log_messages(),
              ::testing::Contains("attach (net use) ultimately FAILED: mount timed out after 1 seconds"));
  EXPECT_EQ(calls().back(), "net use J: /delete /y");
}

TEST_F(MountProcedure, ADroppedHandleStopsTheServer) {
  {
    auto handle = mount();
    ASSERT_TRUE(handle) << handle.error().mensagem();
    ASSERT_TRUE(listening(port));
  }
  // Dropping the handle stops the server without waiting for it, hence the polling. The port must
  // be free before the next mount, which binds the same one.
  EXPECT_TRUE(eventually([&] { return !listening(port); }));
  // The next mount finds our old mapping and replaces it.
  auto again = mount();
  ASSERT_TRUE(again) << again.error().mensagem();
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*again), 10s, env())));
}

TEST(ServerThreadJoin, IsBoundedAndLetsAStuckThreadGo) {
  base::Runtime runtime(1);
  // Shared with the thread, which is let go by the failed join and may outlive this scope.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = ServerThread::spawn([release] { release->wait(false); });
  ASSERT_TRUE(stuck);
  auto started = std::chrono::steady_clock::now();
  // The body is still blocked at 200 ms, so join gives up and returns false.
  EXPECT_FALSE(runtime.bloquear_em(stuck->join(200ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The value must change before the notification: a woken wait checks it again and would go back
  // to sleep on false.
  release->store(true);
  release->notify_all();

  auto quick = ServerThread::spawn([] {});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(runtime.bloquear_em(quick->join(5s)));
  // Joining again after a successful join returns true at once instead of failing on a thread
  // already joined.
  EXPECT_TRUE(quick->join_blocking(1s));
}

}  // namespace
}  // namespace drive_core
