/*
 * Pins down how JSON reply bodies and already parsed values become nodes, envelopes, trees and
 * change lists, and how a node is written back as text. The larger tests are tables of input and
 * expected outcome run through one loop, which prints the input when a case fails. Body text goes
 * through the envelope parsers, whose messages end in a position and are therefore matched by
 * their start. Parsed values go through drive_node_from_array, whose messages have no position and
 * are compared whole. The tests share no state, so a new case or test can go in at any place.
 */
#include "agent/drive-core/src/api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drive_core {
namespace {

using ::testing::ElementsAre;

// Reads `node_json` as the data of a node envelope.
Result<DriveNode> node_from_text(std::string_view node_json) {
  // The node text is spliced in as it stands, not parsed first, so duplicate keys and number
  // spellings such as 3.0 reach the reader unchanged. Columns in error messages count from the
  // start of the envelope, so they include the 23 characters put in front of the node.
  auto r = parse_node_envelope(std::string(R"({"success":true,"data":)") + std::string(node_json) + "}");
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->data) return base::falha("no data");
  return *r->data;
}

TEST(DriveNodeRecord, MinimalObjectReadsAndWritesAllTwelveKeys) {
  auto node = node_from_text(R"({"name":"a","path":"A/a","type":"file"})");
  ASSERT_TRUE(node) << node.error().mensagem();
  // Members left out of the initializer keep their defaults, so this equality also checks what the
  // reader does with the nine absent keys.
  EXPECT_EQ(*node, (DriveNode{.name = "a", .path = "A/a", .type = "file"}));
  EXPECT_FALSE(node->is_folder());
  // Compared as one exact string: key order, explicit nulls and the false for `read_only` are part
  // of the cache form, and a change to any of them fails here.
  EXPECT_EQ(drive_node_to_json(*node),
            R"({"name":"a","path":"A/a","type":"file","entity_type":null,"entity_id":null,)"
            R"("mime_type":null,"size":null,"etag":null,"updated_at":null,"created_at":null,)"
            R"("read_only":false,"content_url":null})");
}

TEST(DriveNodeRecord, FullNodeRoundTripsThroughTheCacheForm) {
  // Filled by position in member order, so two neighbouring strings could be swapped and still
  // compile. Each field gets a value, so one lost on the way shows up as a difference; the quotes
  // in the name exercise escaping and -1 a negative size.
  const DriveNode full{"n \"q\"", "P/n", "folder", "doc", "42", "text/plain", -1, "e1",
                       "2024-01-01T00:00:00Z", "2023-01-01T00:00:00Z", true, "/x/y"};
  const std::string text = drive_node_to_json(full);
  EXPECT_EQ(drive_node_from_array(nlohmann::json::parse(text)).value(), full);
  EXPECT_TRUE(full.is_folder());
}

TEST(DriveNodeRecord, FieldRules) {
  struct Case {
    std::string node;
    std::string expected;  // error text, or "" when it reads
  };
  // Absent fields are reported in field order: the first case lacks both name and path, yet name
  // is the one named. A null is refused for `read_only`, although `size` and `entity_id` accept it
  // below. A size must be written as an integer, so 3.0 fails despite being whole, and
  // 9223372036854775808 is one more than the largest i64.
  const Case cases[] = {
      {R"({"type":"file"})", "missing field `name`"},
      {R"({"name":"a","path":"a"})", "missing field `type`"},
      {R"({"name":"a","path":"a","type":"file","read_only":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"a","path":"a","type":"file","size":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"a","path":"a","type":"file","size":3.0})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"name":"a","path":"a","type":"file","size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","name":"b","path":"a","type":"file"})", "duplicate field `name`"},
      {R"({"name":"a","path":"a","type":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a","a","file","t"])", "invalid length 5, expected struct DriveNode with 12 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct DriveNode"},
  };
  for (const auto& c : cases) {
    auto node = node_from_text(c.node);
    // Must stop the test, not just record a failure, because the next lines call error(), which is
    // valid only on a failed result.
    ASSERT_FALSE(node) << c.node;
    EXPECT_THAT(node.error().mensagem(), ::testing::StartsWith(c.expected)) << c.node;
    EXPECT_THAT(node.error().mensagem(), ::testing::HasSubstr(" at line 1 column ")) << c.node;
  }
}

TEST(DriveNodeRecord, ValuesThatRead) {
  // Ends right after the colon of `type`, without an opening brace, so each case adds the brace,
  // its own type value and the closing brace.
  const std::string head = R"("name":"a","path":"a","type":)";
  struct Case {
    std::string node;
    DriveNode expected;
  };
  // An `entity_id` given as a number becomes text, 42 giving "42", while null, true, an array or
  // an object leaves it empty without an error. Unknown keys are skipped even when repeated,
  // unlike the duplicate `name` in FieldRules. Arrays are read by position: in the ten-element
  // case index 4 is `entity_id` (7 becomes "7"), index 6 is `size` and index 7 is `etag`. The two
  // trailing fields, `read_only` and `content_url`, may be left off.
  const Case cases[] = {
      {"{" + head + R"("Folder","size":-1})", {.name = "a", .path = "a", .type = "Folder", .size = -1}},
      {"{" + head + R"("file","size":9223372036854775807,"read_only":true})",
       {.name = "a", .path = "a", .type = "file", .size = INT64_MAX, .read_only = true}},
      {"{" + head + R"("file","size":null,"entity_id":null})", {.name = "a", .path = "a", .type = "file"}},
      {"{" + head + R"("file","entity_id":42})", {.name = "a", .path = "a", .type = "file", .entity_id = "42"}},
      {"{" + head + R"("file","entity_id":-7})", {.name = "a", .path = "a", .type = "file", .entity_id = "-7"}},
      // Any other number in the shortest text that reads back the same.
      {"{" + head + R"("file","entity_id":1e-7})", {.name = "a", .path = "a", .type = "file", .entity_id = "1e-7"}},
      {"{" + head + R"("file","entity_id":1000000000000000.0})", {.name = "a", .path = "a", .type = "file", .entity_id = "1000000000000000.0"}},
      {"{" + head + R"("file","entity_id":2.50})", {.name = "a", .path = "a", .type = "file", .entity_id = "2.5"}},
      {"{" + head + R"("file","entity_id":true})", {.name = "a", .path = "a", .type = "file"}},
      {"{" + head + R"("file","entity_id":[1]})", {.name = "a", .path = "a", .type = "file"}},
      {"{" + head + R"("file","entity_id":{"x":1}})", {.name = "a", .path = "a", .type = "file"}},
      {"{" + head + R"("file","extra":{"deep":[1,2]},"extra":3})", {.name = "a", .path = "a", .type = "file"}},
      {R"(["a","a","file",null,7,null,5,"e",null,null])",
       {.name = "a", .path = "a", .type = "file", .entity_id = "7", .size = 5, .etag = "e"}},
      {R"(["a","a","file",null,null,null,null,null,null,null,true,"u"])",
       {.name = "a", .path = "a", .type = "file", .read_only = true, .content_url = "u"}},
  };
  for (const auto& c : cases) {
    auto node = node_from_text(c.node);
    ASSERT_TRUE(node) << c.node << ": " << node.error().mensagem();
    EXPECT_EQ(*node, c.expected) << c.node;
  }
  // A numeric id is written back as a string.
  EXPECT_THAT(drive_node_to_json(node_from_text("{" + head + R"("file","entity_id":42})").value()),
              ::testing::HasSubstr(R"("entity_id":"42")"));
}

TEST(EnvelopeRecord, Bodies) {
  struct Case {
    std::string body;
    std::string expected;  // error prefix, or "" when it reads
  };
  // In object form just `success` is required, but the array form needs its three elements. Data
  // is read even when `success` is false, so an empty object there still fails on `name`.
  // Whitespace around the value is accepted; a second value after it, or a fourth array element,
  // counts as trailing characters.
  const Case cases[] = {
      {R"({"success":false,"message":"m"})", ""},
      {R"({"success":true})", ""},
      {" \r\n\t[true,null,null] \n", ""},
      {R"({"message":"m"})", "missing field `success`"},
      {R"({"success":false,"data":{}})", "missing field `name`"},
      {R"({"success":true} {"success":true})", "trailing characters"},
      {R"([true,null,null,4])", "trailing characters"},
      {R"([true,null])", "invalid length 2, expected struct ApiEnvelope with 3 elements"},
      {R"({"success":true,)", ""},  // syntax error: some text, with a position
  };
  for (const auto& c : cases) {
    auto r = parse_node_envelope(c.body);
    // An empty expectation means the body must read, except for the cut-off body, which is
    // recognised by its final comma. That one goes to the failure branch, where the empty prefix
    // matches any message and the position is the real check. Another cut-off body without a final
    // comma would wrongly be expected to read.
    if (c.expected.empty() && c.body.back() != ',') {
      EXPECT_TRUE(r) << c.body << ": " << r.error().mensagem();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_THAT(r.error().mensagem(), ::testing::StartsWith(c.expected)) << c.body;
      EXPECT_THAT(r.error().mensagem(), ::testing::HasSubstr(" at line ")) << c.body;
    }
  }
  // The loop above checks just that these bodies read; here their contents are checked, with
  // absent keys and explicit nulls both giving empty optionals.
  auto only_message = parse_node_envelope(R"({"success":false,"message":"m"})").value();
  EXPECT_FALSE(only_message.success);
  EXPECT_EQ(only_message.message, "m");
  EXPECT_FALSE(only_message.data);
  auto array = parse_node_envelope("[true,null,null]").value();
  EXPECT_TRUE(array.success);
  EXPECT_FALSE(array.message);
  EXPECT_FALSE(array.data);

  auto value = parse_value_envelope(R"({"success":true,"data":[1,{"a":null}]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->data, nlohmann::json::parse(R"([1,{"a":null}])"));
}

TEST(TreeAndChangesRecords, Bodies) {
  const std::string node = R"({"name":"a","path":"a","type":"file"})";
  // The negative total shows that counts are read as signed numbers with no range check.
  auto tree = parse_tree_envelope(R"({"success":true,"data":{"path":"","nodes":[)" + node +
                                  R"(],"page":1,"per_page":500,"total":-3,"has_more":true}})");
  ASSERT_TRUE(tree) << tree.error().mensagem();
  EXPECT_EQ(tree->data->nodes.size(), 1u);
  EXPECT_EQ(tree->data->total, -3);
  EXPECT_TRUE(tree->data->has_more);

  struct Case {
    std::string body;
    std::string expected;
  };
  // An error inside a listed node fails the whole tree, as the missing `path` of the second case
  // shows. A page of 1e3 is refused because of its floating point spelling, and the message prints
  // it as 1000.0.
  const Case failures[] = {
      {R"({"success":true,"data":{"path":"","nodes":[],"page":1,"per_page":1,"has_more":false}})",
       "missing field `total`"},
      {R"({"success":true,"data":{"path":"","nodes":[{"name":"a"}],"page":1,"per_page":1,)"
       R"("total":1,"has_more":false}})",
       "missing field `path`"},
      {R"({"success":true,"data":["",[]]})",
       "invalid length 2, expected struct TreeResponse with 6 elements"},
      {R"({"success":true,"data":{"path":"","nodes":[],"page":1e3,"per_page":1,"total":1,"has_more":false}})",
       "invalid type: floating point `1000.0`, expected i64"},
  };
  for (const auto& c : failures) {
    auto r = parse_tree_envelope(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().mensagem(), ::testing::StartsWith(c.expected)) << c.body;
  }

  // A change list may come without `cursor`, but not without `has_more`, as the next body shows.
  auto changes = parse_changes_envelope(R"({"success":true,"data":{"nodes":[],"has_more":false}})");
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->data->cursor);
  auto no_more = parse_changes_envelope(R"({"success":true,"data":{"nodes":[],"cursor":"c"}})");
  ASSERT_FALSE(no_more);
  EXPECT_THAT(no_more.error().mensagem(), ::testing::StartsWith("missing field `has_more`"));
  // Both levels use the array form here: the outer one is success, message, data and the inner one
  // nodes, cursor, has_more.
  auto array = parse_changes_envelope(R"([true,null,[[],"c",true]])");
  ASSERT_TRUE(array) << array.error().mensagem();
  EXPECT_EQ(array->data->cursor, "c");
}

TEST(NodesFromParsedValues, KeepTheNodesThatReadInOrder) {
  // The 5 in the middle cannot be a node. It is dropped without failing the call, and the nodes on
  // either side keep their order.
  const auto values = std::vector<nlohmann::json>{
      nlohmann::json::parse(R"({"name":"a","path":"a","type":"file"})"), 5,
      nlohmann::json::parse(R"(["b","b","folder",null,null,null,null,null,null,null])")};
  auto nodes = drive_nodes_from_json(values);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_EQ(nodes[1].name, "b");
  EXPECT_TRUE(drive_nodes_from_json({}).empty());

  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  // The function takes objects as well as arrays, as the last case shows. The second case has 13
  // elements, one more than a node has fields, and the message reports that full length.
  const Case cases[] = {
      {5, "invalid type: integer `5`, expected struct DriveNode"},
      {nlohmann::json::parse(R"(["a","a","file",null,null,null,null,null,null,null,false,null,1])"),
       "invalid length 13, expected fewer elements in array"},
      {nlohmann::json::parse(R"({"name":"a","path":"a"})"), "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto r = drive_node_from_array(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().mensagem(), c.expected);  // no position for parsed values
  }
}

}  // namespace
}  // namespace drive_core
