#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "encoding/windows1252.hpp"
#include "firebird/connection.hpp"
#include "firebird/local_time.hpp"
#include "firebird/values.hpp"
#include "platform/platform.hpp"

namespace brisvane::firebird {
namespace {

// Large enough that a table of a million rows takes a few dozen allocations, small enough that
// the last block of a small table wastes little.
constexpr size_t kBlockBytes = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

void freeBlock(void* p) {
  ::operator delete (p, std::align_val_t{kHugePage});
}

using detail::Load;

}  // namespace

int64_t PackedValue::Integer() const {
  switch (Size) {
    case 2:
      return Load<int16_t>(data);
    case 4:
      return Load<int32_t>(data);
    default:
      return Load<int64_t>(data);
  }
}

double PackedValue::Float64() const {
  return Size == 4 ? Load<float>(data) : Load<double>(data);
}

RowStore::RowStore() : clock_(std::make_unique<detail::LocalClock>()) {}

RowStore::~RowStore() {
  joinPrefault();
}

void RowStore::joinPrefault() {
  if (prefault_.joinable()) prefault_.join();
}

void RowStore::allocate(Block& b, size_t n) {
  // Aligned to huge pages, which fault in by the handful instead of by the thousand.
  const size_t cap = (std::max(n, kBlockBytes) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::operator new (cap, std::align_val_t{kHugePage});
  platform::advise_huge_pages(p, cap);
  b.data = {static_cast<unsigned char*>(p), &freeBlock};
  b.Capacity = cap;
}

unsigned char* RowStore::reserve(size_t n) {
  if (!blocks_.empty()) {
    Block& b = blocks_[current_];
    if (b.Capacity - b.Used >= n) return b.data.get() + b.Used;
  }
  return nextBlock(n);
}

unsigned char* RowStore::nextBlock(size_t n) {
  // The spare block being faulted in may be the one taken now.
  joinPrefault();
  if (!blocks_.empty()) {
    // The current block holds no row yet only right after Clear: it may be refilled.
    if (blocks_[current_].Used > 0) ++current_;
  }
  if (current_ < blocks_.size() && blocks_[current_].Capacity < n) {
    // A spare block too small for a very long row: the row gets one of its own.
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(current_), Block{});
  }
  if (current_ == blocks_.size()) blocks_.emplace_back();
  Block& b = blocks_[current_];
  if (!b.data) allocate(b, n);
  b.Used = 0;
  b.FirstRow = rowStart_.size();
  // From the second block on the table is large: the next block is made ready beside the
  // fetch, on the other core, instead of page by page as rows land in it.
  if (current_ >= 1 && current_ + 1 == blocks_.size()) {
    Block& spare = blocks_.emplace_back();
    allocate(spare, kBlockBytes);
    prefault_ = std::thread([p = spare.data.get(), cap = spare.Capacity] {
      for (size_t off = 0; off < cap; off += 4096) static_cast<volatile unsigned char*>(p)[off] = 0;
    });
  }
  return blocks_[current_].data.get();
}

void RowStore::commit(size_t n, bool nonFinite) {
  Block& b = blocks_[current_];
  if (nonFinite && nonFinite_ > rowStart_.size()) nonFinite_ = rowStart_.size();
  rowStart_.push_back(static_cast<uint32_t>(b.Used));
  b.Used += n;
}

size_t RowStore::blockOf(size_t row) const {
  auto end = blocks_.begin() + static_cast<std::ptrdiff_t>(current_) + 1;
  auto it = std::upper_bound(blocks_.begin(), end, row,
                             [](size_t r, const Block& b) { return r < b.FirstRow; });
  return static_cast<size_t>(it - blocks_.begin()) - 1;
}

size_t RowStore::Read(size_t i, std::vector<PackedValue>& out) const {
  const Block& b = blocks_[blockOf(i)];
  const unsigned char* bits = b.data.get() + rowStart_[i];
  const unsigned char* p = bits + (cols_.size() + 7) / 8;
  out.resize(cols_.size());
  for (size_t c = 0; c < cols_.size(); ++c) {
    const Column& col = cols_[c];
    PackedValue& v = out[c];
    if ((bits[c / 8] >> (c % 8)) & 1) {
      v = PackedValue{};
      continue;
    }
    v.kind = col.kind;
    v.Scale = col.Scale;
    if (col.width > 0) {
      v.Size = col.width;
    } else if (col.LongText) {
      v.Size = Load<uint32_t>(p);
      p += 4;
    } else {
      v.Size = Load<uint16_t>(p);
      p += 2;
    }
    v.data = p;
    p += v.Size;
  }
  return static_cast<size_t>(p - bits);
}

Timestamp RowStore::TimestampOf(const PackedValue& v) {
  switch (v.kind) {
    case PackedValue::Kind::date:
      return clock_->Date(Load<int32_t>(v.data));
    case PackedValue::Kind::time:
      return clock_->TimeOfDay(Load<uint32_t>(v.data));
    case PackedValue::Kind::timestampUtc:
      return detail::LocalClock::UtcTimestamp(Load<int32_t>(v.data), Load<uint32_t>(v.data + 4));
    case PackedValue::Kind::timeUtc:
      return detail::LocalClock::UtcTimeOfDay(Load<uint32_t>(v.data));
    default:
      return clock_->timestamp(Load<int32_t>(v.data), Load<uint32_t>(v.data + 4));
  }
}

Value RowStore::ValueOf(const PackedValue& v) {
  using K = PackedValue::Kind;
  switch (v.kind) {
    case K::null:
      return Value();
    case K::boolean:
      return Value(v.Boolean());
    case K::integer:
      return Value(Int{v.Integer(), static_cast<uint8_t>(v.Size * 8)});
    case K::decimal:
      return Value(Decimal{v.Integer(), v.Scale});
    case K::float32:
      return Value(Float32{Load<float>(v.data)});
    case K::float64:
      return Value(Load<double>(v.data));
    case K::text:
      return Value(std::string(v.Raw()));
    case K::bytes:
      return Value(Bytes{std::string(v.Raw())});
    case K::date:
    case K::time:
    case K::timestamp:
    case K::timestampUtc:
    case K::timeUtc:
      return Value(TimestampOf(v));
    case K::utf8:
      return Value(encoding::EncodeWindows1252(v.Raw()));  // as Scan delivers text
    case K::decimalText:
    case K::integerText:
      return Value(std::string(v.Raw()));
  }
  return Value();
}

std::string_view RowStore::RowBytes(size_t i) const {
  const size_t bi = blockOf(i);
  const Block& b = blocks_[bi];
  const size_t end =
      i + 1 < rowStart_.size() && (bi == current_ || i + 1 < blocks_[bi + 1].FirstRow)
          ? rowStart_[i + 1]
          : b.Used;
  return {reinterpret_cast<const char*>(b.data.get()) + rowStart_[i], end - rowStart_[i]};
}

std::string_view RowStore::LastRowBytes() const {
  if (rowStart_.empty()) return {};
  const Block& b = blocks_[current_];
  return {reinterpret_cast<const char*>(b.data.get()) + rowStart_.back(),
          b.Used - rowStart_.back()};
}

void RowStore::DropRows(size_t from, const std::vector<bool>& keep) {
  if (from >= rowStart_.size()) return;
  // Rows only move towards the front, into room they or the rows dropped before them held:
  // within one block a plain move, across blocks to where the block before had room left.
  size_t wb = blockOf(from);
  size_t wpos = rowStart_[from];
  size_t w = from;
  const size_t n = rowStart_.size();
  for (size_t i = from, rb = wb; i < n; ++i) {
    while (rb < current_ && i >= blocks_[rb + 1].FirstRow) ++rb;
    if (!keep[i - from]) continue;
    const size_t start = rowStart_[i];
    const size_t end = i + 1 < n && (rb == current_ || i + 1 < blocks_[rb + 1].FirstRow)
                           ? rowStart_[i + 1]
                           : blocks_[rb].Used;
    const size_t len = end - start;
    if (wb < rb && blocks_[wb].Capacity - wpos < len) {
      blocks_[wb].Used = wpos;
      ++wb;
      blocks_[wb].FirstRow = w;
      wpos = 0;
    }
    std::memmove(blocks_[wb].data.get() + wpos, blocks_[rb].data.get() + start, len);
    rowStart_[w++] = static_cast<uint32_t>(wpos);
    wpos += len;
  }
  rowStart_.resize(w);
  blocks_[wb].Used = wpos;
  // Blocks left empty become spare again; the first block stays current even when empty.
  for (size_t b = wb + 1; b <= current_; ++b) blocks_[b].Used = 0;
  current_ = wb;
  if (nonFinite_ >= from) nonFinite_ = SIZE_MAX;
}

void RowStore::DropLast() {
  if (rowStart_.empty()) return;
  blocks_[current_].Used = rowStart_.back();
  rowStart_.pop_back();
  if (nonFinite_ >= rowStart_.size()) nonFinite_ = SIZE_MAX;
}

void RowStore::ReleaseRowsBefore(size_t row) {
  auto release = [](Block& b) {
    b.data.reset();
    b.Capacity = b.Used = 0;
  };
  // No row is packed any more: the spare blocks go first.
  joinPrefault();
  for (size_t b = current_ + 1; b < blocks_.size(); ++b) release(blocks_[b]);
  for (size_t b = 0; b < current_ && blocks_[b + 1].FirstRow <= row; ++b) release(blocks_[b]);
}

size_t RowStore::HeldBytes() const {
  size_t n = rowStart_.capacity() * sizeof(uint32_t);
  for (const Block& b : blocks_) n += b.Capacity;
  return n;
}

void RowStore::Clear() {
  joinPrefault();
  cols_.clear();
  rowStart_.clear();
  current_ = 0;
  if (!blocks_.empty()) blocks_[0].Used = blocks_[0].FirstRow = 0;
  nonFinite_ = SIZE_MAX;
}

}  // namespace brisvane::firebird
