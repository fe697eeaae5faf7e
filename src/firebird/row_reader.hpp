#pragma once
// Internal: reads rows of an output message into Values, with the column layout worked out
// once per statement and one message buffer reused for every row.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "encoding/charset.hpp"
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

  // The first column the agent cannot convert (an array, a type it does not know, text in a
  // character set it cannot read): "column X of T is an array, which cannot be sent; ...".
  const std::optional<Error>& Unconvertible() const { return unconvertible_; }

  // A newer server hands its own types to an older client as text (decimal floating point,
  // 128-bit integers) or as the UTC wall time (values with a time zone). Those columns are
  // told by their declared type, given per relation: field name -> (type code, scale) of the
  // system tables.
  struct Declared {
    int Type;
    int Scale;
  };
  // The relations of the columns that may have been handed over so (text and times).
  std::vector<std::string> BoundRelations() const;
  void ApplyDeclared(const std::map<std::string, std::map<std::string, Declared>>& declared);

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
    int128,      // 16 bytes; `Scale` digits after the point
    decFloat16,  // IEEE 754 decimals as the server keeps them
    decFloat34,
    timestampUtc,  // with a time zone: the UTC instant comes first
    timeUtc,
    boundDecFloat,  // handed over as text
    boundInt128,    // handed over as text, the scale applied
    unsupported
  };
  struct Column {
    Kind kind;
    int Scale;  // decimals: digits after the point
    unsigned Type;
    unsigned Offset;
    unsigned NullOffset;
    unsigned Length;
    // Text in a set other than Windows-1252 (or NONE, which is read as Windows-1252).
    bool Convert = false;
    encoding::Charset Charset = encoding::Charset::windows1252;
    unsigned CharsetId = 0;
  };
  void findUnconvertible();
  // The output message asking for UTF-8 where a text column's set has no table of ours; an
  // empty Ref when none needs it.
  Result<Ref<Firebird::IMessageMetadata>> askedInUtf8(Firebird::IMessageMetadata* meta,
                                                      FbStatus& st);
  void initPacking();
  // The value of a column that is converted before it is stored (see Kind), into `out`; false
  // for a decimal float that is NaN or infinite.
  bool converted(const Column& c, const unsigned char* p, std::string& out);
  static bool isText(Kind k) {
    return k == Kind::text || k == Kind::varying || k == Kind::blobText;
  }
  Status readBlob(std::string& data, const unsigned char* quad, Firebird::IAttachment* att,
                  Firebird::ITransaction* tra, FbStatus& st);

  Ref<Firebird::IMessageMetadata> meta_;
  std::vector<Column> cols_;
  std::vector<std::string> names_;
  std::vector<std::string> relations_;  // of each column: its table, when it is a table column
  std::vector<std::string> fields_;     // and its name there
  std::optional<Error> unconvertible_;
  std::vector<unsigned char> buf_;
  std::string segment_;
  // Packing: the store's layout, the largest row without the values that are read or converted
  // before they are stored (blobs, text of other sets, the newer types), and those values of
  // the row being packed.
  std::vector<RowStore::Column> packed_;
  size_t packMax_ = 0;
  bool hasPrepared_ = false;
  std::vector<std::string> prepared_;
  std::string scratch_;
  LocalClock clock_;
};

}  // namespace brisvane::firebird::detail
