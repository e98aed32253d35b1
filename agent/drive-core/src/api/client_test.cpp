/*
 * Checks the Drive API client at two levels. The first tests call the address helpers and envelope
 * readers directly, on replies built in memory, with tables that pair an input with the value or
 * error text it must give. The ClientAgainstService tests send real requests to a local HTTP
 * service that the fixture starts anew for each test, and its journal shows which headers and
 * queries arrived. The download test adds a second service as the foreign origin and counts where
 * the token turns up.
 */
#include "agent/drive-core/src/api/client.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"
#include "base/runtime.h"

namespace drive_core {
namespace {

using lexoria::teste::DriveApiLocal;
using lexoria::teste::FalhaRota;
using lexoria::teste::RespostaLocal;
using lexoria::teste::ServicoLocal;
using ::testing::HasSubstr;

base::Resposta reply(int status, std::string body) {
  base::Resposta r;
  r.status = status;
  r.motivo = std::string(base::frase_status(status));
  r.corpo = std::move(body);
  return r;
}

TEST(ApiClientAddresses, BaseAndEndpoints) {
  EXPECT_EQ(ApiClient("http://h/api/drive///", "t").base_url(), "http://h/api/drive");
  // Nothing but slashes strips down to an empty base, which exercises the empty check in the
  // constructor's loop.
  EXPECT_EQ(ApiClient("///", "t").base_url(), "");
  EXPECT_EQ(ApiClient("http://h/drive", " t ").token(), " t ");
  for (auto endpoint : {"tree", "/tree", "//tree"}) {
    EXPECT_EQ(endpoint_url("http://h/drive", endpoint), "http://h/drive/tree") << endpoint;
  }
}

TEST(ApiClientAddresses, DownloadUrl) {
  const std::string base = "http://h/drive";
  struct Case {
    DriveNode node;
    std::string expected;  // URL, or the error text
  };
  // The first three ids test the encoding: the space becomes %20, the slash %2F and ç its two
  // UTF-8 bytes %C3%A7; unreserved characters stay, and a literal % becomes %25. The next five
  // have no usable id, so content_url is taken, and the last two have neither.
  const Case cases[] = {
      {{.path = "p", .entity_id = "a b/ç"}, base + "/files/a%20b%2F%C3%A7/content"},
      {{.path = "p", .entity_id = "Az09-._~"}, base + "/files/Az09-._~/content"},
      {{.path = "p", .entity_id = "%+"}, base + "/files/%25%2B/content"},
      {{.path = "p", .entity_id = "", .content_url = "/x/y"}, base + "/x/y"},
      {{.path = "p", .content_url = "x/y"}, base + "/x/y"},
      {{.path = "p", .content_url = "https://cdn/x"}, "https://cdn/x"},
      {{.path = "p", .content_url = "http://cdn/x"}, "http://cdn/x"},
      {{.path = "p", .content_url = "HTTPS://cdn/x"}, base + "/HTTPS://cdn/x"},
      {{.path = "A/f.txt", .entity_id = "", .content_url = ""},
       "file node without entity_id: A/f.txt"},
      {{.path = "A/g.txt"}, "file node without entity_id: A/g.txt"},
  };
  for (const auto& c : cases) {
    auto url = download_url(base, c.node);
    EXPECT_EQ(url ? *url : url.error().mensagem(), c.expected);
  }
}

TEST(ApiClientAddresses, SameOrigin) {
  // The matching rows differ from the base only in path, query, scheme case or user info. Of the
  // others, the URL without a port gets 80, and where the host text goes on after 8080, everything
  // behind the last colon is the port, which then differs from "8080".
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:8080/other/path?q=1", true},
      {"HTTP://127.0.0.1:8080/x", true},
      {"http://user:pw@127.0.0.1:8080/x", true},
      {"https://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8081/x", false},
      {"http://127.0.0.1/x", false},
      {"http://127.0.0.1:8080.evil.example/x", false},
      {"http://evil.example/?http://127.0.0.1:8080", false},
      {"ftp://127.0.0.1:8080/x", false},
      {"/relative", false},
  };
  for (auto [url, expected] : cases) {
    EXPECT_EQ(same_origin("http://127.0.0.1:8080/api/drive", url), expected) << url;
  }
  // The default port is filled in, so https without a port equals 443, and the host's case doesn't
  // count.
  EXPECT_TRUE(same_origin("https://h/x", "https://H:443/y"));
}

TEST(ApiReadEnvelope, Outcomes) {
  const std::string node = R"({"name":"a","path":"a","type":"file"})";
  struct Case {
    int status;
    std::string body;
    std::string expected;  // "" for the node
    TipoErro kind = TipoErro::geral;
  };
  // The node body is repeated under 401, 404 and 500 to show that the status outweighs success:
  // true. With `data` set to {} the envelope is unreadable, since a node needs name, path and
  // type, so even success: false gives the invalid JSON error. The byte FF must come out as U+FFFD
  // in the message instead of failing the parse.
  const Case cases[] = {
      {200, R"({"success":true,"data":)" + node + "}", ""},
      {201, R"({"success":true,"data":)" + node + "}", ""},
      {401, R"({"success":true,"data":)" + node + "}",
       "device token revoked — pair this computer again", TipoErro::auth_expired},
      {401, "<html>not json</html>", "device token revoked — pair this computer again",
       TipoErro::auth_expired},
      {404, R"({"success":true,"data":)" + node + "}", "drive path not found", TipoErro::not_found},
      {200, "<html>hi</html>", "API returned invalid JSON (200 OK): <html>hi</html>"},
      {200, R"({"success":true})", "API response without data"},
      {200, R"({"success":false,"message":"x"})", "x"},
      {200, R"({"success":false})", "API error (200 OK)"},
      {200, R"({"success":false,"data":{}})", "API returned invalid JSON (200 OK): {\"success\":false,\"data\":{}}"},
      {422, R"({"success":false})",
       "file changed since it was opened: API error (422 Unprocessable Entity)", TipoErro::etag_mismatch},
      {422, R"({"success":false,"message":"stale"})", "file changed since it was opened: stale",
       TipoErro::etag_mismatch},
      {422, "not json", "API returned invalid JSON (422 Unprocessable Entity): not json"},
      {500, R"({"success":false,"message":"boom"})", "boom"},
      {500, "", "API returned invalid JSON (500 Internal Server Error): "},
      {599, R"({"success":false})", "API error (599 <unknown status code>)"},
      {500, "{\"success\":false,\"message\":\"bad \xff byte\"}", "bad \uFFFD byte"},
      {500, R"({"success":true,"data":)" + node + "}", "API error (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    auto r = api_read_envelope(reply(c.status, c.body));
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << c.status << " " << c.body << ": " << r.error().mensagem();
      EXPECT_EQ(r->name, "a");
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error().mensagem(), c.expected);
      EXPECT_EQ(r.error().tipo(), c.kind) << c.expected;
    }
  }
  auto mismatch = api_read_envelope(reply(422, R"({"success":false,"message":"say \"hi\""})"));
  ASSERT_TRUE(as_etag_mismatch(mismatch.error()));
  // The message comes back without the prefix that display() adds, and with its quotes bare; only
  // debug() escapes them.
  EXPECT_EQ(as_etag_mismatch(mismatch.error())->message, "say \"hi\"");
  EXPECT_EQ(as_etag_mismatch(mismatch.error())->debug(), R"(EtagMismatch("say \"hi\""))");
  EXPECT_EQ(AuthExpired{}.debug(), "AuthExpired");
  EXPECT_EQ(NotFound{}.debug(), "NotFound");

  // The delete reply takes any data, or none.
  EXPECT_TRUE(api_read_value_envelope(reply(200, R"({"success":true})")));
  EXPECT_TRUE(api_read_value_envelope(reply(204, R"({"success":true,"data":[1]})")));
  EXPECT_FALSE(api_read_value_envelope(reply(200, R"({"success":false})")));
  // The array form lists the fields in declaration order: path, nodes, page, per_page, total,
  // has_more.
  EXPECT_TRUE(api_read_tree_envelope(reply(200, R"({"success":true,"data":["",[],1,1,0,false]})")));
  // Fails because has_more is required; the missing cursor alone would be allowed.
  EXPECT_FALSE(api_read_changes_envelope(reply(200, R"({"success":true,"data":{"nodes":[]}})")));
}

TEST(ApiReadEnvelope, InvalidJsonKeepsTheFirst200Characters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += (i % 2 == 0) ? "ç" : "a";  // 450 bytes, 300 characters
  const std::string text = invalid_json_error(body, 200).mensagem();
  const std::string prefix = "API returned invalid JSON (200 OK): ";
  ASSERT_THAT(text, ::testing::StartsWith(prefix));
  // The first 200 characters take 300 bytes, 200 for the ç and 100 for the a, so a cut at 200
  // bytes would fail here.
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 == 0) ? "ç" : "a";
  EXPECT_EQ(text.substr(prefix.size()), expected);
}

// A failed ASSERT in SetUp keeps the test body from running, so tests may use the three pointers
// without checking them.
class ClientAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServicoLocal::iniciar();
    ASSERT_TRUE(started) << started.error().mensagem();
    service_ = std::move(*started);
    service_->exigir_token("tok");
    drive_ = DriveApiLocal::install(*service_);
    client_ = std::make_shared<ApiClient>(drive_->base_url() + "/", "tok");
  }

  // Makes a name and creates nothing. The process id keeps parallel runs apart, the counter keeps
  // calls within one test apart.
  std::filesystem::path temp_file() {
    return std::filesystem::temp_directory_path() /
           fmt::format("drive-client-{}-{}", ::getpid(), counter_++);
  }

  // The order matters at teardown: members are destroyed last to first, so the fixture lets go of
  // the client before the service it talks to.
  std::unique_ptr<ServicoLocal> service_;
  std::shared_ptr<DriveApiLocal> drive_;
  std::shared_ptr<ApiClient> client_;
  int counter_ = 0;
};

TEST_F(ClientAgainstService, ResolveSendsTheBearerAndUserAgent) {
  drive_->put_folder("Docs");
  drive_->put_file("Docs/a b.txt", "hello");

  auto node = api_resolve_blocking(*client_, "Docs/a b.txt");
  ASSERT_TRUE(node) << node.error().mensagem();
  EXPECT_EQ(node->path, "Docs/a b.txt");
  EXPECT_EQ(node->size, 5);

  // Read before the next resolve, so exactly one request is in it.
  const auto journal = service_->diario("GET", std::string(DriveApiLocal::kPrefix) + "/resolve");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].valor_consulta("path"), "Docs/a b.txt");
  EXPECT_EQ(journal[0].cabecalho("Authorization"), "Bearer tok");
  EXPECT_EQ(journal[0].cabecalho("User-Agent"), "Lexoria-Helper-Drive/0.2.0");

  auto missing = api_resolve_blocking(*client_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));

  // The coroutine form needs a runtime to run on; it must find the folder just as the blocking
  // form would.
  base::Runtime runtime(1);
  auto async = runtime.bloquear_em(api_resolve(client_, "Docs"));
  ASSERT_TRUE(async);
  EXPECT_TRUE(async->is_folder());
}

TEST_F(ClientAgainstService, RevokedAndScriptedReplies) {
  drive_->put_folder("Docs");
  drive_->revoke();
  auto revoked = api_resolve_blocking(*client_, "Docs");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(is_auth_expired(revoked.error()));
  // The token works again, so the next failure can only come from the wrong one.
  drive_->revoke(false);

  ApiClient wrong_token(drive_->base_url(), "other");
  EXPECT_TRUE(is_auth_expired(api_resolve_blocking(wrong_token, "Docs").error()));

  // Each scripted reply serves one request (vezes = 1), so the calls must follow in this order,
  // and the last resolve meets the real route again.
  service_->falhar("GET", drive_->pattern("resolve"),
                   FalhaRota{.status = 200, .corpo = "<html>maintenance</html>", .tipo = "text/html", .vezes = 1});
  EXPECT_EQ(api_resolve_blocking(*client_, "Docs").error().mensagem(),
            "API returned invalid JSON (200 OK): <html>maintenance</html>");
  service_->falhar("GET", drive_->pattern("resolve"),
                   FalhaRota{.status = 422, .corpo = R"({"success":false})", .vezes = 1});
  EXPECT_EQ(api_resolve_blocking(*client_, "Docs").error().tipo(), TipoErro::etag_mismatch);
  EXPECT_TRUE(api_resolve_blocking(*client_, "Docs"));
}

TEST_F(ClientAgainstService, DownloadKeepsTheTokenOnTheApiOrigin) {
  auto other = ServicoLocal::iniciar();
  ASSERT_TRUE(other);
  (*other)->rota("GET", "/blob", [](const auto&) { return RespostaLocal::texto("foreign bytes"); });
  // A relative content address on the API that redirects to another host.
  service_->rota("GET", drive_->pattern("elsewhere"), [&](const auto&) {
    return RespostaLocal::texto("", 302).com_cabecalho("Location", (*other)->url("/blob"));
  });
  drive_->put_file("own.txt", "own bytes");
  const std::string own_id = *drive_->item("own.txt")->entity_id;
  lexoria::teste::DriveItem odd;
  odd.path = "odd.txt";
  // The client sends this id as a%20b%2F%C3%A7, so the content arrives only if the encoding is
  // what the service expects.
  odd.entity_id = "a b/ç";
  odd.content = "odd id, streamed";
  odd.chunked = true;
  drive_->put(odd);

  struct Case {
    DriveNode node;
    std::string content;
    // Requests to the API's service that carried the token. The redirect case expects 1: the first
    // hop goes to the API with the token, the second to the other service without it.
    int own_requests_with_token;
  };
  const Case cases[] = {
      {{.path = "own.txt", .entity_id = own_id}, "own bytes", 1},
      {{.path = "odd.txt", .entity_id = "a b/ç"}, "odd id, streamed", 1},
      {{.path = "f", .content_url = (*other)->url("/blob")}, "foreign bytes", 0},
      {{.path = "g", .content_url = "/elsewhere"}, "foreign bytes", 1},
  };
  for (const auto& c : cases) {
    // Both journals start empty for each case, or the counts of earlier cases would add up.
    service_->limpar_diario();
    (*other)->limpar_diario();
    const auto file = temp_file();
    auto result = api_download_to_file(*client_, c.node, file, std::chrono::seconds(10));
    ASSERT_TRUE(result) << result.error().mensagem();
    EXPECT_EQ(result->cabeca.status, 200);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.node.path;
    std::filesystem::remove(file);

    int with_token = 0;
    for (const auto& request : service_->diario()) {
      if (request.cabecalho("Authorization") == "Bearer tok") ++with_token;
    }
    EXPECT_EQ(with_token, c.own_requests_with_token) << c.node.path;
    // The loop has nothing to check when a case never reaches the other service; the content
    // comparison above proves that the foreign ones did.
    for (const auto& request : (*other)->diario()) {
      EXPECT_FALSE(request.cabecalho("Authorization").has_value()) << c.node.path;
    }
  }

  // A 404 from the content route is returned, not followed or written.
  const auto file = temp_file();
  auto missing = api_download_to_file(*client_, {.path = "x", .entity_id = "nope"}, file,
                                      std::chrono::seconds(10));
  // An HTTP error status is still a successful Result; the caller learns of the failure from the
  // status alone.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->cabeca.status, 404);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Close the pooled connections before the second service stops, so it does
  // not wait out their keep-alive.
  client_.reset();
}

}  // namespace
}  // namespace drive_core
