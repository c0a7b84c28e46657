// How the vector commands read their arguments and refuse bad ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/vectorstore/inputs.hpp"
#include "commands/vectorstore/storage.hpp"
#include "commands/vectorstore/work.hpp"
#include "support.hpp"

using nlohmann::json;
using vstest::call;

namespace {

// Checks how JSON arguments turn into typed values and the exact words used when they don't. The
// first test sends whole commands through the host, because the refusal text includes the command
// and argument names; the later tests call the record reader, the page id check and the score
// formatters directly and need no project. Both tables of cases use a null text to mark input that
// must be accepted.
TEST(VectorArguments, RefusalsCarryTheReaderReasons) {
  vstest::Project p;
  const std::string pp = p.str();
  // Several rows hold more than one fault, to pin down which is reported. With projectPath absent
  // and topK -1, the path is named. The record ["p", 0, "t", "h"] fails on its first element as an
  // upsert, where a u32 comes first, but on its length as a rebuild append, whose five fields
  // begin with the page id.
  struct Case {
    const char* command;
    // nlohmann turns a brace list into an object when each element is a pair that starts with a
    // string. The record made of two strings therefore has to be spelled with json::array, or it
    // would arrive as a map.
    json args;
    // The whole text is compared, so any change of wording breaks a row. 4294967296 is 2^32, one
    // past the largest u32. 3.0 is refused although its value is whole, because the kind of the
    // JSON number decides and not its value.
    const char* message;
  } cases[] = {
      {"vector_count_chunks", json::object(),
       "invalid args `projectPath` for command `vector_count_chunks`: command vector_count_chunks missing required "
       "key projectPath"},
      {"vector_search_chunks", {{"topK", -1}, {"queryEmbedding", {1}}},
       "invalid args `projectPath` for command `vector_search_chunks`: command vector_search_chunks missing required "
       "key projectPath"},
      {"vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {1}}, {"topK", -1}},
       "invalid args `topK` for command `vector_search_chunks`: invalid value: integer `-1`, expected usize"},
      {"vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {1}}, {"topK", 2.5}},
       "invalid args `topK` for command `vector_search_chunks`: invalid type: floating point `2.5`, expected usize"},
      {"vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {1}}, {"topK", "10"}},
       "invalid args `topK` for command `vector_search_chunks`: invalid type: string \"10\", expected usize"},
      {"vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", {1, "x"}}, {"topK", 1}},
       "invalid args `queryEmbedding` for command `vector_search_chunks`: invalid type: string \"x\", expected f32"},
      {"vector_search_chunks", {{"projectPath", pp}, {"queryEmbedding", nullptr}, {"topK", 1}},
       "invalid args `queryEmbedding` for command `vector_search_chunks`: invalid type: null, expected a sequence"},
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{{"chunk_index", 0}, {"chunk_text", ""}, {"embedding", {1}}}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: missing field `heading_path`"},
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {vstest::chunk(0, {1})}}},
       nullptr},
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{{"chunk_index", 4294967296ull}, {"chunk_text", ""}, {"heading_path", ""}, {"embedding", {1}}}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid value: integer `4294967296`, expected u32"},
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{{"chunk_index", 3.0}, {"chunk_text", ""}, {"heading_path", ""}, {"embedding", {1}}}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid type: floating point `3.0`, expected u32"},
      // Declaration order decides among missing fields; key order among bad ones.
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{{"chunk_text", ""}, {"heading_path", ""}}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: missing field `chunk_index`"},
      {"vector_upsert_chunks",
       {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{{"chunk_index", 0}, {"chunk_text", 5}, {"heading_path", ""}, {"embedding", "x"}}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid type: integer `5`, expected a string"},
      {"vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {"c"}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid type: string \"c\", expected struct "
       "ChunkUpsertInput"},
      {"vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{0, "t", "h"}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid length 3, expected struct ChunkUpsertInput "
       "with 4 elements"},
      {"vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "a"}, {"chunks", json::array({json::array({"s", "t"})})}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid type: string \"s\", expected u32"},
      {"vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{0, "t", "h", {1}, 9}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid length 5, expected fewer elements in array"},
      {"vector_upsert_chunks", {{"projectPath", pp}, {"pageId", "a"}, {"chunks", {{"p", 0, "t", "h"}}}},
       "invalid args `chunks` for command `vector_upsert_chunks`: invalid type: string \"p\", expected u32"},
      {"vector_rebuild_append", {{"projectPath", pp}, {"chunks", {{"p", 0, "t", "h"}}}},
       "invalid args `chunks` for command `vector_rebuild_append`: invalid length 4, expected struct "
       "ChunkRebuildInput with 5 elements"},
      {"vector_rebuild_append", {{"projectPath", pp}, {"chunks", {1}}},
       "invalid args `chunks` for command `vector_rebuild_append`: invalid type: integer `1`, expected struct "
       "ChunkRebuildInput"},
      {"vector_rebuild_append", {{"projectPath", pp}, {"chunks", json::object()}},
       "invalid args `chunks` for command `vector_rebuild_append`: invalid type: map, expected a sequence"},
      {"vector_upsert", {{"projectPath", pp}, {"pageId", 7}, {"embedding", {1}}},
       "invalid args `pageId` for command `vector_upsert`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    if (c.message) {
      EXPECT_FALSE(a.ok) << c.args.dump();
      EXPECT_EQ(a.message(), c.message) << c.args.dump();
    } else {
      EXPECT_TRUE(a.ok) << c.args.dump() << " → " << a.message();
    }
  }
}

// The list keeps the embeddings in one shared buffer, and each row points into it by offset and
// length. Embeddings of 4, 1 and 0 numbers put row 1 at offset 4 and leave five values in all.
TEST(VectorArguments, RecordsReadInEveryAcceptedForm) {
  using kavi::vectorstore::ChunkUpsertList;
  // Extra keys are ignored; the array form reads fields in declaration order; numbers of every
  // kind become floats, 1e39 becoming infinity.
  auto list = kavi::read_value<ChunkUpsertList>(json::parse(R"([
      {"page_id": "ignored", "embedding": [1, 1.0, -0.0, 1e39], "heading_path": "", "chunk_text": "a", "chunk_index": 3},
      [4, "b", "h", [2]],
      {"chunk_index": 5, "chunk_text": "c", "heading_path": "x", "embedding": []}])"));
  // ASSERT ends the test on a wrong size, so the indexing below can't run past the end.
  ASSERT_EQ(list.rows.size(), 3u);
  EXPECT_EQ(list.rows[0].chunk_index, 3u);
  EXPECT_EQ(list.rows[1].chunk_text, "b");
  EXPECT_EQ(list.rows[2].length, 0u);
  ASSERT_EQ(list.values.size(), 5u) << "every embedding lands in the one flat buffer";
  EXPECT_EQ(list.values[0], 1.0f);
  EXPECT_EQ(list.values[1], 1.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(list.values[2]));
  // 1e39 fits a double but is beyond the largest float, about 3.4e38, so narrowing it gives
  // infinity and not a refusal.
  EXPECT_TRUE(std::isinf(list.values[3]));
  EXPECT_EQ(list.rows[1].offset, 4u);
  EXPECT_EQ(list.values[4], 2.0f);

  // In array form the page id comes first and the embedding stays a nested array. 0.5 and 0.25 are
  // exact in binary, so comparing the floats for equality is sound.
  auto one = kavi::read_value<kavi::vectorstore::ChunkRebuildInput>(
      json::parse(R"(["ch/1", 2, "t", "h", [0.5, 0.25]])"));
  EXPECT_EQ(one.page_id, "ch/1");
  EXPECT_EQ(one.embedding, (std::vector<float>{0.5f, 0.25f}));

  // A long query vector is read whole.
  auto big = kavi::read_value<std::vector<float>>(json(std::vector<float>(300000, 0.5f)));
  EXPECT_EQ(big.size(), 300000u);
}

// The length limit is 256 bytes, not characters. 章 takes three bytes in UTF-8, so 85 of them make
// 255 and pass, while 86 make 258 and fail.
TEST(VectorArguments, PageIdRule) {
  struct Case {
    // The refused characters include DEL and U+0085, which is the byte pair c2 85. In the U+00A0
    // case the space ends the hex escape; a b directly after it would be read as one more hex
    // digit.
    std::string id;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(256, 'a'), nullptr},
      {std::string(257, 'a'), "Invalid page_id: empty or too long"},
      {"", "Invalid page_id: empty or too long"},
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "章";
         return s;
       }(),
       nullptr},
      {[] {
         std::string s;
         for (int i = 0; i < 86; ++i) s += "章";
         return s;
       }(),
       "Invalid page_id: empty or too long"},
      {"it's", "Invalid page_id: contains disallowed characters: it's"},
      {"a\\b", "Invalid page_id: contains disallowed characters: a\\b"},
      {"a\tb", "Invalid page_id: contains disallowed characters: a\tb"},
      {"a\nb", "Invalid page_id: contains disallowed characters: a\nb"},
      {"a\x7f", "Invalid page_id: contains disallowed characters: a\x7f"},
      {"a\xc2\x85", "Invalid page_id: contains disallowed characters: a\xc2\x85"},
      {"a\xc2\xa0 b", nullptr},  // U+00A0 is past the refused range
      {"with space/and#hash \"quoted\"", nullptr},
      {"林风 🐉", nullptr},
  };
  for (const auto& c : cases) {
    // This text survives only if nothing is thrown, so accepted and refused ids go through the
    // same comparison and a wrongly accepted id shows up as such.
    std::string got = "(accepted)";
    try {
      kavi::vectorstore::validate_page_id(c.id);
    } catch (const kavi::CommandError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error ? c.error : "(accepted)") << c.id;
  }
}

TEST(VectorArguments, ScoresAreShortFloatsOrNull) {
  using kavi::vectorstore::score_json;
  // The expected values follow 1 / (1 + distance): distance 3 gives 1/4, and an infinite distance
  // gives 0.
  EXPECT_EQ(score_json(0.0f).dump(), "1.0");
  EXPECT_EQ(score_json(1.0f).dump(), "0.5");
  EXPECT_EQ(score_json(3.0f).dump(), "0.25");
  // The float nearest 0.1, widened to a double, would print as 0.10000000149011612, so the text
  // has to be made from the float.
  EXPECT_EQ(score_json(9.0f).dump(), "0.1") << "the float's own shortest text, not the double's";
  EXPECT_EQ(score_json(std::numeric_limits<float>::infinity()).dump(), "0.0");
  EXPECT_EQ(score_json(std::nanf("")).dump(), "null");
  // 1 + -1 is zero and the division gives no finite score. JSON has no number for infinity or NaN,
  // hence null.
  EXPECT_EQ(score_json(-1.0f).dump(), "null");
  // The text form has to agree with the JSON form, including the word null for NaN.
  EXPECT_EQ(kavi::vectorstore::score_text(0.0f), "1.0");
  EXPECT_EQ(kavi::vectorstore::score_text(9.0f), "0.1");
  // Adding 1 to 1e30 changes nothing in a float, so the score is plainly 1e-30, written with an
  // exponent.
  EXPECT_EQ(kavi::vectorstore::score_text(1e30f), "1e-30");
  EXPECT_EQ(kavi::vectorstore::score_text(std::nanf("")), "null");
}

}  // namespace
