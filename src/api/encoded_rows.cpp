/*
 * Packs JSON row texts into LZ4 blocks and cuts any range of rows back out. Append fills the open
 * block and seals it before a row that would pass a limit; reads locate a block with blockOf, take
 * its joined text and slice it by ends_. Those offsets count from the start of the row's own
 * block: its first row begins at 0, any other one byte after its predecessor's end, past the
 * comma. blocks_, open_, openFirst_ and ends_ describe the same rows and must change together.
 */
#include "api/encoded_rows.hpp"

#include <algorithm>

#include <lz4.h>

namespace brisvane::api {
namespace {

// Equal to kPushBatchSize, so a full batch can coincide with one block and take the direct path in
// AppendJoined.
constexpr size_t kBlockRows = 1000;
constexpr size_t kBlockBytes = size_t{1} << 20;

}  // namespace

void EncodedRows::Append(std::string_view jsonObject) {
  const size_t inOpen = ends_.size() - openFirst_;
  // The 1 is the joining comma: 1,048,570 bytes held plus a 6-byte row makes 1,048,577, one over
  // the limit, and seals. An empty block is never sealed, so an oversized row gets a block to
  // itself.
  if (inOpen > 0 && (inOpen >= kBlockRows || open_.size() + 1 + jsonObject.size() > kBlockBytes)) {
    seal();
  }
  // Counts the comma between blocks too, though no block stores it: rows of 10 and 20 bytes make
  // 31.
  if (!ends_.empty()) ++bytes_;
  bytes_ += jsonObject.size();
  if (ends_.size() > openFirst_) open_.push_back(',');
  open_.append(jsonObject);
  ends_.push_back(open_.size());
}

void EncodedRows::seal() {
  Block b;
  b.FirstRow = openFirst_;
  b.RawSize = open_.size();
  if (open_.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    const int raw = static_cast<int>(open_.size());
    packBuf_.resize(static_cast<size_t>(LZ4_compressBound(raw)));
    const int n =
        LZ4_compress_default(open_.data(), packBuf_.data(), raw, static_cast<int>(packBuf_.size()));
    // LZ4 returns 0 on failure; that, or a result no smaller than the input, leaves the block as
    // plain text.
    if (n > 0 && static_cast<size_t>(n) < open_.size()) {
      b.data.assign(packBuf_.data(), static_cast<size_t>(n));
      b.Compressed = true;
    }
  }
  // Copied, not moved, so open_ keeps its room for the next block.
  if (!b.Compressed) b.data = open_;
  blocks_.push_back(std::move(b));
  openFirst_ = ends_.size();
  open_.clear();
}

size_t EncodedRows::blockOf(size_t row) const {
  if (row >= openFirst_) return blocks_.size();
  // Finds the first block starting after the row and steps one back. With blocks starting at 0,
  // 1000 and 2000, row 1500 stops at index 2 and gives 1.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), row,
                             [](size_t r, const Block& b) { return r < b.FirstRow; });
  return static_cast<size_t>(it - blocks_.begin()) - 1;
}

bool EncodedRows::isBlockStart(size_t row) const {
  if (row >= openFirst_) return row == openFirst_;
  return blocks_[blockOf(row)].FirstRow == row;
}

size_t EncodedRows::firstRowOf(size_t block) const {
  return block == blocks_.size() ? openFirst_ : blocks_[block].FirstRow;
}

// The view points into this object or into `scratch`, so it holds only until either changes.
std::string_view EncodedRows::blockText(size_t block, std::string& scratch) const {
  if (block == blocks_.size()) return open_;
  const Block& b = blocks_[block];
  if (!b.Compressed) return b.data;
  scratch.resize(b.RawSize);
  LZ4_decompress_safe(b.data.data(), scratch.data(), static_cast<int>(b.data.size()),
                      static_cast<int>(b.RawSize));
  return scratch;
}

std::string EncodedRows::Row(size_t i) const {
  const size_t b = blockOf(i);
  std::string scratch;
  std::string_view text = blockText(b, scratch);
  const size_t s = i == firstRowOf(b) ? 0 : ends_[i - 1] + 1;
  return std::string(text.substr(s, ends_[i] - s));
}

void EncodedRows::AppendJoined(std::string& out, size_t begin, size_t end) const {
  if (end > ends_.size()) end = ends_.size();
  if (begin >= end) return;
  std::string scratch;
  for (size_t b = blockOf(begin); begin < end; ++b) {
    // The row after block b's last: the next block's first, openFirst_ for the last sealed block,
    // or the row count for the open one.
    const size_t next = b + 1 < blocks_.size() ? blocks_[b + 1].FirstRow
                        : b < blocks_.size()   ? openFirst_
                                               : ends_.size();
    const size_t stop = std::min(end, next);
    const size_t s = begin == firstRowOf(b) ? 0 : ends_[begin - 1] + 1;
    const size_t e = ends_[stop - 1];
    if (b < blocks_.size() && blocks_[b].Compressed && s == 0 && e == blocks_[b].RawSize) {
      // A whole block, as in every full batch: straight into the body.
      const Block& blk = blocks_[b];
      const size_t at = out.size();
      out.resize(at + blk.RawSize);
      LZ4_decompress_safe(blk.data.data(), out.data() + at, static_cast<int>(blk.data.size()),
                          static_cast<int>(blk.RawSize));
    } else {
      out.append(blockText(b, scratch).substr(s, e - s));
    }
    // Neither block stores the comma between them, so it is put back here. Rows 1500 to 2300 over
    // a block ending at 2000 are two slices with one comma added.
    if (stop < end) out.push_back(',');
    begin = stop;
  }
}

size_t EncodedRows::HeldBytes() const {
  size_t n = open_.capacity() + ends_.capacity() * sizeof(size_t);
  for (const Block& b : blocks_) n += b.data.capacity();
  return n;
}

// packBuf_ is left alone, as it holds only scratch space that seal resizes before use.
void EncodedRows::clear() {
  blocks_.clear();
  open_.clear();
  openFirst_ = 0;
  ends_.clear();
  bytes_ = 0;
}

}  // namespace brisvane::api
