#pragma once
// Internal: reads rows of an output message into Values, with the column layout worked out
// once per statement and one message buffer reused for every row.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "firebird/client.hpp"
#include "firebird/connection.hpp"
#include "firebird/local_time.hpp"

namespace brisvane::firebird::detail {

class RowReader {
 public:
  // Takes the statement's output description (a new reference is kept).
  Status Init(Firebird::IMessageMetadata* meta, FbStatus& st);

  Firebird::IMessageMetadata* Metadata() const { return meta_.get(); }
  unsigned char* Buffer() { return buf_.data(); }
  size_t size() const { return cols_.size(); }
  const std::vector<std::string>& columns() const { return names_; }

  // Converts the message in buffer(); blobs are read in `tra`. `out` is resized to one Value
  // per column and its strings are reused.
  Status Read(std::vector<Value>& out, Firebird::IAttachment* att, Firebird::ITransaction* tra,
              FbStatus& st);
  // Appends the message in buffer() to `out` as one packed row (blobs are read in `tra`).
  Status Pack(RowStore& out, Firebird::IAttachment* att, Firebird::ITransaction* tra, FbStatus& st);

 private:
  enum class Kind : uint8_t {
    text,
    octets,
    varying,
    blobText,
    blobBinary,
    i16,
    i32,
    i64,
    dec16,
    dec32,
    dec64,
    f32,
    f64,
    date,
    time,
    timestamp,
    boolean,
    null,
    unsupported
  };
  struct Column {
    Kind kind;
    int Scale;  // decimals: digits after the point
    unsigned Type;
    unsigned Offset;
    unsigned NullOffset;
    unsigned Length;
  };
  void initPacking();
  Status readBlob(std::string& data, const unsigned char* quad, Firebird::IAttachment* att,
                  Firebird::ITransaction* tra, FbStatus& st);

  Ref<Firebird::IMessageMetadata> meta_;
  std::vector<Column> cols_;
  std::vector<std::string> names_;
  std::vector<unsigned char> buf_;
  std::string segment_;
  // Packing: the store's layout, the largest row without blobs, the first column that cannot
  // be read (size() when none), and the blobs of the row being packed.
  std::vector<RowStore::Column> packed_;
  size_t packMax_ = 0;
  size_t unsupported_ = 0;
  bool hasBlobs_ = false;
  std::vector<std::string> blobs_;
  LocalClock clock_;
};

}  // namespace brisvane::firebird::detail
