/*
 * Runs the Linux layer with no real mount. The value tests feed fixed strings to the parsers and
 * builders and compare whole results. The redirector tests put a text file in a temporary folder
 * in place of mountinfo and hand commands to a scripted runner that records them. In the unmount
 * tests the scripted fusermount3 empties that file, so the redirector's next look finds the mount
 * gone, as it would after a real detach.
 */
#ifndef _WIN32  // the Linux layer
// The Linux layer's pure parts: where a mount point lands, what mountinfo
// says, and the rclone command line.

#include "agent/drive-core/src/mount/linux_redirector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/mount/scripted_runner.h"
#include "agent/drive-core/src/testing/temp_files.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LinuxMountFolder, LettersNameFoldersInTheHome) {
  // A fixed home keeps the expected folders the same whichever account runs the test.
  FixedKnownFolders home(fs::path("/home/ana"));
  struct Case {
    std::string mount_point;
    fs::path folder;
  } cases[] = {
      {"J:", "/home/ana/Lexoria Drive"},
      {"j:", "/home/ana/Lexoria Drive"},
      {" J:\\ ", "/home/ana/Lexoria Drive"},
      {"X:", "/home/ana/Lexoria Drive X"},
      {"k:", "/home/ana/Lexoria Drive K"},
      {"/mnt/escritorio", "/mnt/escritorio"},
      {"/mnt/com espaço/", "/mnt/com espaço/"},
  };
  // Paths compare with their trailing slash, so the case "/mnt/com espaço/" also shows that an
  // absolute path comes back unaltered, not normalized.
  for (const auto& c : cases) {
    auto folder = linux_mount_folder(c.mount_point, home);
    ASSERT_TRUE(folder) << c.mount_point << ": " << folder.error().mensagem();
    EXPECT_EQ(*folder, c.folder) << c.mount_point;
  }
  // Near misses matter most here: "1:" has the shape of a drive but no letter, "J:x" has text
  // after the colon, and "relativo/pasta" would depend on the current folder.
  for (std::string bad : {"", "*", "Drive", "relativo/pasta", "-o", "JJ:", "1:", "J:x"}) {
    auto refused = linux_mount_folder(bad, home);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().mensagem(),
              fmt::format("invalid mount point \"{}\": use a drive letter such as J: or an "
                          "absolute folder path",
                          bad));
  }
  // "J:" is well formed, but with no home folder known there is nothing to place it under, so it
  // is refused instead of landing somewhere arbitrary.
  EXPECT_FALSE(linux_mount_folder("J:", FixedKnownFolders(std::nullopt)));
}

TEST(MountValues, PortsAndMountPoints) {
  EXPECT_TRUE(validate_port(1));
  EXPECT_TRUE(validate_port(65535));
  EXPECT_EQ(validate_port(0).error().mensagem(), "invalid WebDAV port 0: use a port from 1 to 65535");
  // 65536 is the first value past 16 bits. The check takes a wider type, so the number is refused
  // rather than wrapped to 0.
  EXPECT_FALSE(validate_port(65536));
  EXPECT_TRUE(validate_mount_point("J:"));
  EXPECT_TRUE(validate_mount_point("/srv/drive"));
  EXPECT_FALSE(validate_mount_point("*"));
  EXPECT_FALSE(validate_mount_point(""));
}

TEST(Mountinfo, ReadsEscapedFieldsAndOptionalTags) {
  // The tags before the lone "-" vary in number, one on the first line and two on the second, so
  // the type and source have to be found from the separator and not by counting fields. "\040" is
  // the octal escape for a blank.
  std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "98 29 0:52 / /home/ana/Lexoria\\040Drive rw,nosuid,nodev,relatime shared:50 master:1 - "
      "fuse.rclone http://127.0.0.1:17818/drive/…/Lexoria rw,user_id=1000\n"
      "bad line\n";
  auto entries = parse_mountinfo(text);
  // The malformed third line is dropped by itself; the two good lines around it still count.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, "98");
  EXPECT_EQ(entries[1].mount_point, fs::path("/home/ana/Lexoria Drive"));
  EXPECT_EQ(entries[1].fs_type, "fuse.rclone");
  EXPECT_EQ(entries[1].source, "http://127.0.0.1:17818/drive/…/Lexoria");
}

TEST(RcloneLine, KeepsTheMountIdOutOfEveryPublicPlace) {
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string url = fmt::format("http://127.0.0.1:17818/drive/{}/Lexoria", id);
  EXPECT_EQ(rclone_device_name(url), "http://127.0.0.1:17818/drive/…/Lexoria");
  const std::string cache = "/home/ana/.lexoria-helper/drive/cache/ab/mount-cache";
  // Builds the whole expected command line; the cache mode's arguments are the one part that
  // differs between a writable and a read-only mount.
  auto tail = [&](std::vector<std::string> mode) {
    std::vector<std::string> argv{"rclone", "mount", "lexoria:", "/home/ana/Lexoria Drive"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), {"--cache-dir", cache, "--vfs-read-chunk-size", "0",
                             "--dir-cache-time", "30s", "--poll-interval", "0", "--log-level",
                             "INFO", "--log-file", "", "--volname", "Lexoria Drive", "--devname",
                             "http://127.0.0.1:17818/drive/…/Lexoria", "--config", "/dev/fd/3"});
    return argv;
  };
  struct Case {
    bool read_only;
    std::vector<std::string> argv;
  } cases[] = {
      {false, tail({"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"})},
      {true, tail({"--read-only", "--vfs-cache-mode", "off"})},
  };
  for (const auto& c : cases) {
    RcloneMountOptions options{.cache_dir = cache};
    options.read_only = c.read_only;
    auto argv = rclone_mount_argv(url, "/home/ana/Lexoria Drive", options);
    EXPECT_EQ(argv, c.argv) << "read_only=" << c.read_only;
    // Checked apart from the exact comparison, so the id stays out of the arguments, which other
    // processes can read, even if the expected list is edited.
    for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr(id)));
  }
  // The URL reaches rclone through its configuration, on a descriptor.
  EXPECT_EQ(rclone_config_text(url), fmt::format("[lexoria]\ntype = webdav\nurl = {}\n", url));

  testing::ScriptedRunner runner;
  LinuxRedirector redirector(runner, {"/tmp/unused"});
  // Ownership has to be decided from the shortened name, since that is what the mount table shows.
  // The id is gone from it, so the port tells one mount from another: 17818 matches and 17819 does
  // not.
  EXPECT_TRUE(redirector.is_own_remote(rclone_device_name(url), 17818));
  EXPECT_FALSE(redirector.is_own_remote(rclone_device_name(url), 17819));
  EXPECT_FALSE(redirector.is_own_remote("//nas/share", 17818));
}

TEST(RcloneLine, TellsUploadsQueuedDoneAndFailed) {
  using Kind = UploadEvent::Kind;
  struct Case {
    std::string_view line;
    std::optional<Kind> kind;
    std::string file;
    std::string error;
  };
  // File names may hold ": " themselves, as "Atas/a: b.txt" does, so a name cannot be cut at its
  // first colon. The last two lines look like upload news but name no file, and must give no
  // event.
  const Case cases[] = {
      {"2026/12/17 19:41:34 INFO  : Atas/a: b.txt: vfs cache: queuing for upload in 0s",
       Kind::queued, "Atas/a: b.txt", ""},
      {"2026/12/17 19:41:35 INFO  : Atas/c.txt: Copied (replaced existing)", Kind::uploaded,
       "Atas/c.txt", ""},
      {"2026/12/17 19:41:41 ERROR : c.txt: Failed to copy: 503 Service Unavailable", Kind::failed,
       "c.txt", "503 Service Unavailable"},
      {"2026/12/17 19:41:42 ERROR : c.txt: vfs cache: failed to upload try #2, will retry in 20s: "
       "EOF",
       Kind::failed, "c.txt", "2, will retry in 20s: EOF"},
      {"2026/12/17 19:41:32 INFO  : vfs cache: cleaned: objects 0 (was 0)", std::nullopt, "", ""},
      {"2026/12/17 19:41:41 ERROR : IO error: vfs cache: failed to transfer file", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto event = parse_upload_line(c.line);
    // Stops the test on a mismatch, so past the next line both the event and the expected kind are
    // known to hold a value.
    ASSERT_EQ(event.has_value(), c.kind.has_value()) << c.line;
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind) << c.line;
    EXPECT_EQ(event->file, c.file) << c.line;
    EXPECT_EQ(event->error, c.error) << c.line;
  }
}

TEST(LinuxRedirector, ReadsMountsFromMountinfo) {
  testing::TempDir temp("mount-linux");
  FixedKnownFolders home(temp.path());
  fs::path mountinfo = temp.path() / "mountinfo";
  // The kernel lists resolved paths, hence the canonical form here, while the redirector starts
  // from the home as given. The two must still match when the temporary folder lies behind a
  // symbolic link.
  testing::write_file(mountinfo, fmt::format("98 29 0:52 / {}/Lexoria\\040Drive rw - fuse.rclone "
                                             "http://127.0.0.1:17818/drive/…/Lexoria rw\n",
                                             fs::canonical(temp.path()).string()));
  testing::ScriptedRunner runner;
  runner.on({"fusermount3", "-u"}, [&](const std::vector<std::string>&) {
    testing::write_file(mountinfo, "");
    return testing::ScriptedRunner::ok();
  });
  // The options keep a pointer to the home, which therefore has to outlive the redirector;
  // declaring it earlier ensures that.
  LinuxRedirectorOptions options{temp.path() / "drive", &home, mountinfo};
  LinuxRedirector redirector(runner, options);

  EXPECT_TRUE(redirector.drive_is_mapped("J:"));
  EXPECT_FALSE(redirector.drive_is_mapped("K:"));
  EXPECT_EQ(redirector.mapped_remote("J:"), "http://127.0.0.1:17818/drive/…/Lexoria");
  EXPECT_TRUE(redirector.forget_credential());
  ASSERT_TRUE(redirector.unmount_drive("K:"));
  // Neither forgetting the credential nor unmounting a folder that is not mounted runs a command,
  // and both succeed.
  EXPECT_TRUE(runner.calls().empty());
  ASSERT_TRUE(redirector.unmount_drive("J:"));
  EXPECT_THAT(runner.call_lines(),
              ElementsAre(fmt::format("fusermount3 -u {}/Lexoria Drive", temp.path().string())));
  EXPECT_FALSE(redirector.drive_is_mapped("J:"));

  // "X:" has no folder yet, so preparing it has to create one.
  ASSERT_TRUE(redirector.prepare_mount_point("X:"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "Lexoria Drive X"));
}

TEST(LinuxRedirector, AHungUnmountFallsBackToLazy) {
  testing::TempDir temp("mount-linux");
  FixedKnownFolders home(temp.path());
  fs::path mountinfo = temp.path() / "mountinfo";
  // The source is a bare "x", not one of our URLs, and the unmount goes ahead all the same:
  // whether a mount is ours is settled by the caller, as remove_own_mapping does.
  testing::write_file(mountinfo, fmt::format("98 29 0:52 / {}/m rw - fuse.rclone x rw\n",
                                             fs::canonical(temp.path()).string()));
  testing::ScriptedRunner runner;
  // The plain unmount gives an error and leaves the mountinfo as it was, so the mount still shows
  // and the lazy call has to follow.
  runner.on({"fusermount3", "-u"},
            {testing::ScriptedRunner{}.cannot_start("tempo esgotado")});
  runner.on({"fusermount3", "-u", "-z"}, [&](const std::vector<std::string>&) {
    testing::write_file(mountinfo, "");
    return testing::ScriptedRunner::ok();
  });
  LinuxRedirector redirector(runner, {temp.path() / "drive", &home, mountinfo});
  std::string folder = (temp.path() / "m").string();
  ASSERT_TRUE(redirector.unmount_drive(folder));
  // The exact list proves the order and the count: one plain try, then one lazy call, with no
  // repeats.
  EXPECT_THAT(runner.call_lines(), ElementsAre("fusermount3 -u " + folder,
                                               "fusermount3 -u -z " + folder));
}

TEST(LinuxRedirector, MissingToolsNameTheirPackage) {
  testing::TempDir temp("mount-tools");
  FixedKnownFolders home(temp.path());
  testing::ScriptedRunner runner;
  LinuxRedirectorOptions options{temp.path() / "drive", &home};
  // Points the search at a folder that does not exist yet, so tools installed on the machine
  // running the test cannot be found.
  options.search_path = (temp.path() / "bin").string();
  LinuxRedirector redirector(runner, options);
  std::string url = "http://127.0.0.1:17818/drive/x/Lexoria";
  EXPECT_EQ(redirector.attach_drive(url, "J:").error().mensagem(),
            "rclone is not installed: install the package rclone");
  // Being found is enough to get past the first check. The script would fail if run, but the
  // missing fusermount3 ends the attachment with its own message.
  testing::write_file(temp.path() / "bin" / "rclone", "#!/bin/sh\nexit 1\n");
  fs::permissions(temp.path() / "bin" / "rclone", fs::perms::owner_all);
  EXPECT_EQ(redirector.attach_drive(url, "J:").error().mensagem(),
            "fusermount3 is not installed: install the package fuse3");
}

}  // namespace
}  // namespace drive_core

#endif  // _WIN32
