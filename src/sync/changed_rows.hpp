#pragma once
// Internal to the export: a table in changed-rows mode (its pushed-row index and how this
// cycle reads it), and the comparison of rows read with the index.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firebird/connection.hpp"
#include "state/pushed_index.hpp"

namespace brisvane::sync::detail {

// A table in changed-rows mode: its index, what it is checked against and how this
// cycle reads it.
struct ChangedTable {
  std::string path;
  state::PushedIndex Index;
  state::PushedIndexHeader Next;  // the header written once the cycle completes
  bool FullRead = false;
  bool IndexValid = false;  // the loaded index may be written back with its old watermark
  // An incremental read holds the index's header alone until a row comes back: a table with
  // nothing changed costs neither the entries' read nor a write.
  bool Deferred = false;
  std::vector<size_t> KeyColumns;      // plain tables: result columns of the key
  std::vector<std::string> keyFields;  // tables with a step: backend names of the key
  // Tables with a step: key and row hash of each held row. A plain table's are taken again
  // from its store once pushed, so the first read holds no second copy of them.
  std::vector<std::pair<state::Hash128, state::Hash128>> Held;
  std::string Scratch;
  std::vector<firebird::PackedValue> Packed;
  // Plain tables: the hashes of the last rows packed, compared with the index together.
  std::vector<std::pair<state::Hash128, state::Hash128>> Window;
  std::vector<bool> Keep;

  // The index's entries for an incremental read, once its first row is read.
  void LoadEntries(std::string_view table);

  // The key and row hash of row i of a plain table's store.
  std::pair<state::Hash128, state::Hash128> HashRow(const firebird::RowStore& store, size_t i) {
    // The packed bytes stand for the pushed JSON, which is a function of them and of the
    // mapping (in the fingerprint); hashing them spares encoding every unchanged row.
    const state::Hash128 row = state::HashBytes(store.RowBytes(i));
    if (KeyColumns.empty()) return {row, row};
    store.Read(i, Packed);
    Scratch.clear();
    for (size_t c : KeyColumns) {
      const firebird::PackedValue& v = Packed[c];
      Scratch.push_back(v.kind == firebird::PackedValue::Kind::null ? '\0' : '\1');
      const auto n = static_cast<uint32_t>(v.Size);
      Scratch.append(reinterpret_cast<const char*>(&n), sizeof n);
      Scratch.append(v.Raw());
    }
    return {state::HashBytes(Scratch), row};
  }
};

// Rows of a plain table looked up in the index together: enough that their lookups wait for
// memory side by side, few enough that their bytes are still in cache when they move.
constexpr size_t kCompareWindow = 64;

// The rows of the window, the last ones packed, that the index holds with the same hash
// leave the store; gives how many left.
size_t CompareWindow(ChangedTable& ct, firebird::RowStore& store);

}  // namespace brisvane::sync::detail
