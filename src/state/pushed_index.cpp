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

template <class T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

void putText(std::string& out, std::string_view s) {
  put(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void putHash(std::string& out, const Hash128& h) {
  put(out, h.Lo);
  put(out, h.Hi);
}

// Reads the file's fields in order; any read past the end marks it cut.
struct Reader {
  std::string_view In;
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

Hash128 HashBytes(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return {h.low64, h.high64};
}

Result<std::optional<PushedIndex>> PushedIndex::Load(const std::string& path) {
  auto data = platform::read_state_file(path);
  if (!data) {
    if (data.error().Is(ErrorKind::not_found)) return std::optional<PushedIndex>();
    return data.error();
  }
  std::string_view all = *data;
  if (all.size() < sizeof kMagic + 16 || std::memcmp(all.data(), kMagic, sizeof kMagic) != 0) {
    return Error("not a pushed-row index");
  }
  const std::string_view body = all.substr(0, all.size() - 16);
  Reader tail{all.substr(all.size() - 16)};
  if (!(HashBytes(body) == tail.Hash())) return Error("checksum mismatch: the file is damaged");

  Reader r{body.substr(sizeof kMagic)};
  const uint32_t version = r.get<uint32_t>();
  if (version != kFormatVersion) {
    return Error(fmt::format("format version {}, expected {}", version, kFormatVersion));
  }
  PushedIndex idx;
  idx.Header.APIURL = r.Text();
  idx.Header.Fingerprint = r.Hash();
  idx.Header.DatabaseID = r.Text();
  idx.Header.Watermark = r.get<int64_t>();
  idx.Header.LastFullRead = r.get<int64_t>();
  const uint64_t count = r.get<uint64_t>();
  if (r.Cut || r.In.size() != count * kEntryBytes) return Error("the file is cut short");
  // The entries are stored as they lie in memory: key, then row, each low half first.
  static_assert(sizeof(Entry) == kEntryBytes);
  idx.entries_.resize(count);
  if (count > 0) std::memcpy(idx.entries_.data(), r.In.data(), count * kEntryBytes);
  for (size_t i = 1; i < idx.entries_.size(); ++i) {
    if (!(idx.entries_[i - 1].key < idx.entries_[i].key)) return Error("entries out of order");
  }
  idx.buildDirectory();
  return std::optional<PushedIndex>(std::move(idx));
}

Status PushedIndex::Save(const std::string& path) const {
  std::string out;
  out.reserve(128 + Header.APIURL.size() + entries_.size() * kEntryBytes);
  out.append(kMagic, sizeof kMagic);
  put(out, kFormatVersion);
  putText(out, Header.APIURL);
  putHash(out, Header.Fingerprint);
  putText(out, Header.DatabaseID);
  put(out, Header.Watermark);
  put(out, Header.LastFullRead);
  put(out, static_cast<uint64_t>(entries_.size()));
  out.append(reinterpret_cast<const char*>(entries_.data()), entries_.size() * kEntryBytes);
  putHash(out, HashBytes(out));
  return platform::write_file_atomic(path, out, 0600);
}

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
  if (entries_.empty()) return kNotFound;
  const size_t b = key.Hi >> dirShift_;
  for (size_t i = dir_[b], end = dir_[b + 1]; i < end; ++i) {
    if (entries_[i].key == key) return i;
  }
  return kNotFound;
}

void PushedIndex::BeginCycle(bool fullRead) {
  fullRead_ = fullRead;
  seen_.assign(fullRead ? entries_.size() : 0, false);
  added_.clear();
}

void PushedIndex::Put(const Hash128& key, const Hash128& row) {
  if (size_t pos = Find(key); pos != kNotFound) {
    entries_[pos].row = row;
    if (fullRead_) seen_[pos] = true;
    return;
  }
  added_.push_back({key, row});
}

namespace {

// Sorted by key, a key put twice in one cycle keeping its last row.
void sortKeepingLast(std::vector<PushedIndex::Entry>& v) {
  using Entry = PushedIndex::Entry;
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
    std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(old),
                       entries_.end(),
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  added_.clear();
  added_.shrink_to_fit();
  seen_.clear();
  fullRead_ = false;
  buildDirectory();
}

std::string PushedIndexFileName(std::string_view backendTable) {
  return SafeFileName(backendTable) + ".idx";
}

}  // namespace brisvane::state
