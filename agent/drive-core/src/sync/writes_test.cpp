/*
 * Runs the engine's four writes against a local service and a cache store, then compares the
 * result the caller gets, the request the service received and what the cache holds afterwards.
 * Tests seed the two sides separately: drive_ holds what the service knows, while cache_node and
 * cache_copy put entries in the store, sometimes with different content so that it shows which
 * side an answer came from. Where a test needs a particular reply, it replaces the route before it
 * calls the engine.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/sync/engine_test_support.h"
#include "base/log.h"

namespace drive_core::testing {
namespace {

using lexoria::teste::drive_ok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A write that wrongly succeeds turns into the text "success", so one string comparison covers
// both outcomes and a failing test shows which it was.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "success" : r.error().mensagem();
}

class WritesTest : public EngineTest {
 protected:
  // The name matters beyond the test folder: it is the file name sent with the upload and decides
  // its media type.
  fs::path local(std::string name, std::string bytes) {
    const fs::path p = work_dir() / "local" / name;
    write_file(p, bytes);
    return p;
  }
  // Answers the route with this node, whatever was asked.
  void answer_with(std::string method, std::string_view endpoint, DriveNode node) {
    service_->rota(std::move(method), drive_->pattern(endpoint), [node](const PedidoRecebido&) {
      return RespostaLocal::json(drive_ok(nlohmann::ordered_json::parse(drive_node_to_json(node))));
    });
  }
  std::vector<std::string> part_names(const lexoria::teste::DriveUpload& u) {
    std::vector<std::string> names;
    for (const auto& p : u.parts) names.push_back(p.nome);
    return names;
  }
};

TEST_F(WritesTest, OfflineRefusesEveryWriteWithoutARequest) {
  go_offline();
  const auto file = local("f", "x");
  // The braces run the four writes in order, and each must be refused with the same text. `file`
  // exists, so the refusal cannot come from a missing file.
  const std::string texts[] = {
      error_text(run(engine().upload_file("", "f", file, std::nullopt, std::nullopt))),
      error_text(run(engine().create_folder("", "D"))),
      error_text(run(engine().delete_path("f"))),
      error_text(run(engine().move_path("a", "b"))),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(text, "a cópia offline é só leitura; reconecte antes de alterar arquivos");
  }
  EXPECT_EQ(drive_request_count(), 0u);
}

TEST_F(WritesTest, UploadOfANewFileSendsThreePartsAndRecordsTheNode) {
  // The local name has no extension while the Drive name ends in ".PDF". The type checked below
  // therefore proves that it is taken from the local file.
  const auto temp_upload = local("upload-3f2a", "hello");
  auto node = run(engine().upload_file("", "Relatório.PDF", temp_upload, std::nullopt, std::nullopt));
  ASSERT_TRUE(node) << node.error().mensagem();
  EXPECT_EQ(node->path, "Relatório.PDF");

  const auto uploads = drive_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(part_names(uploads[0]), ElementsAre("path", "name", "file"));
  // The root folder is sent as an empty part, not left out.
  EXPECT_EQ(uploads[0].parts[0].bytes, "");
  EXPECT_EQ(uploads[0].parts[1].bytes, "Relatório.PDF");
  const auto& file = uploads[0].parts[2];
  EXPECT_EQ(file.nome_arquivo, "upload-3f2a");
  EXPECT_EQ(file.tipo_conteudo, "application/octet-stream");
  EXPECT_EQ(file.bytes, "hello");
  EXPECT_TRUE(store().node_by_path("Relatório.PDF").value().has_value());
  // The local file is only read.
  EXPECT_EQ(read_file(temp_upload), "hello");
}

TEST_F(WritesTest, UploadWithoutANameTakesTheFilesOwnNameAndType) {
  drive_->put_folder("Docs");
  auto node = run(engine().upload_file("Docs", std::nullopt, local("report.pdf", "%PDF"),
                                       std::nullopt, std::nullopt));
  ASSERT_TRUE(node) << node.error().mensagem();
  const auto u = drive_->uploads().at(0);
  EXPECT_EQ(u.parts[0].bytes, "Docs");
  EXPECT_EQ(u.parts[1].bytes, "report.pdf");
  EXPECT_EQ(u.parts[2].nome_arquivo, "report.pdf");
  EXPECT_EQ(u.parts[2].tipo_conteudo, "application/pdf");
  EXPECT_EQ(node->path, "Docs/report.pdf");
}

TEST_F(WritesTest, MediaTypesByExtension) {
  // The cases cover the edges of the lookup: upper case, two dots where the last one counts, a dot
  // in front, no dot, an unlisted extension and a dot with nothing after it.
  const std::pair<const char*, const char*> cases[] = {
      {"a.pdf", "application/pdf"},     {"A.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.tar.gz", "application/gzip"}, {".hidden", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
}

TEST_F(WritesTest, AReplacementCarriesItsPathAndTagAfterTheFile) {
  DriveItem old;
  old.path = "f.txt";
  old.content = "v1";
  // The same tag is passed as if_match below, so the service accepts the replacement; the next
  // test passes another and is refused.
  old.etag = "tag-1";
  drive_->put(old);
  auto node = run(engine().upload_file("", "f.txt", local("up", "v2"), "f.txt", "tag-1"));
  ASSERT_TRUE(node) << node.error().mensagem();
  const auto u = drive_->uploads().at(0);
  EXPECT_THAT(part_names(u), ElementsAre("path", "name", "file", "replace_path", "if_match"));
  EXPECT_EQ(u.replace_path, "f.txt");
  EXPECT_EQ(u.if_match, "tag-1");
}

TEST_F(WritesTest, ServiceRefusalsOfAnUpload) {
  drive_->put_file("f.txt", "v1");
  // The cache gets a tag of its own, different from the one in the call, so finding it unchanged
  // after the refusal proves that a refused upload leaves the cache alone.
  cache_node(file_node("f.txt", "cached-tag"));
  auto stale = run(engine().upload_file("", "f.txt", local("up", "v2"), "f.txt", "wrong-tag"));
  ASSERT_FALSE(stale);
  ASSERT_TRUE(as_etag_mismatch(stale.error()));
  EXPECT_EQ(stale.error().mensagem(), "file changed since it was opened: etag mismatch");
  EXPECT_EQ(store().node_by_path("f.txt").value()->value("etag", ""), "cached-tag");

  // Neither reply is an acceptance. The first has status 200 but says success is false, so the
  // status alone decides nothing; the second is not JSON at all, and its status and body end up in
  // the error.
  const std::pair<RespostaLocal, std::string> replies[] = {
      {RespostaLocal::json(nlohmann::json{{"success", false}}), "API error (200 OK)"},
      {RespostaLocal::texto("<html>proxy</html>", 502),
       "API returned invalid JSON (502 Bad Gateway): <html>proxy</html>"},
  };
  for (const auto& [reply, text] : replies) {
    service_->rota("POST", drive_->pattern("upload"), [reply](const PedidoRecebido&) { return reply; });
    auto r = run(engine().upload_file("", "g", local("up", "x"), std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), text);
  }
}

TEST_F(WritesTest, AnUploadReplacesTheCachedCopyOfAPinnedFileAndDropsOthers) {
  drive_->put_folder("P");
  drive_->put_file("P/f", "old");
  drive_->put_file("u", "old");
  // The pin is on the folder, and "P/f" counts as pinned through it; "u" lies outside, so its copy
  // is dropped.
  ASSERT_TRUE(store().pin("P"));
  cache_copy("P/f", "old", "e-old");
  cache_copy("u", "old");

  auto pinned = run(engine().upload_file("P", "f", local("up", "new"), "P/f", std::nullopt));
  ASSERT_TRUE(pinned) << pinned.error().mensagem();
  auto copy = run(engine().open_for_read("P/f"));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->temporary());
  EXPECT_EQ(read_file(copy->path()), "new");
  EXPECT_EQ(store().cached_etag("P/f").value(), pinned->etag);

  ASSERT_TRUE(run(engine().upload_file("", "u", local("up", "new"), "u", std::nullopt)));
  EXPECT_FALSE(store().is_cached("u"));
  auto fresh = run(engine().open_for_read("u"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_file(fresh->path()), "new");
}

TEST_F(WritesTest, ACacheFailureAfterAnAcceptedUploadIsStillASuccess) {
  base::CapturaLog log;
  drive_->put_folder("P");
  ASSERT_TRUE(store().pin("P"));
  // Seeded with an old node so that its absence at the end comes from the failed update, not from
  // an empty cache.
  cache_node(file_node("P/f", "e-old"));
  // The copy's folder cannot be made: a plain file sits where it belongs.
  write_file(store().hashed_file_path("P/f").parent_path(), "in the way");

  auto node = run(engine().upload_file("P", "f", local("up", "new"), std::nullopt, std::nullopt));
  ASSERT_TRUE(node) << node.error().mensagem();
  EXPECT_TRUE(drive_->item("P/f").has_value());
  EXPECT_TRUE(log.contem("cache update after upload of P/f failed"));
  // Nothing stale is left to serve: the next read asks the service.
  EXPECT_FALSE(store().node_by_path("P/f").value().has_value());
}

TEST_F(WritesTest, ACacheFailureAfterAnyAcceptedWriteIsAWarningAndASuccess) {
  drive_->put_folder("A");
  drive_->put_file("A/f", "x");
  // Seeded before the triggers exist, since they would abort these inserts as well.
  cache_node(folder_node("A"));
  cache_node(file_node("A/f"));
  // The cache refuses every change of its nodes from now on.
  exec_sql("CREATE TRIGGER no_insert BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'full'); END");
  exec_sql("CREATE TRIGGER no_update BEFORE UPDATE ON nodes BEGIN SELECT RAISE(ABORT, 'full'); END");
  exec_sql("CREATE TRIGGER no_delete BEFORE DELETE ON nodes BEGIN SELECT RAISE(ABORT, 'full'); END");
  struct Case {
    std::string name;
    // Wrapped in a function so that the write runs inside the loop, after the log capture for its
    // case has started.
    std::function<bool()> write;
    std::string warning;
  };
  // The delete of "A" has to come last: the move before it needs "A/f" to exist on the service.
  const Case cases[] = {
      {"create folder", [&] { return run(engine().create_folder("A", "B")).has_value(); },
       "cache update after create folder of A/B failed"},
      {"move", [&] { return run(engine().move_path("A/f", "A/g")).has_value(); },
       "cache update after move of A/f failed"},
      {"delete", [&] { return run(engine().delete_path("A")).has_value(); },
       "cache update after delete of A failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturaLog log;
    EXPECT_TRUE(c.write());
    const auto events = log.eventos("drive_core::sync");
    // One write can log several warnings: a move fails at the source and again when the new node
    // is recorded. It is enough that one event starts with the expected text.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const base::EventoLog& e) {
      return e.nivel == base::NivelLog::aviso && e.mensagem.starts_with(c.warning);
    }));
  }
  EXPECT_FALSE(drive_->item("A").has_value());
  // The cache keeps what it could not drop; the next listing prunes it.
  EXPECT_TRUE(store().node_by_path("A").value().has_value());
}

TEST_F(WritesTest, CreateFolderSendsCompactJsonAndRecordsTheReturnedPath) {
  answer_with("POST", "folders", folder_node("Docs/Novo (2)"));
  auto node = run(engine().create_folder("Docs", "Novo"));
  ASSERT_TRUE(node) << node.error().mensagem();
  const auto sent = requests("POST", "folders");
  ASSERT_EQ(sent.size(), 1u);
  // The comparison is exact to the byte. nlohmann::json keeps object keys sorted, which puts
  // "name" before "path".
  EXPECT_EQ(sent[0].corpo, R"({"name":"Novo","path":"Docs"})");
  EXPECT_EQ(sent[0].cabecalho("Content-Type"), "application/json");
  EXPECT_TRUE(store().node_by_path("Docs/Novo (2)").value().has_value());
  EXPECT_FALSE(store().node_by_path("Docs/Novo").value().has_value());
}

TEST_F(WritesTest, DeleteRemovesThePathAndBelowOnly) {
  drive_->put_folder("A");
  // "AB" and "A-sibling" begin with the same letter but do not lie below "A". A delete by bare
  // prefix would take them too.
  for (auto p : {"A", "A/x", "A/x/y", "AB", "A-sibling"}) cache_node(file_node(p));
  cache_copy("A/x/y", "y");
  cache_copy("AB", "ab");
  // success without data is a success.
  service_->rota("DELETE", drive_->pattern("nodes"), [](const PedidoRecebido&) {
    return RespostaLocal::json(nlohmann::json{{"success", true}});
  });
  ASSERT_TRUE(run(engine().delete_path("A")));
  const auto sent = requests("DELETE", "nodes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].valor_consulta("path"), "A");
  for (auto p : {"A", "A/x", "A/x/y"}) EXPECT_FALSE(store().node_by_path(p).value()) << p;
  for (auto p : {"AB", "A-sibling"}) EXPECT_TRUE(store().node_by_path(p).value()) << p;
  EXPECT_FALSE(store().is_cached("A/x/y"));
  EXPECT_TRUE(store().is_cached("AB"));
}

TEST_F(WritesTest, MoveEmptiesTheSourceRecordsTheDestinationAndCarriesPins) {
  drive_->put_folder("A");
  drive_->put_file("A/f", "x");
  for (auto p : {"A", "A/f"}) cache_node(file_node(p));
  cache_copy("A/f", "x");
  ASSERT_TRUE(store().pin("A"));
  auto node = run(engine().move_path("A", "B"));
  ASSERT_TRUE(node) << node.error().mensagem();
  const auto sent = requests("PATCH", "nodes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].corpo, R"({"from_path":"A","to_path":"B"})");
  EXPECT_FALSE(store().node_by_path("A").value());
  EXPECT_FALSE(store().node_by_path("A/f").value());
  EXPECT_FALSE(store().is_cached("A/f"));
  EXPECT_TRUE(store().node_by_path("B").value());
  EXPECT_THAT(run(engine().cached_children("B")).value(), IsEmpty());
  // Only the pin at the new path remains, so the delete of the source entries must leave pins in
  // place for move_pins to carry over.
  EXPECT_THAT(run(engine().list_pinned()).value(), ElementsAre("B"));
}

TEST_F(WritesTest, WritesRefuseBadPathsBeforeSending) {
  const auto file = local("f", "x");
  // Each call has one bad argument: an empty path, a ".." inside a path, an absolute path, a name
  // with a slash or a name that is "..". The zero requests at the end show that the checks run
  // before the send.
  EXPECT_FALSE(run(engine().delete_path("")));
  EXPECT_FALSE(run(engine().delete_path("A/../B")));
  EXPECT_FALSE(run(engine().move_path("A", "/etc")));
  EXPECT_FALSE(run(engine().create_folder("A", "x/y")));
  EXPECT_FALSE(run(engine().create_folder("A", "..")));
  EXPECT_FALSE(run(engine().upload_file("A", "..", file, std::nullopt, std::nullopt)));
  EXPECT_EQ(drive_request_count(), 0u);
}

}  // namespace
}  // namespace drive_core::testing
