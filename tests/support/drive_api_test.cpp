/*
 * Exercises the in-memory Drive API over loopback HTTP, so routing, query decoding, multipart
 * parsing and the token check take part along with the tree itself. The fixture starts a local
 * service, demands the token "tok" and installs the Drive routes on it. Each test seeds or
 * inspects the tree directly through `drive_` and sends requests through `call` or `send`,
 * comparing the two views to show that a change on one side is visible on the other. Requests
 * built by hand must set the token themselves, as `call` does for the rest.
 */
#include "tests/support/drive_api.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_cliente.h"

namespace lexoria::teste {
namespace {

using ::testing::ElementsAre;

class DriveApiLocalTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests use `service_` and
  // `drive_` without checking them for null.
  void SetUp() override {
    auto started = ServicoLocal::iniciar();
    ASSERT_TRUE(started) << started.error().mensagem();
    service_ = std::move(*started);
    service_->exigir_token("tok");
    drive_ = DriveApiLocal::install(*service_);
  }

  // `endpoint` is joined to the base URL as it stands, so it must already be fit for a path; query
  // values go in `query` instead and are encoded by the client.
  base::Resposta call(std::string method, std::string endpoint,
                      std::vector<std::pair<std::string, std::string>> query = {}) {
    base::Requisicao r;
    r.metodo = std::move(method);
    r.url = drive_->base_url() + "/" + endpoint;
    r.consulta = std::move(query);
    r.token = "tok";
    return send(r);
  }
  // A call that gets no reply is recorded as a non-fatal failure and becomes a default `Resposta`,
  // so callers can read the result without a check. A 404 or 422 is an ordinary reply here.
  base::Resposta send(const base::Requisicao& r) {
    auto reply = http_.enviar(r);
    EXPECT_TRUE(reply) << reply.error().mensagem();
    return reply ? *reply : base::Resposta{};
  }
  static std::vector<std::string> paths(const nlohmann::json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["path"]);
    return out;
  }

  // Members are destroyed in reverse order: the fixture's share of the Drive API goes first, then
  // the service that the API holds a reference to.
  base::ClienteHttp http_;
  std::unique_ptr<ServicoLocal> service_;
  std::shared_ptr<DriveApiLocal> drive_;
};

TEST_F(DriveApiLocalTest, TreePagesThroughTheDirectChildren) {
  drive_->put_folder("D");
  for (auto name : {"a", "b", "c", "d", "e"}) drive_->put_file(fmt::format("D/{}", name), "x");
  // Neither of the next two may count as a child of D: one lies a level deeper, the other at the
  // root. `total` therefore stays 5.
  drive_->put_file("D/a/deeper", "x");
  drive_->put_file("top", "x");

  auto page1 = call("GET", "tree", {{"path", "D"}, {"page", "1"}, {"per_page", "2"}}).json().value();
  EXPECT_EQ(page1["success"], true);
  EXPECT_THAT(paths(page1["data"]["nodes"]), ElementsAre("D/a", "D/b"));
  EXPECT_EQ(page1["data"]["total"], 5);
  EXPECT_EQ(page1["data"]["has_more"], true);
  // Two per page splits the five children into a b, c d and e, so page 3 holds a single node and
  // nothing follows it.
  auto page3 = call("GET", "tree", {{"path", "D"}, {"page", "3"}, {"per_page", "2"}}).json().value();
  EXPECT_THAT(paths(page3["data"]["nodes"]), ElementsAre("D/e"));
  EXPECT_EQ(page3["data"]["has_more"], false);

  // An empty path means the root, whose direct children are D and top; what lies under D stays
  // out.
  auto root = call("GET", "tree", {{"path", ""}, {"page", "1"}, {"per_page", "500"}}).json().value();
  EXPECT_THAT(paths(root["data"]["nodes"]), ElementsAre("D", "top"));
  EXPECT_EQ(call("GET", "tree", {{"path", "missing"}}).status, 404);
}

TEST_F(DriveApiLocalTest, ChangesFollowTheLogFromACursor) {
  drive_->put_file("a", "1");
  drive_->put_file("b", "2");
  drive_->put_file("c", "3");
  // With three log entries and a limit of 2, the first page stops after b and its cursor must
  // resume exactly at c.
  auto first = call("GET", "changes", {{"limit", "2"}}).json().value()["data"];
  EXPECT_THAT(paths(first["nodes"]), ElementsAre("a", "b"));
  EXPECT_EQ(first["has_more"], true);
  auto second =
      call("GET", "changes", {{"limit", "2"}, {"cursor", first["cursor"]}}).json().value()["data"];
  EXPECT_THAT(paths(second["nodes"]), ElementsAre("c"));
  EXPECT_EQ(second["has_more"], false);
  EXPECT_EQ(second["cursor"], drive_->current_cursor());

  // Adds two entries after the stored cursor: a for the second time, then the removal of b.
  drive_->put_file("a", "changed");
  drive_->remove("b");
  auto third = call("GET", "changes", {{"cursor", second["cursor"]}}).json().value()["data"];
  EXPECT_THAT(paths(third["nodes"]), ElementsAre("a"));  // a removed item leaves no node
  // With nothing new the cursor comes back unchanged, so a polling client can store it again
  // without losing its place.
  auto idle = call("GET", "changes", {{"cursor", third["cursor"]}}).json().value()["data"];
  EXPECT_TRUE(idle["nodes"].empty());
  EXPECT_EQ(idle["cursor"], third["cursor"]);
}

TEST_F(DriveApiLocalTest, ContentIsStoredGeneratedOrChunked) {
  drive_->put_file("small", "hello");
  DriveItem big;
  big.path = "big";
  big.generated_size = 100000;
  drive_->put(big);
  DriveItem chunked;
  chunked.path = "chunked";
  chunked.content = "streamed without length";
  chunked.chunked = true;
  drive_->put(chunked);

  // The content route goes by entity id, not by path. None of the three items sets one, so this
  // relies on the id given when the item was put.
  auto get = [&](const std::string& path) {
    return call("GET", fmt::format("files/{}/content", *drive_->item(path)->entity_id));
  };
  auto small = get("small");
  EXPECT_EQ(small.corpo, "hello");
  EXPECT_EQ(small.cabecalhos.obter("Content-Length"), "5");
  auto large = get("big");
  ASSERT_EQ(large.corpo.size(), 100000u);
  EXPECT_EQ(large.corpo.substr(0, 3), "abc");
  // 99999 = 26 * 3846 + 3, so the last byte must be 'd'; an off-by-one in the generator would show
  // here.
  EXPECT_EQ(large.corpo[99999], static_cast<char>('a' + 99999 % 26));
  auto streamed = get("chunked");
  EXPECT_EQ(streamed.corpo, "streamed without length");
  EXPECT_FALSE(streamed.cabecalhos.obter("Content-Length"));
  EXPECT_EQ(streamed.cabecalhos.obter("Transfer-Encoding"), "chunked");
  EXPECT_EQ(call("GET", "files/nope/content").status, 404);
}

TEST_F(DriveApiLocalTest, UploadRecordsItsPartsAndChecksTheTag) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("drive-up-{}", ::getpid());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the upload reads it.
  std::ofstream(file) << "new bytes";
  drive_->put_folder("D");
  drive_->put_file("D/r.txt", "old");
  // Copied before any upload, because a successful replace gives the item a new tag.
  const std::string etag = *drive_->item("D/r.txt")->etag;

  auto upload = [&](std::optional<std::string> if_match) {
    base::Requisicao r = base::Requisicao::post(drive_->base_url() + "/upload");
    r.token = "tok";
    r.partes = {base::ParteMultipart::texto("path", "D"), base::ParteMultipart::texto("name", "r.txt"),
                base::ParteMultipart::de_arquivo("file", file, "r.txt", "text/plain"),
                base::ParteMultipart::texto("replace_path", "D/r.txt")};
    if (if_match) r.partes.push_back(base::ParteMultipart::texto("if_match", *if_match));
    return send(r);
  };

  // A wrong tag is refused and the old content stays, yet the attempt is still recorded, which is
  // why `uploads` holds two entries below.
  auto stale = upload("not-the-tag");
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(drive_->item("D/r.txt")->content, "old");

  auto fresh = upload(etag);
  ASSERT_EQ(fresh.status, 200) << fresh.corpo;
  EXPECT_EQ(drive_->item("D/r.txt")->content, "new bytes");
  EXPECT_NE(drive_->item("D/r.txt")->etag, etag);

  const auto uploads = drive_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  std::vector<std::string> names;
  // Index 1 is the accepted upload, the one sent with the current tag.
  for (const auto& part : uploads[1].parts) names.push_back(part.nome);
  EXPECT_THAT(names, ElementsAre("path", "name", "file", "replace_path", "if_match"));
  EXPECT_EQ(uploads[1].parts[2].nome_arquivo, "r.txt");
  EXPECT_EQ(uploads[1].parts[2].tipo_conteudo, "text/plain");
  EXPECT_EQ(uploads[1].if_match, etag);
  std::filesystem::remove(file);
}

TEST_F(DriveApiLocalTest, FoldersDeleteMoveAndRevoke) {
  base::Requisicao folder = base::Requisicao::post(drive_->base_url() + "/folders");
  folder.token = "tok";
  folder.com_json({{"name", "N"}, {"path", ""}});
  auto made = send(folder).json().value();
  EXPECT_EQ(made["data"]["path"], "N");
  EXPECT_EQ(made["data"]["type"], "folder");
  // Gives the folder a child, so the move and the delete below can be seen to take the whole
  // subtree along.
  drive_->put_file("N/f", "x");

  base::Requisicao move;
  move.metodo = "PATCH";
  move.url = drive_->base_url() + "/nodes";
  move.token = "tok";
  move.com_json({{"from_path", "N"}, {"to_path", "M"}});
  EXPECT_EQ(send(move).json().value()["data"]["path"], "M");
  EXPECT_THAT(drive_->paths(), ElementsAre("M", "M/f"));

  EXPECT_EQ(call("DELETE", "nodes", {{"path", "M"}}).status, 200);
  EXPECT_TRUE(drive_->paths().empty());
  EXPECT_EQ(call("DELETE", "nodes", {{"path", "M"}}).status, 404);

  // The token is still the right one, so 401 comes from the revocation alone. It also wins over
  // the 404 that the unknown id and the missing node would otherwise get.
  drive_->revoke();
  for (auto endpoint : {"resolve", "tree", "changes", "files/x/content"}) {
    EXPECT_EQ(call("GET", endpoint).status, 401) << endpoint;
  }
  EXPECT_EQ(call("DELETE", "nodes", {{"path", "x"}}).status, 401);
}

}  // namespace
}  // namespace lexoria::teste
