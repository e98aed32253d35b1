// The Drive through a real rclone FUSE mount against the same bytes sent
// straight to the loopback WebDAV server with curl, both over the real
// engine and the stand-in service:
//   - a sequential write of N MiB (200 by default): through the mount, from
//     open() to the bytes on the service, and curl PUT to the server;
//   - a sequential read of a file of that size on the service: through the
//     mount, and curl GET from the server;
//   - `ls -l` of a folder of 1 000 files, cold (first listing after the
//     mount) and warm (the next one);
//   - the time from close() to the file on the service, for a small file and
//     for the big write.
// The mount is made by the product's own procedure and redirector, so rclone
// runs with the flags the product gives it.
//
//   mount-bench [--size-mib N] [--rounds N] [--files N] [--work-dir DIR]
//
// Needs /dev/fuse, rclone, fusermount3 and curl.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/sync/engine.h"
#include "base/cripto.h"
#include "base/runtime.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's per-round order survives. The pick is index size/2: the
// middle one of 3 rounds, the upper of the two middle ones for 4 (index 2). An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The redirector of the product, remembering the URL it attached (the
// per-mount id is its secret; the direct requests need it).
class RememberingRedirector final : public drive_core::Redirector {
 public:
  // Holds a reference only, so the wrapped redirector has to outlive this one; main declares it
  // first.
  explicit RememberingRedirector(drive_core::Redirector& real) : real_(real) {}
  // Empty until an attach has succeeded. Returns a copy made under the lock, so the caller's
  // string can't change with a later attach.
  std::string url() {
    std::lock_guard lock(mutex_);
    return url_;
  }
  // This and the overrides below, up to attach_drive, forward unchanged, so the mount behaves as
  // it would with the real redirector.
  bool drive_is_mapped(const std::string& p) override { return real_.drive_is_mapped(p); }
  std::optional<std::string> mapped_remote(const std::string& p) override {
    return real_.mapped_remote(p);
  }
  bool is_own_remote(const std::string& r, std::uint16_t port) const override {
    return real_.is_own_remote(r, port);
  }
  drive_core::Result<void> unmount_drive(const std::string& p) override {
    return real_.unmount_drive(p);
  }
  drive_core::Result<void> forget_credential() override { return real_.forget_credential(); }
  drive_core::Result<void> prepare_mount_point(const std::string& p) override {
    return real_.prepare_mount_point(p);
  }
  // The URL is recorded only once the real attach has succeeded; a failed one leaves the earlier
  // value. The lock covers just the assignment, not the attach itself.
  drive_core::Result<void> attach_drive(const std::string& url, const std::string& p) override {
    auto done = real_.attach_drive(url, p);
    if (done) {
      std::lock_guard lock(mutex_);
      url_ = url;
    }
    return done;
  }

 private:
  drive_core::Redirector& real_;
  std::mutex mutex_;
  std::string url_;
};

// Puts the profile and data folders under a directory of the bench's choosing, so the mount point
// lands there and not in the user's own home. main derives the path it reads and writes from the
// same directory.
class FixedFolders final : public drive_core::KnownFolders {
 public:
  explicit FixedFolders(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> profile_folder() const override { return home_; }
  std::optional<fs::path> local_data_folder() const override { return home_ / ".local/share"; }

 private:
  fs::path home_;
};

// Runs a shell command line and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  // The command goes through the shell, so callers quote their paths. Its exit status is dropped
  // and a failed popen gives an empty string: a caller that cares has to check the text.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Uses the transfer time curl itself reports, which leaves out starting the shell and the process.
// The doubled braces are fmt's escape: curl receives %{http_code} %{time_total}.
double curl_seconds(const std::string& arguments) {
  auto out = capture(fmt::format("curl -sS -o /dev/null -w '%{{http_code}} %{{time_total}}' {}",
                                 arguments));
  int status = 0;
  double seconds = 0;
  // Output such as "201 1.234" parses to 2 fields, and 201 / 100 is 2, so it passes. A 404 gives 4
  // and empty output parses no field; both end the bench, so a failed transfer never enters the
  // medians.
  if (std::sscanf(out.c_str(), "%d %lf", &status, &seconds) != 2 || status / 100 != 2) {
    std::fprintf(stderr, "curl %s failed: %s\n", arguments.c_str(), out.c_str());
    std::exit(1);
  }
  return seconds;
}

// Asks the service for its full path list on each call and wants an exact match, folder included
// and with no leading slash, as in "Escrita/montado-0.bin".
bool on_service(const lexoria::teste::DriveApiLocal& drive, const std::string& path) {
  auto paths = drive.paths();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Waits until the path is on the service; the seconds it took.
double wait_on_service(const lexoria::teste::DriveApiLocal& drive, const std::string& path,
                       Clock::time_point since) {
  // The 300 s limit runs from this call, while the returned time runs from `since`, which the
  // caller took earlier.
  auto give_up = Clock::now() + 300s;
  while (!on_service(drive, path)) {
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "%s never reached the service\n", path.c_str());
      std::exit(1);
    }
    // The polling step bounds the precision: a file can be noticed about 2 ms late, plus the time
    // to list the paths.
    std::this_thread::sleep_for(2ms);
  }
  return seconds_since(since);
}

// Carries both a duration and the instant it ended, so the wait for the upload can be counted from
// the very moment close() returned.
struct Written {
  double close_returned;  // from open() to close() returning
  Clock::time_point close_time;
};

Written write_through(const fs::path& file, const std::string& chunk, std::size_t chunks) {
  auto start = Clock::now();
  // The clock is already running, so the cost of open() belongs to the figure.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(file.c_str());
    std::exit(1);
  }
  for (std::size_t i = 0; i < chunks; ++i) {
    // A short write counts as a failure and is not resumed, so a file that gets past this loop has
    // exactly chunks * chunk.size() bytes.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  // On a FUSE mount close() sends a flush and can return its error, so a write failure may show up
  // only here.
  if (::close(fd) != 0) {
    std::perror("close");
    std::exit(1);
  }
  // One clock reading ends the write's duration and starts the caller's wait, so no time falls
  // between the two or is counted twice.
  auto closed = Clock::now();
  double took = std::chrono::duration<double>(closed - start).count();
  return {took, closed};
}

// Times open() to end of file in reads of up to 1 MiB. Only the length is compared, not the
// content.
double read_through(const fs::path& file, std::uint64_t expected) {
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file.c_str());
    std::exit(1);
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror("read");
      std::exit(1);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // A truncated file would look like a fast read, so a wrong total ends the bench instead of
  // giving a figure.
  if (total != expected) {
    std::fprintf(stderr, "read %llu bytes of %llu\n", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  return seconds_since(start);
}

// The time includes starting the shell and the command. Any non-zero status ends the bench.
double time_shell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 200;
  int rounds = 3;
  int files = 1000;
  std::optional<fs::path> work_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value it returns, so the loop's own ++i moves on to the next option. A
    // missing value exits with 2, like an unknown option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--size-mib") size_mib = std::stoull(value());
    else if (arg == "--rounds") rounds = std::stoi(value());
    else if (arg == "--files") files = std::stoi(value());
    else if (arg == "--work-dir") work_dir = value();
    else {
      std::fputs("usage: mount-bench [--size-mib N] [--rounds N] [--files N] [--work-dir DIR]\n",
                 stderr);
      return 2;
    }
  }
  // Mebibytes to bytes: 200 << 20 is 209,715,200.
  const std::uint64_t size = size_mib << 20;
  fs::path work = work_dir.value_or(fs::temp_directory_path() /
                                    fmt::format("mount-bench-{}", base::uuid_v4_simples()));
  fs::create_directories(work);

  auto started = lexoria::teste::ServicoLocal::iniciar(0);
  if (!started) {
    std::fprintf(stderr, "stand-in service: %s\n", started.error().mensagem().c_str());
    return 1;
  }
  auto service = std::move(*started);
  // The same random token is required by the service and given to the engine's client below; they
  // have to match for the engine's requests to be accepted.
  const std::string token = base::uuid_v4_simples();
  service->exigir_token(token);
  auto drive = lexoria::teste::DriveApiLocal::install(*service);
  drive->put_folder("Mil");
  for (int i = 0; i < files; ++i) {
    drive->put_file(fmt::format("Mil/arquivo-{:04}.txt", i), fmt::format("arquivo {}\n", i));
  }
  std::string big(size, '\0');
  // A fixed pattern, equal on every run, that keeps bits 13 to 20 of the product: byte 0 is 0,
  // byte 1 is 187, byte 2 is 119. The content is therefore not one repeated value.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  drive->put_folder("Leitura");
  // One file per round, so each read through the mount opens a file that the mount has not read in
  // an earlier round.
  for (int r = 0; r < rounds; ++r) drive->put_file(fmt::format("Leitura/grande-{}.bin", r), big);
  drive->put_folder("Escrita");

  auto store = drive_core::open_store(work / "cache");
  if (!store) {
    std::fprintf(stderr, "cache: %s\n", store.error().mensagem().c_str());
    return 1;
  }
  auto engine = std::make_shared<drive_core::DriveEngine>(
      drive_core::ApiClient(drive->base_url(), token), std::move(*store));
  FixedFolders home(work / "home");
  // The options keep the address of `home`, and all folders lie under the work directory, apart
  // from the user's own.
  drive_core::LinuxRedirector linux_redirector(
      drive_core::system_command_runner(),
      drive_core::LinuxRedirectorOptions{.drive_folder = work / "drive", .folders = &home});
  RememberingRedirector redirector(linux_redirector);
  drive_core::MountLog log(work / "drive");
  drive_core::MountEnv env;
  // The environment gets the remembering wrapper, not the real redirector, or the URL for curl
  // would stay unknown. It holds plain pointers, so the redirector and the log must last until the
  // unmount at the end.
  env.redirector = &redirector;
  env.log = &log;
  base::Runtime runtime(2);

  // Has to be the path where the redirector mounts, built on the profile folder that FixedFolders
  // gives it.
  const fs::path folder = work / "home" / "Lexoria Drive";
  // A free loopback port, as the product's configured one would be.
  std::uint16_t port = 0;
  {
    // The probe ends with this block, before the mount is handed its port number. If it can't
    // start, the port stays 0.
    auto probe = lexoria::teste::ServicoLocal::iniciar(0);
    if (probe) port = (*probe)->porta();
  }
  auto handle = runtime.bloquear_em(drive_core::mount_webdav(engine, "J:", port, env));
  if (!handle) {
    std::fprintf(stderr, "mount: %s\n", handle.error().mensagem().c_str());
    return 1;
  }
  // Built only to print the flags; this command line is not run here. The printing skips the first
  // 4 arguments, so the list must hold at least that many.
  auto rclone_argv = drive_core::rclone_mount_argv("http://127.0.0.1:0/drive/…/Lexoria", folder,
                                                   {work / "drive" / "mount-cache"});
  const std::string url = redirector.url();

  std::printf("rclone %s\n", capture("rclone version | head -1").c_str());
  std::printf("flags: %s\n\n", fmt::format("{}", fmt::join(rclone_argv.begin() + 4,
                                                           rclone_argv.end(), " ")).c_str());

  // ls -l of the big folder: the first listing after the mount, then again.
  double ls_cold = time_shell(fmt::format("ls -l '{}/Mil' > /dev/null", folder.string()));
  // Listed once cold and once warm, outside the rounds, because only the first listing after the
  // mount can be cold. Nothing before it may list this folder through the mount.
  double ls_warm = time_shell(fmt::format("ls -l '{}/Mil' > /dev/null", folder.string()));

  // The bytes of the write, on disk for curl.
  const fs::path source = work / "source.bin";
  {
    std::FILE* out = std::fopen(source.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), out);
    std::fclose(out);
  }
  // The mount write sends this 1 MiB piece size_mib times, which gives the same length as the file
  // curl uploads.
  const std::string chunk = big.substr(0, 1 << 20);

  std::vector<double> direct_put, mount_write, mount_close, close_to_service, direct_get,
      mount_read, small_close_to_service;
  for (int r = 0; r < rounds; ++r) {
    // Each round writes to new names, so no upload replaces an earlier file and wait_on_service
    // can't be satisfied by one from a previous round.
    direct_put.push_back(curl_seconds(
        fmt::format("-T '{}' '{}/Escrita/direto-{}.bin'", source.string(), url, r)));
    auto name = fmt::format("Escrita/montado-{}.bin", r);
    auto start = Clock::now();
    Written written = write_through(folder / name, chunk, size_mib);
    double on = wait_on_service(*drive, name, written.close_time);
    mount_close.push_back(written.close_returned);
    close_to_service.push_back(on);
    // Taken after the wait, so it covers both parts: a close() after 1.5 s and 0.5 s more to the
    // service give about 2.0 s.
    mount_write.push_back(seconds_since(start));

    direct_get.push_back(curl_seconds(fmt::format("'{}/Leitura/grande-{}.bin'", url, r)));
    mount_read.push_back(read_through(folder / fmt::format("Leitura/grande-{}.bin", r), size));

    auto small = fmt::format("Escrita/pequeno-{}.txt", r);
    // A single write of 1,024 bytes; only the time after close() is kept.
    Written tiny = write_through(folder / small, std::string(1024, 'x'), 1);
    small_close_to_service.push_back(wait_on_service(*drive, small, tiny.close_time));
  }

  auto rate = [&](double seconds) { return static_cast<double>(size_mib) / seconds; };
  std::printf("%-48s %10s %10s\n", "figure (median of rounds)", "seconds", "MiB/s");
  std::printf("%-48s %10.3f %10.1f\n", fmt::format("write {} MiB, curl PUT to the server", size_mib).c_str(),
              median(direct_put), rate(median(direct_put)));
  std::printf("%-48s %10.3f %10.1f\n", "write through the mount, open() to on the service",
              median(mount_write), rate(median(mount_write)));
  // Each median is taken on its own, so the two parts need not add up to the total. Closes of 1,
  // 2, 3 s with waits of 3, 1, 1 s have medians 2 and 1, yet the totals 4, 3, 4 have median 4.
  std::printf("%-48s %10.3f %10s\n", "  of which open() to close() returning", median(mount_close), "");
  std::printf("%-48s %10.3f %10s\n", "  and close() to on the service", median(close_to_service), "");
  std::printf("%-48s %10.3f %10.1f\n", fmt::format("read {} MiB, curl GET from the server", size_mib).c_str(),
              median(direct_get), rate(median(direct_get)));
  std::printf("%-48s %10.3f %10.1f\n", "read through the mount", median(mount_read),
              rate(median(mount_read)));
  std::printf("%-48s %10.3f\n", "1 KiB file: close() to on the service", median(small_close_to_service));
  std::printf("%-48s %10.3f\n", fmt::format("ls -l of {} files, cold", files).c_str(), ls_cold);
  std::printf("%-48s %10.3f\n", fmt::format("ls -l of {} files, warm", files).c_str(), ls_warm);
  // Seconds are divided direct by mount, which makes it a ratio of speeds: 1 s direct and 2 s
  // through the mount print 0.50x.
  std::printf("\nmount/direct: write %.2fx, read %.2fx (target at least 0.5x)\n",
              median(direct_put) / median(mount_write), median(direct_get) / median(mount_read));

  // Comes before the cleanup because the mount point lies inside the work directory, and
  // remove_all would otherwise descend into the mounted drive.
  auto unmounted = runtime.bloquear_em(drive_core::unmount_webdav(std::move(*handle), 10s, env));
  if (!unmounted) std::fprintf(stderr, "unmount: %s\n", unmounted.error().mensagem().c_str());
  // A directory given with --work-dir is kept, cache and source file included. The temporary one
  // is removed, and an error there changes neither the output nor the exit code.
  if (!work_dir) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return 0;
}
