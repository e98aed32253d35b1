// Time and size limits against a service that stalls, never accepts, or
// says too much: each limit must end the operation on its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/sync/engine_test_support.h"

namespace drive_core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LimitsTest : public EngineTest {
 protected:
  // Runs `op` and checks that it failed with a time-out well before the
  // stalled service would have answered.
  void expect_time_out(const std::string& what, const std::function<Erro()>& op) {
    SCOPED_TRACE(what);
    const auto started = std::chrono::steady_clock::now();
    const Erro error = op();
    EXPECT_TRUE(error.e(TipoErro::tempo_esgotado)) << error.mensagem();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
  template <class T>
  Erro failure_of(base::Tarefa<Result<T>> task) {
    auto r = run(std::move(task));
    if (r) return Erro("succeeded");
    return r.error();
  }
};

TEST_F(LimitsTest, RequestAndTransferLimitsHoldAgainstAStalledService) {
  make_engine({}, ApiTimeouts{.connect = 10s, .request = 300ms, .transfer = 600ms});
  drive_->put_folder("A");
  drive_->put_file("A/f", "content");
  const fs::path local = work_dir() / "upload.txt";
  write_file(local, "new bytes");
  const FalhaRota stall{.atraso = 8s};
  struct Case {
    std::string method;
    std::string endpoint;
    std::function<Erro()> op;
  };
  const Case cases[] = {
      {"GET", "tree", [&] { return failure_of(engine().refresh_folder("A")); }},
      {"GET", "changes", [&] { return failure_of(engine().sync_changes()); }},
      {"GET", "resolve", [&] { return failure_of(engine().stat("A/f")); }},
      {"POST", "folders", [&] { return failure_of(engine().create_folder("A", "B")); }},
      {"DELETE", "nodes", [&] { return failure_of(engine().delete_path("A/f")); }},
      {"PATCH", "nodes", [&] { return failure_of(engine().move_path("A/f", "A/g")); }},
      {"GET", "files/{id}/content", [&] { return failure_of(engine().open_for_read("A/f")); }},
      {"POST", "upload",
       [&] {
         return failure_of(engine().upload_file("A", "u.txt", local, std::nullopt, std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    service_->limpar_falhas();
    fail_route(c.method, c.endpoint, stall);
    expect_time_out(c.method + " " + c.endpoint, c.op);
  }
  EXPECT_THAT(downloads_left(), IsEmpty());
}

// A listening socket whose queue of pending connections is full: the
// kernel then drops new connection attempts, so a client's connect stalls.
class NeverAccepts {
 public:
  NeverAccepts() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&address), size);
      fillers_.push_back(s);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~NeverAccepts() {
    for (int s : fillers_) ::close(s);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(LimitsTest, TheConnectLimitHoldsAgainstAServiceThatNeverAccepts) {
  NeverAccepts service;
  make_engine({}, ApiTimeouts{.connect = 300ms, .request = 30s, .transfer = 30s},
              fmt::format("http://127.0.0.1:{}/api/drive", service.port()));
  expect_time_out("tree", [&] { return failure_of(engine().refresh_folder("")); });
}

TEST_F(LimitsTest, RepliesAndDownloadsStopAtTheirSize) {
  // A JSON reply past 8 MiB is refused without being read whole.
  service_->rota("GET", drive_->pattern("tree"), [](const PedidoRecebido&) {
    return RespostaLocal::texto(std::string(kMaxReplyBytes + 1, ' '));
  });
  auto listed = run(engine().refresh_folder(""));
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().cadeia(), HasSubstr("reply body larger than 8388608 bytes"));

  // A content reply that runs past the node's size is cut off there.
  drive_->put_file("f", "four");
  service_->rota("GET", drive_->pattern("files/{id}/content"), [](const PedidoRecebido&) {
    return RespostaLocal::gerada(64ull << 20, [](std::uint64_t, std::size_t max) {
      return std::string(std::min<std::size_t>(max, 4096), 'z');
    });
  });
  auto file = run(engine().open_for_read("f"));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().cadeia(), HasSubstr("reply body larger than 4 bytes"));
  EXPECT_THAT(downloads_left(), IsEmpty());
}

}  // namespace
}  // namespace drive_core::testing
