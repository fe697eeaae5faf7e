/*
 * Keeps a sorted array of key-hash and row-hash pairs, stores it as a checksummed binary file and
 * updates it one cycle at a time. Load checks the file and rebuilds the in-memory bucket directory
 * that Find needs, while LoadHeader tries to manage with the first part of the file. A cycle runs
 * BeginCycle, then Put and Touch, then Commit. Until Commit, new keys wait in a side list that
 * Find does not search. Commit moves entries, so a position obtained from Find must not be used
 * after it.
 */
#include "state/pushed_index.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "state/state_dir.hpp"

namespace brisvane::state {
namespace {

constexpr char kMagic[8] = {'B', 'V', 'P', 'I', 'D', 'X', '\r', '\n'};
constexpr size_t kEntryBytes = 32;

// Copies the value's bytes as they lie in memory, so T must be trivially copyable and the file
// follows the machine's byte order.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// A 32-bit length, then the bytes without a terminator: "abc" takes 4 + 3 = 7 bytes.
void putText(std::string& out, std::string_view s) {
  put(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void putHash(std::string& out, const Hash128& h) {
  put(out, h.Lo);
  put(out, h.Hi);
}

}  // namespace

Hash128 HashBytes(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return {h.low64, h.high64};
}

namespace {

// Reads the file's fields in order; any read past the end marks it cut.
struct Reader {
  std::string_view In;
  // Stays set once set, so a caller can read several fields and test it once at the end.
  bool Cut = false;

  template <class T>
  T get() {
    T v{};
    if (In.size() < sizeof v) {
      Cut = true;
      return v;
    }
    std::memcpy(&v, In.data(), sizeof v);
    In.remove_prefix(sizeof v);
    return v;
  }
  std::string Text() {
    const uint32_t n = get<uint32_t>();
    // The length is compared with what is left before the string is allocated, so a damaged length
    // cannot ask for a huge buffer.
    if (Cut || In.size() < n) {
      Cut = true;
      return {};
    }
    std::string s(In.substr(0, n));
    In.remove_prefix(n);
    return s;
  }
  Hash128 Hash() {
    Hash128 h;
    h.Lo = get<uint64_t>();
    h.Hi = get<uint64_t>();
    return h;
  }
};

}  // namespace

namespace {

constexpr uint32_t kOlderFormatVersion = 1;

// The header as it begins the file, up to and with its checksum; `r` is left at the entries.
// `count` gets the number of entries the file says follow. A header of the older format has
// no checksum of its own: only the whole file's vouches for it.
Result<PushedIndexHeader> readHeader(std::string_view all, Reader& r, uint64_t& count) {
  if (all.size() < sizeof kMagic || std::memcmp(all.data(), kMagic, sizeof kMagic) != 0) {
    return Error("not a pushed-row index");
  }
  r.In = all.substr(sizeof kMagic);
  const uint32_t version = r.get<uint32_t>();
  if (r.Cut) return Error("the file is cut short");
  if (version != PushedIndex::kFormatVersion && version != kOlderFormatVersion) {
    return Error(
        fmt::format("format version {}, expected {}", version, PushedIndex::kFormatVersion));
  }
  PushedIndexHeader h;
  h.OlderFormat = version == kOlderFormatVersion;
  h.APIURL = r.Text();
  h.Fingerprint = r.Hash();
  // The older format has no such field. Reading it there would shift every later field by 16
  // bytes.
  if (!h.OlderFormat) h.Columns = r.Hash();
  h.DatabaseID = r.Text();
  h.Watermark = r.get<int64_t>();
  h.LastFullRead = r.get<int64_t>();
  count = r.get<uint64_t>();
  if (h.OlderFormat) {
    if (r.Cut) return Error("the file is cut short");
    return h;
  }
  // Must be taken before the checksum is read, as the checksum covers only what precedes it. With
  // a 20-byte API URL and an empty database ID, that is 96 bytes, and the entries start at 112.
  const size_t headerBytes = all.size() - r.In.size();
  const Hash128 sum = r.Hash();
  if (r.Cut) return Error("the file is cut short");
  if (!(HashBytes(all.substr(0, headerBytes)) == sum)) {
    return Error("checksum mismatch: the file is damaged");
  }
  return h;
}

// Enough for any header: it holds two short texts besides its fixed fields.
constexpr size_t kHeaderReadBytes = 64 * 1024;

}  // namespace

Result<std::optional<PushedIndexHeader>> PushedIndex::LoadHeader(const std::string& path) {
  auto data = platform::read_state_file_head(path, kHeaderReadBytes);
  // A full buffer means the file may go on past it; a shorter result is already the whole file and
  // is parsed below.
  if (data && data->size() == kHeaderReadBytes) {
    // A header of the older format, or one longer than the part read (an absurd API URL),
    // is read through the whole file.
    Reader r;
    uint64_t count = 0;
    // An error here is not reported yet, since the header may merely have been cut by the read
    // limit; the whole file decides.
    if (auto h = readHeader(*data, r, count); h && !h->OlderFormat) {
      return std::optional<PushedIndexHeader>(*h);
    }
    data = platform::read_file(path);
  }
  if (!data) {
    if (data.error().Is(ErrorKind::not_found)) return std::optional<PushedIndexHeader>();
    return data.error();
  }
  Reader r;
  uint64_t count = 0;
  BV_TRY_ASSIGN(PushedIndexHeader h, readHeader(*data, r, count), "");
  // Only the checksum at the end of the file covers an older header, so the full Load has to
  // verify it.
  if (h.OlderFormat) {
    BV_TRY_ASSIGN(auto whole, Load(path), "");
    // The file can disappear between the two reads, which counts as no file.
    if (!whole) return std::optional<PushedIndexHeader>();
    return std::optional<PushedIndexHeader>(whole->Header);
  }
  return std::optional<PushedIndexHeader>(std::move(h));
}

Result<std::optional<PushedIndex>> PushedIndex::Load(const std::string& path) {
  auto data = platform::read_state_file(path);
  if (!data) {
    if (data.error().Is(ErrorKind::not_found)) return std::optional<PushedIndex>();
    return data.error();
  }
  std::string_view all = *data;
  // At least 24 bytes: the magic and the final checksum. This also keeps the subtraction below
  // from wrapping.
  if (all.size() < sizeof kMagic + 16 || std::memcmp(all.data(), kMagic, sizeof kMagic) != 0) {
    return Error("not a pushed-row index");
  }
  const std::string_view body = all.substr(0, all.size() - 16);
  Reader tail{all.substr(all.size() - 16)};
  if (!(HashBytes(body) == tail.Hash())) return Error("checksum mismatch: the file is damaged");

  PushedIndex idx;
  Reader r;
  uint64_t count = 0;
  // Parses the body without the final checksum, so that what remains in the reader is entries
  // alone.
  BV_TRY_ASSIGN(idx.Header, readHeader(body, r, count), "");
  if (r.In.size() != count * kEntryBytes) return Error("the file is cut short");
  // The entries are stored as they lie in memory: key, then row, each low half first.
  static_assert(sizeof(Entry) == kEntryBytes);
  idx.entries_.resize(count);
  if (count > 0) std::memcpy(idx.entries_.data(), r.In.data(), count * kEntryBytes);
  // Strictly ascending, so a duplicate key is refused too. Find's directory and the merge in
  // Commit both depend on this order.
  for (size_t i = 1; i < idx.entries_.size(); ++i) {
    if (!(idx.entries_[i - 1].key < idx.entries_[i].key)) return Error("entries out of order");
  }
  idx.buildDirectory();
  return std::optional<PushedIndex>(std::move(idx));
}

Status PushedIndex::Save(const std::string& path) const {
  std::string out;
  // The fixed fields and both checksums take 108 of the 160 bytes, leaving 52 for the database ID;
  // a longer one merely makes the string grow.
  out.reserve(160 + Header.APIURL.size() + entries_.size() * kEntryBytes);
  out.append(kMagic, sizeof kMagic);
  // Always the current version, even when the header was loaded from an older file.
  put(out, kFormatVersion);
  putText(out, Header.APIURL);
  putHash(out, Header.Fingerprint);
  putHash(out, Header.Columns);
  putText(out, Header.DatabaseID);
  put(out, Header.Watermark);
  put(out, Header.LastFullRead);
  put(out, static_cast<uint64_t>(entries_.size()));
  putHash(out, HashBytes(out));
  out.append(reinterpret_cast<const char*>(entries_.data()), entries_.size() * kEntryBytes);
  // Covers everything before it, the header's own checksum included.
  putHash(out, HashBytes(out));
  return platform::write_file_atomic(path, out, 0600);
}

// Uses the smallest number of top bits, from 1 to 30, that gives at least one bucket per entry.
// Five entries take 3 bits, so 8 buckets and a shift of 61. If they fall in buckets 0, 0, 2, 5 and
// 7, the directory is 0, 2, 2, 3, 3, 3, 4, 4, 5: an empty bucket starts where the next one does.
void PushedIndex::buildDirectory() {
  int bits = 1;
  while (bits < 30 && (size_t{1} << bits) < entries_.size()) ++bits;
  dirShift_ = 64 - bits;
  dir_.assign((size_t{1} << bits) + 1, 0);
  size_t e = 0;
  for (size_t b = 0; b + 1 < dir_.size(); ++b) {
    dir_[b] = static_cast<uint32_t>(e);
    while (e < entries_.size() && (entries_[e].key.Hi >> dirShift_) == b) ++e;
  }
  dir_.back() = static_cast<uint32_t>(entries_.size());
}

size_t PushedIndex::Find(const Hash128& key) const {
  // A new index has no directory yet and a shift of 64, which is undefined for a 64-bit value, so
  // this test must come first.
  if (entries_.empty()) return kNotFound;
  const size_t b = key.Hi >> dirShift_;
  for (size_t i = dir_[b], end = dir_[b + 1]; i < end; ++i) {
    if (entries_[i].key == key) return i;
  }
  return kNotFound;
}

// Drops additions that were never committed; rows Put has already replaced in place stay replaced.
void PushedIndex::BeginCycle(bool fullRead) {
  fullRead_ = fullRead;
  seen_.assign(fullRead ? entries_.size() : 0, false);
  added_.clear();
}

void PushedIndex::Put(const Hash128& key, const Hash128& row) {
  // A known key is changed at once, before Commit. A new key goes to the side list even if it is
  // there already, and Commit settles the repeats.
  if (size_t pos = Find(key); pos != kNotFound) {
    entries_[pos].row = row;
    // Without the mark, a full read's Commit would remove the entry just updated.
    if (fullRead_) seen_[pos] = true;
    return;
  }
  added_.push_back({key, row});
}

namespace {

// Sorted by key, a key put twice in one cycle keeping its last row.
void sortKeepingLast(std::vector<PushedIndex::Entry>& v) {
  using Entry = PushedIndex::Entry;
  // The sort must be stable: equal keys have to stay in the order they were put for the last one
  // to win. Keys 7, 3, 7 with rows 1, 2, 3 become 3:2, 7:1, 7:3 and end as 3:2, 7:3.
  std::stable_sort(v.begin(), v.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  size_t w = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (w > 0 && v[w - 1].key == v[i].key) {
      v[w - 1] = v[i];
    } else {
      v[w++] = v[i];
    }
  }
  v.resize(w);
}

}  // namespace

void PushedIndex::Commit() {
  if (fullRead_) {
    // Rows that left the table leave the index.
    size_t w = 0;
    // Must run before the merge, because the marks go by the entries' old positions.
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (seen_[i]) entries_[w++] = entries_[i];
    }
    entries_.resize(w);
  }
  if (!added_.empty()) sortKeepingLast(added_);
  if (!added_.empty() && entries_.empty()) {
    // The first read of a table: no merge, no second copy.
    entries_.swap(added_);
  } else if (!added_.empty()) {
    const size_t old = entries_.size();
    entries_.insert(entries_.end(), added_.begin(), added_.end());
    // Both halves are sorted and share no key, since Put adds only keys that Find missed, so no
    // duplicates need removing here.
    std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(old),
                       entries_.end(),
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  added_.clear();
  added_.shrink_to_fit();
  seen_.clear();
  fullRead_ = false;
  // Needed even when nothing was added, as a full read may have removed entries and shifted the
  // rest.
  buildDirectory();
}

std::string PushedIndexFileName(std::string_view backendTable) {
  return SafeFileName(backendTable) + ".idx";
}

}  // namespace brisvane::state
