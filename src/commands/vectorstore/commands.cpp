// The fourteen vector-index commands: each a task on the worker pool, its work under the
// panic guard, its arguments read in the order listed.
#include "commands/vectorstore/work.hpp"
#include "lib/command_table.hpp"

namespace {

using kavi::Ctx;
using kavi::Mode;
using kavi::Usize;
using kavi::vectorstore::ChunkRebuildList;
using kavi::vectorstore::ChunkUpsertList;
namespace vs = kavi::vectorstore;

}  // namespace

// Arguments are converted to the lambda's parameter types before its body runs, so a malformed
// chunk list fails before the index is touched. Names and parameters pair by position after Ctx,
// and several neighbours are both strings, so a swapped pair would still compile.
KAVI_COMMANDS(vectorstore_commands) {
  // Two families share this table. Plain vector_upsert, vector_delete, vector_count and
  // vector_search lead to the legacy_ functions with one embedding per page, while the chunk
  // commands use the others. vector_count and vector_legacy_row_count make the same call and give
  // the same number.
  return {
      kavi::command("vector_upsert_chunks", Mode::A, kavi::guarded(), {"projectPath", "pageId", "chunks"},
                    [](const Ctx&, std::string project, std::string page_id, ChunkUpsertList chunks) {
                      // The page id is passed once and covers the whole list, so these chunks
                      // carry none. Moving the list lets its float buffer be taken over instead of
                      // copied.
                      vs::upsert_chunks(project, page_id, std::move(chunks));
                    }),
      kavi::command("vector_delete_page", Mode::A, kavi::guarded(), {"projectPath", "pageId"},
                    [](const Ctx&, std::string project, std::string page_id) { vs::delete_page(project, page_id); }),
      kavi::command("vector_count_chunks", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { return vs::count_chunks(project); }),
      kavi::command("vector_search_chunks", Mode::A, kavi::guarded(), {"projectPath", "queryEmbedding", "topK"},
                    [](const Ctx&, std::string project, std::vector<float> query, Usize top_k) {
                      // Usize serves to read the argument; the plain number inside it is what the
                      // search gets.
                      return vs::search_chunks(project, query, top_k.value);
                    }),
      kavi::command("vector_rebuild_begin", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { vs::rebuild_begin(project); }),
      kavi::command("vector_rebuild_append", Mode::A, kavi::guarded(), {"projectPath", "chunks"},
                    [](const Ctx&, std::string project, ChunkRebuildList chunks) {
                      // Rebuild chunks carry their own page ids, so one batch can span several
                      // pages. Begin, append, commit and abort are separate calls tied together by
                      // nothing but the project path, so a caller must pass the same one
                      // throughout.
                      vs::rebuild_append(project, std::move(chunks));
                    }),
      kavi::command("vector_rebuild_commit", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { vs::rebuild_commit(project); }),
      kavi::command("vector_rebuild_abort", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { vs::rebuild_abort(project); }),
      kavi::command("vector_upsert", Mode::A, kavi::guarded(), {"projectPath", "pageId", "embedding"},
                    [](const Ctx&, std::string project, std::string page_id, std::vector<float> embedding) {
                      // Takes a single vector for the whole page, with no chunk index or text.
                      vs::legacy_upsert(project, page_id, std::move(embedding));
                    }),
      kavi::command("vector_delete", Mode::A, kavi::guarded(), {"projectPath", "pageId"},
                    [](const Ctx&, std::string project, std::string page_id) { vs::legacy_delete(project, page_id); }),
      kavi::command("vector_count", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { return vs::legacy_count(project); }),
      kavi::command("vector_search", Mode::A, kavi::guarded(), {"projectPath", "queryEmbedding", "topK"},
                    [](const Ctx&, std::string project, std::vector<float> query, Usize top_k) {
                      // Takes the same arguments as vector_search_chunks but looks in the legacy
                      // index, so the two are easily confused.
                      return vs::legacy_search(project, query, top_k.value);
                    }),
      kavi::command("vector_legacy_row_count", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { return vs::legacy_count(project); }),
      kavi::command("vector_drop_legacy", Mode::A, kavi::guarded(), {"projectPath"},
                    [](const Ctx&, std::string project) { vs::drop_legacy(project); }),
  };
}
