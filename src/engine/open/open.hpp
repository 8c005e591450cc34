// Opening and closing an engine: the files that construct the engine value and call every module
// it needs at open (schema, migrations, indexes, packs, the automatic embedder). They sit above
// the modules; the engine value itself (engine/engine.hpp) sits below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "engine/engine.hpp"

namespace velmoradb {

// Opens `path` (":memory:" and "file:" URIs too) with embedding dimension `dim`, runs the
// second open stage and returns the shared engine. When this process already has an engine
// open on the same file (another spelling of the path too), that engine is returned instead;
// InvalidInput when it was opened at another width or with another key (or without one).
[[nodiscard]] Result<EngineRef> open_engine(const std::string& path, std::size_t dim);
[[nodiscard]] Result<EngineRef> open_engine_encrypted(const std::string& path, std::size_t dim,
                                                      std::span<const std::uint8_t, 32> master_key);
// The shared open body (no second stage). Used by the constructors, the default opening and
// pack conversion, which then run finish_open. Refuses, before anything is written to the file:
// a path holding a NUL byte and a `dim` of 0 or above kMaxEmbeddingDim (InvalidInput); a file
// another process has open (Database, see store_lock.hpp); a file that is another program's
// database (Database "... is not a VelmoraDB store ...", see store_file_check.hpp). Refuses a
// store whose stored vectors are not `dim` wide (InvalidInput naming both widths) once its
// encryption key is known, before any index is built. Open failures of SQLite name the path.
[[nodiscard]] Result<std::unique_ptr<VelmoraDB>> open_inner(
    const std::string& path, std::size_t dim, std::optional<std::span<const std::uint8_t, 32>> master_key);
// Closes an engine held by its caller alone: applies the queued closing writes of recalls,
// flushes the writer's statement cache and closes the writer connection, then drops the value
// (read pool, caches, indexes); nothing else is checkpointed, compacted or drained. The caller
// must have stopped every thread that could upgrade a weak reference meanwhile (the
// background workers). InvalidInput, with nothing done
// and the reference given back untouched, while other strong references exist; Database when
// the writer fails to close (the value is dropped all the same).
[[nodiscard]] Status close_engine(EngineRef& engine);
// Stops and joins the threads the engine runs itself (recall's lane workers and closing-write
// pass, the WAL checkpointer), applying the queued closing writes; the engine stays usable on
// the caller's thread and nothing is closed. For a process about to exit with the engine still
// open: no thread of it may run on while the static destructors free what it uses. Idempotent.
void stop_engine_threads(VelmoraDB& engine);
// The second stage: automatic embedder, pack remount, sealing of op-log payloads still in the
// clear. Never fails; problems are reported as events.
void finish_open(VelmoraDB& engine);
// The automatic embedder by width (built-in model at 64, catalog model at 256); never fails.
void attach_default_embedder(VelmoraDB& engine);

}  // namespace velmoradb
