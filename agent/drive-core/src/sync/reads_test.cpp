/*
 * Tests open_for_read, stat and lookup against a local Drive service: which source answers a read,
 * what is recorded or cached, and what is left on disk after a failure. The usual pattern is to
 * place items on the service and rows or copies in the store, then switch offline or inject a
 * fault, and finally run one read. Content differs between service and store where it matters, so
 * the bytes returned reveal their source. The last test measures memory during a large download.
 */
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"
#include "base/limite_tempo.h"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ReadsTest = EngineTest;

// The service holds other bytes than the copy, so reading "cached" proves where they came from.
// The etag returned is the copy's own "old", not that of the service.
TEST_F(ReadsTest, OfflineACachedCopyIsServedWithoutAnyRequest) {
  drive_->put_file("A/f", "newer on the service");
  cache_copy("A/f", "cached", "old");
  go_offline();
  auto file = run(engine().open_for_read("A/f"));
  ASSERT_TRUE(file) << file.error().mensagem();
  EXPECT_FALSE(file->temporary());
  EXPECT_EQ(read_file(file->path()), "cached");
  EXPECT_EQ(file->etag(), "old");
  EXPECT_EQ(drive_request_count(), 0u);
}

TEST_F(ReadsTest, OnlineACachedCopyIsServedOnlyWhileItIsTheCurrentVersion) {
  struct Case {
    std::string name;
    std::string cached_etag;
    std::optional<FalhaRota> resolve_fault;
    std::string served;  // "" when the read fails
    bool downloaded;
  };
  const Case cases[] = {
      {"current copy", "e2", {}, "cached", false},
      {"the service holds a newer version", "e1", {}, "current", true},
      {"the service cannot be reached", "e1", FalhaRota{.status = 503, .corpo = "{}"}, "cached",
       false},
      {"the file is gone", "e2", FalhaRota{.status = 404, .corpo = "{}"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service, so a fault set by the previous case has to go before this one
    // starts.
    service_->limpar_falhas();
    DriveItem item;
    item.path = "A/f";
    item.content = "current";
    item.etag = "e2";
    drive_->put(item);
    cache_copy("A/f", "cached", c.cached_etag);
    // A 503 does not say the file is gone, so the older copy is still served. A 404 is believed,
    // and the read fails although the copy's etag e2 matches.
    if (c.resolve_fault) fail_route("GET", "resolve", *c.resolve_fault);
    // Cleared after the setup, so that the count below covers just the read.
    service_->limpar_diario();
    auto file = run(engine().open_for_read("A/f"));
    if (c.served.empty()) {
      ASSERT_FALSE(file);
      EXPECT_TRUE(is_not_found(file.error()));
      continue;
    }
    ASSERT_TRUE(file) << file.error().mensagem();
    EXPECT_EQ(read_file(file->path()), c.served);
    // A copy goes out under the etag it was stored with: when the service is unreachable that is
    // e1, even though the service holds e2.
    EXPECT_EQ(file->etag(), c.served == "cached" ? c.cached_etag : "e2");
    // The resolve, and the content only when the copy was not good enough.
    EXPECT_EQ(drive_request_count(), c.downloaded ? 2u : 1u);
  }
}

// Covers both places where a folder is detected. D is known from its stored node and refused
// without a request; E is unknown to the store and refused after the service resolves it.
TEST_F(ReadsTest, AFolderIsRefusedBeforeAnyCopyOrRequest) {
  cache_node(folder_node("D"));
  // This copy would be served if the stored node were not checked first.
  cache_copy("D", "a stray copy");
  auto file = run(engine().open_for_read("D"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().mensagem(), "path is a directory");
  drive_->put_folder("E");
  file = run(engine().open_for_read("E"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().mensagem(), "path is a directory");
  // The one resolve belongs to E.
  EXPECT_THAT(requests("GET", "resolve"), ::testing::SizeIs(1));
  for (const char* root : {"", "/"}) {
    file = run(engine().open_for_read(root));
    ASSERT_FALSE(file);
    // For "" the first character is the terminating zero, which selects the directory message. "/"
    // is rejected earlier, by path validation.
    EXPECT_EQ(file.error().mensagem(), root[0] ? "invalid drive path: /" : "path is a directory");
  }
  EXPECT_THAT(downloads_left(), IsEmpty());
}

TEST_F(ReadsTest, AnUnpinnedDownloadIsATemporaryFileRemovedOnRelease) {
  drive_->put_file("A/f.txt", "content");
  {
    // Declared in an inner block so that the LocalFile is destroyed before the last check; its
    // destruction removes the file.
    auto file = run(engine().open_for_read("A/f.txt"));
    ASSERT_TRUE(file) << file.error().mensagem();
    EXPECT_TRUE(file->temporary());
    EXPECT_EQ(file->path().parent_path(), temp_dir());
    EXPECT_EQ(read_file(file->path()), "content");
    EXPECT_THAT(downloads_left(), ::testing::SizeIs(1));
    EXPECT_FALSE(store().is_cached("A/f.txt"));
  }
  EXPECT_THAT(downloads_left(), IsEmpty());
}

TEST_F(ReadsTest, APinnedDownloadGoesIntoTheCacheWithItsEtag) {
  DriveItem item;
  item.path = "P/f";
  item.content = "pinned content";
  item.etag = "e1";
  drive_->put(item);
  // The pin is what sends the finished download into the cache instead of handing it out as a
  // temporary file.
  ASSERT_TRUE(store().pin("P"));
  cache_node(*run(engine().stat("P/f")));
  auto file = run(engine().open_for_read("P/f"));
  ASSERT_TRUE(file) << file.error().mensagem();
  EXPECT_FALSE(file->temporary());
  EXPECT_EQ(read_file(file->path()), "pinned content");
  EXPECT_EQ(store().cached_etag("P/f").value(), "e1");
  EXPECT_THAT(downloads_left(), IsEmpty());

  // Served from the cache: the service is only asked which version is current.
  service_->limpar_diario();
  // The stored etag e1 equals the resolved one, so no content is requested.
  auto again = run(engine().open_for_read("P/f"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), file->path());
  EXPECT_THAT(requests("GET", "resolve"), ::testing::SizeIs(1));
  EXPECT_EQ(drive_request_count(), 1u);

  // A newer version replaces the copy once the cache knows of it.
  item.content = "edited by a colleague";
  item.etag = "e2";
  drive_->put(item);
  cache_node(*run(engine().stat("P/f")));
  auto newer = run(engine().open_for_read("P/f"));
  ASSERT_TRUE(newer);
  EXPECT_EQ(read_file(newer->path()), "edited by a colleague");
  // The new version takes the place of the old copy under the same local path.
  EXPECT_EQ(newer->path(), file->path());
  EXPECT_EQ(store().cached_etag("P/f").value(), "e2");
}

TEST_F(ReadsTest, APinnedDownloadThatADeleteOvertakesIsNotCached) {
  // The delete lands while the content is on its way: the reader still gets
  // the bytes it asked for, but no copy of a path that is gone stays behind.
  drive_->put_file("P/f", "doomed");
  ASSERT_TRUE(store().pin("P"));
  cache_node(*run(engine().stat("P/f")));
  service_->rota("GET", drive_->pattern("files/{id}/content"), [this](const PedidoRecebido&) {
    // Deleting inside the content handler ensures that the path is gone before the download can
    // finish and be offered to the cache.
    auto deleted = run(engine().delete_path("P/f"));
    EXPECT_TRUE(deleted) << deleted.error().mensagem();
    return RespostaLocal::texto("doomed");
  });
  auto file = run(engine().open_for_read("P/f"));
  ASSERT_TRUE(file) << file.error().mensagem();
  EXPECT_EQ(read_file(file->path()), "doomed");
  // The store declined the commit, so the reader receives the download itself and its release
  // removes the file.
  EXPECT_TRUE(file->temporary());
  EXPECT_FALSE(store().is_cached("P/f"));
  go_offline();
  // With the service out of the picture, a leftover copy would make this read succeed.
  EXPECT_FALSE(run(engine().open_for_read("P/f")));
}

// A 401 becomes the AuthExpired error, which callers can recognise, while the other statuses
// become plain text. 599 has no standard reason phrase, so it shows the fallback wording.
TEST_F(ReadsTest, FailedDownloadsLeaveNoFileAndKeepTheirStatus) {
  drive_->put_file("f", "x");
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {401, std::string(AuthExpired::kText)},
      {403, "download failed: 403 Forbidden"},
      {599, "download failed: 599 <unknown status code>"},
      {500, "download failed: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    service_->limpar_falhas();
    fail_route("GET", "files/{id}/content", FalhaRota{.status = c.status, .corpo = "no"});
    auto file = run(engine().open_for_read("f"));
    ASSERT_FALSE(file) << c.status;
    EXPECT_EQ(file.error().mensagem(), c.text);
    EXPECT_EQ(is_auth_expired(file.error()), c.status == 401);
    // The temporary file had been created before the request was sent, so this checks its removal
    // on the error path.
    EXPECT_THAT(downloads_left(), IsEmpty());
  }
  // A 401 met by a read is the caller's to handle.
  EXPECT_FALSE(engine().is_revoked());
}

// The service sends 4 bytes of a 10-byte file. The path is pinned, so accepting them would put a
// truncated copy in the cache.
TEST_F(ReadsTest, ADownloadCutShortIsNotTakenForComplete) {
  drive_->put_file("P/f", "0123456789");
  ASSERT_TRUE(store().pin("P"));
  struct Case {
    std::string name;
    bool announce_length;
    // Empty when just the failure matters and the wording is left open.
    std::string error;
  };
  const Case cases[] = {
      // Without a length the node's size is the only measure of "whole".
      {"no length, fewer bytes than the node's size", false, "download incomplete: 4 of 10 bytes"},
      {"announced length, connection dropped", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->rota("GET", drive_->pattern("files/{id}/content"), [c](const PedidoRecebido&) {
      // Offset 0 yields "0123"; at later offsets the empty string ends the body after 4 bytes,
      // short of the 10 declared.
      auto r = RespostaLocal::gerada(10, [](std::uint64_t offset, std::size_t max) {
        return offset == 0 ? std::string("0123").substr(0, max) : std::string();
      });
      // Sending in chunks leaves out the Content-Length, so the transfer ends normally and the
      // shortfall shows up only against the node's size.
      r.em_partes = !c.announce_length;
      return r;
    });
    auto file = run(engine().open_for_read("P/f"));
    ASSERT_FALSE(file);
    if (!c.error.empty()) {
      EXPECT_THAT(file.error().mensagem(), HasSubstr(c.error));
    }
    EXPECT_FALSE(store().is_cached("P/f"));
    EXPECT_THAT(downloads_left(), IsEmpty());
  }
}

TEST_F(ReadsTest, OfflineReadsOfWhatIsNotCached) {
  go_offline();
  auto file = run(engine().open_for_read("A/missing"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().mensagem(), "offline and file not cached: A/missing");
  auto node = run(engine().stat("A/missing"));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().mensagem(), "file metadata is not cached: A/missing");
  // Offline, lookup recognises the "not cached" wording of stat's error and reports absence.
  // Changing that wording would turn this into a failure.
  EXPECT_EQ(run(engine().lookup("A/missing")).value(), std::nullopt);
  EXPECT_EQ(drive_request_count(), 0u);

  cache_node(file_node("A/known", "e"));
  EXPECT_EQ(run(engine().stat("A/known")).value().etag, "e");
  // A damaged cached node is an error, not an absence.
  damage_row("A/known");
  // The error of a damaged row does not contain "not cached", so lookup passes it on.
  EXPECT_FALSE(run(engine().lookup("A/known")));
}

TEST_F(ReadsTest, OnlineStatRecordsTheNodeUnderTheServicesPath) {
  drive_->put_file("A/f", "x");
  // Answers a request for A/f with a node whose path is A/Renamed, so the requested path and the
  // service's path can be told apart.
  service_->rota("GET", drive_->pattern("resolve"), [](const PedidoRecebido&) {
    return RespostaLocal::json(lexoria::teste::drive_ok(
        nlohmann::ordered_json::parse(drive_node_to_json(file_node("A/Renamed", "e9")))));
  });
  auto node = run(engine().stat("A/f"));
  ASSERT_TRUE(node) << node.error().mensagem();
  EXPECT_EQ(node->path, "A/Renamed");
  EXPECT_TRUE(store().node_by_path("A/Renamed").value().has_value());
  // No row appears under the requested path, since stat records the node by the path it carries.
  EXPECT_FALSE(store().node_by_path("A/f").value().has_value());
}

// A 404 becomes an empty optional, but a 500 says nothing about whether the item exists and stays
// an error.
TEST_F(ReadsTest, OnlineLookupTellsAbsenceFromFailure) {
  EXPECT_EQ(run(engine().lookup("nope")).value(), std::nullopt);
  fail_route("GET", "resolve", FalhaRota{.status = 500, .corpo = "{}"});
  EXPECT_FALSE(run(engine().lookup("nope")));
}

// Online, a service out of reach leaves the stored node as the answer, so a
// file kept offline opens from the first moment of an outage; one that says
// the item is gone, or the token revoked, is believed.
TEST_F(ReadsTest, OnlineStatFallsBackToTheStoredNodeOnlyWhenTheServiceIsOutOfReach) {
  cache_node(file_node("A/f", "e1"));
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the service stopped
    bool stored;
  };
  // "stopped" has to come last, because the service is not started again afterwards.
  for (const Case& c : {Case{"404", 404, false}, Case{"401", 401, false},
                        Case{"500", 500, true}, Case{"stopped", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      fail_route("GET", "resolve", FalhaRota{.status = *c.status, .corpo = "{}"});
    } else {
      stop_service();
    }
    auto node = run(engine().stat("A/f"));
    EXPECT_EQ(node.has_value(), c.stored);
    if (node) EXPECT_EQ(node->etag, "e1");
    // The fallback needs a stored node: without one, an outage is an error as well.
    EXPECT_EQ(run(engine().stat("A/not-cached")).has_value(), false);
    // stat falls back for the single call and leaves the online flag alone.
    EXPECT_TRUE(engine().is_online());
  }
}

// Serves `size` bytes slowly, so that a read can be abandoned half way.
RespostaLocal slow_content(std::uint64_t size) {
  // At most 4096 bytes go out per 20 ms. For 64 MiB that is at least 16384 pieces, or more than
  // five minutes, so a limit of 600 ms falls well inside the transfer.
  return RespostaLocal::gerada(size, [](std::uint64_t, std::size_t max) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::string(std::min<std::size_t>(max, 4096), 'z');
  });
}

TEST_F(ReadsTest, AnAbandonedReadRemovesItsPartialDownload) {
  DriveItem big;
  big.path = "big";
  big.generated_size = 64ull << 20;
  drive_->put(big);
  service_->rota("GET", drive_->pattern("files/{id}/content"),
                 [](const PedidoRecebido&) { return slow_content(64ull << 20); });
  // The closure is kept in a named variable because a lambda coroutine reads its captures from the
  // closure object, which must therefore outlive the coroutine.
  auto read_for_a_while = [this]() -> base::Tarefa<Result<LocalFile>> {
    co_return co_await base::com_limite(engine().open_for_read("big"),
                                        std::chrono::milliseconds(600));
  };
  const auto started = std::chrono::steady_clock::now();
  auto file = run(read_for_a_while());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().e(TipoErro::tempo_esgotado)) << file.error().mensagem();
  // Abandoning returns at the limit and stops the transfer, which removes
  // its file on its way out instead of running on unseen.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The read returns before the abandoned transfer has stopped, so the removal is awaited by
  // polling, with about five seconds of pauses at most.
  for (int i = 0; i < 500 && !downloads_left().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(downloads_left(), IsEmpty());
}

}  // namespace
}  // namespace drive_core::testing

namespace drive_core::testing {
namespace {

// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), so
// resident memory says nothing about a download there: the check exists only
// in builds without it.
#if !defined(__SANITIZE_ADDRESS__)
std::uint64_t resident_bytes() {
  // Linux reports the resident size in kB. A line such as "VmRSS:    1234 kB" gives 1234, as
  // stoull skips the blanks and stops at the unit, and 1234 * 1024 is 1263616 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Compares the highest resident size seen during a 2 GiB read with the size before it. Buffering
// the content would raise it by about 2 GiB, far above the 64 MiB allowed.
TEST_F(ReadsTest, ATwoGigabyteDownloadStreamsInFlatMemory) {
  constexpr std::uint64_t kSize = 2ull << 30;
  const auto space = fs::space(temp_dir());
  // Asks for 3 GiB free: 2 for the file and 1 to spare.
  if (space.available < kSize + (1ull << 30)) GTEST_SKIP() << "not enough disk for a 2 GiB file";
  DriveItem big;
  big.path = "big.bin";
  // The content is generated as it is sent. The service's handlers run in this process, so a body
  // held in memory would count in the measurement.
  big.generated_size = kSize;
  drive_->put(big);

  const std::uint64_t baseline = resident_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak once it runs, so a separate load and store lose no update.
      // Starting from baseline, peak cannot fall below it, which keeps the unsigned subtraction at
      // the end from wrapping.
      peak = std::max<std::uint64_t>(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto file = run(engine().open_for_read("big.bin"));
  // The sampler is stopped and joined before the first ASSERT. A failed ASSERT returns from the
  // test, and destroying a thread that is still joinable terminates the process.
  done = true;
  sampler.join();
  ASSERT_TRUE(file) << file.error().mensagem();
  EXPECT_EQ(fs::file_size(file->path()), kSize);
  EXPECT_LT(peak - baseline, 64ull << 20) << "resident memory grew with the download";
}
#endif

}  // namespace
}  // namespace drive_core::testing
