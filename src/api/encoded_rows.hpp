#pragma once
// Rows held in their compact JSON object encoding, appended one by one. The export keeps a
// whole table this way instead of as Value trees. Rows gather in blocks of up to 1,000 rows
// (the push batch) or 1 MiB of JSON; a full block is compressed with LZ4, so a table costs a
// fraction of its JSON size in memory, and a batch body is rebuilt by decompressing its block
// straight into the body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::api {

class EncodedRows {
 public:
  // `json_object` is one row's compact JSON text (no validation here).
  void Append(std::string_view jsonObject);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The JSON text of row i (i < size()).
  std::string Row(size_t i) const;
  // The length of row i's JSON text (i < size()).
  size_t RowBytes(size_t i) const {
    const size_t s = isBlockStart(i) ? 0 : ends_[i - 1] + 1;
    return ends_[i] - s;
  }
  // Appends rows [begin, end) joined by ',' (nothing when begin >= end).
  void AppendJoined(std::string& out, size_t begin, size_t end) const;
  // Total JSON bytes of the rows, the separating commas included.
  size_t bytes() const { return bytes_; }
  // Memory held for the rows (blocks, the open block and the row offsets).
  size_t HeldBytes() const;
  void clear();

 private:
  struct Block {
    size_t FirstRow = 0;
    size_t RawSize = 0;       // its rows joined by ','
    bool Compressed = false;  // else `data` is the joined text itself
    std::string data;
  };
  void seal();
  bool isBlockStart(size_t row) const;
  // Index of the block holding a row; blocks_.size() stands for the open block.
  size_t blockOf(size_t row) const;
  size_t firstRowOf(size_t block) const;
  // The joined text of a block, decompressed into `scratch` when needed.
  std::string_view blockText(size_t block, std::string& scratch) const;

  std::vector<Block> blocks_;  // sealed, in row order
  std::string open_;           // rows of the open block joined by ','; reused
  size_t openFirst_ = 0;       // first row of the open block
  std::vector<size_t> ends_;   // per row: end offset within its block's joined text
  size_t bytes_ = 0;
  std::string packBuf_;  // reused for every compression
};

}  // namespace brisvane::api
