#pragma once
// The pushed-row index of one company and backend table: for every row the backend accepted,
// the hash of its key and the hash of the row as pushed (both XXH3-128), plus what the rows
// were read under: the API URL, a fingerprint of the mapping and the table step's inputs, one
// of the table's columns as the database defines them, the database's identity, the watermark
// for the next read and the time of the last full read. A row whose key maps to the same hash
// again need not be pushed again.
//
// On disk: the header with a checksum of its own (so it can be read without the entries), the
// entries sorted by key (32 bytes each) and a checksum over all of it, written to a temporary
// file and renamed over the old one, so a process killed while writing leaves the old or the
// new index. A file that is cut, changed or of another format version does not load.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace brisvane::state {

struct Hash128 {
  uint64_t Lo = 0;
  uint64_t Hi = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
  friend bool operator<(const Hash128& a, const Hash128& b) {
    return a.Hi != b.Hi ? a.Hi < b.Hi : a.Lo < b.Lo;
  }
};

Hash128 HashBytes(std::string_view bytes);

struct PushedIndexHeader {
  std::string APIURL;
  Hash128 Fingerprint;       // mapping fields and table step inputs
  Hash128 Columns;           // the table's format and column definitions in the database
  std::string DatabaseID;    // the database's creation time
  int64_t Watermark = 0;     // the next read selects record versions at or above this
  int64_t LastFullRead = 0;  // Unix seconds
  // Read from a file of the format before this one (no column hash): its entries hold, the
  // rest is checked by a full read. Never written.
  bool OlderFormat = false;
};

class PushedIndex {
 public:
  static constexpr uint32_t kFormatVersion = 2;

  struct Entry {
    Hash128 key;
    Hash128 row;
  };

  PushedIndexHeader Header;

  // nullopt when there is no file; an error when it is unreadable, cut, corrupt or of
  // another format version (the one before this is read, marked OlderFormat).
  static Result<std::optional<PushedIndex>> Load(const std::string& path);
  // The header alone, without reading the entries (checked by its own checksum); the same
  // nullopt and errors as Load.
  static Result<std::optional<PushedIndexHeader>> LoadHeader(const std::string& path);
  Status Save(const std::string& path) const;

  size_t size() const { return entries_.size(); }
  // Position of the key's entry, or kNotFound.
  static constexpr size_t kNotFound = SIZE_MAX;
  size_t Find(const Hash128& key) const;
  const Hash128& RowAt(size_t pos) const { return entries_[pos].row; }
  // Start loading what Find(key) reads, in two steps (the bucket, then its entries), so a
  // batch of lookups waits for memory about once instead of once per lookup.
  void PrefetchBucket(const Hash128& key) const {
    if (!entries_.empty()) __builtin_prefetch(&dir_[key.Hi >> dirShift_]);
  }
  void PrefetchEntries(const Hash128& key) const {
    if (!entries_.empty()) __builtin_prefetch(entries_.data() + dir_[key.Hi >> dirShift_]);
  }

  // A cycle's changes, applied by Commit: Touch marks an entry as read (a full read keeps
  // only the entries touched), Put records a row the backend accepted.
  void BeginCycle(bool fullRead);
  void Touch(size_t pos) {
    if (fullRead_ && pos != kNotFound) seen_[pos] = true;
  }
  void Put(const Hash128& key, const Hash128& row);
  // Room for n rows put that the index does not hold yet, taken at once.
  void ReservePuts(size_t n) { added_.reserve(n); }
  void Commit();

 private:
  // The keys are hashes, spread evenly: the top bits of a key say where in the sorted
  // entries it lies, so a lookup reads the directory and one or two entries instead of
  // searching a million (4 bytes per entry, about one entry per bucket).
  void buildDirectory();

  std::vector<Entry> entries_;  // sorted by key, each key once
  std::vector<uint32_t> dir_;   // first entry of each bucket, plus the end
  int dirShift_ = 64;
  std::vector<bool> seen_;
  std::vector<Entry> added_;
  bool fullRead_ = false;
};

// The index folder of a company is StateDir's TenantFile::pushedRows. The index file of one backend
// table inside that folder.
std::string PushedIndexFileName(std::string_view backendTable);

}  // namespace brisvane::state
