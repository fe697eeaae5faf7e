/*
 * Reads rows of a Firebird result from the message buffer, either as Value objects or as compact
 * bytes appended to a RowStore. Init turns the output metadata into column descriptions and sizes
 * the buffer; ApplyDeclared may then correct columns that the server delivers in a substitute
 * type. After that, Read or Pack is called for each row in the buffer. Both return the stored
 * error if a column cannot be converted, and both use converted and readBlob for values that
 * cannot be copied as they are. Changing a column's kind means running findUnconvertible and
 * initPacking again.
 */
#include "firebird/row_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "encoding/windows1252.hpp"
#include "firebird/charset_ids.hpp"
#include "firebird/values.hpp"
#include "firebird/wide_numbers.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

namespace {

// The largest segment the client reads safely in one call.
constexpr unsigned kMaxSegment = 65535;
constexpr unsigned kOctets = 1;
constexpr unsigned kUtf8 = 4;

constexpr unsigned kTimestampTzEx = kSqlTimestampTzEx;
constexpr unsigned kTimeTzEx = kSqlTimeTzEx;
constexpr unsigned kInt128 = kSqlInt128;
constexpr unsigned kTimestampTz = kSqlTimestampTz;
constexpr unsigned kTimeTz = kSqlTimeTz;
constexpr unsigned kDecFloat16 = kSqlDecFloat16;
constexpr unsigned kDecFloat34 = kSqlDecFloat34;
constexpr unsigned kArray = 540;

// Declared types of the system tables (RDB$FIELD_TYPE) that an older client gets handed over.
constexpr int kDeclaredDec16 = 24;
constexpr int kDeclaredDec34 = 25;
constexpr int kDeclaredInt128 = 26;
constexpr int kDeclaredTimeTz = 28;
constexpr int kDeclaredTimestampTz = 29;
constexpr int kDeclaredTimeTzEx = 30;
constexpr int kDeclaredTimestampTzEx = 31;

std::optional<encoding::Charset> charsetOf(unsigned id) {
  return CharsetOfId(id);
}

// Turns null into an empty string and drops padding blanks, so that the names match the keys of
// the map given to ApplyDeclared.
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

using detail::Load;

}  // namespace

// A column that cannot be read does not fail Init: it is recorded by findUnconvertible and
// reported by Read and Pack, which leaves ApplyDeclared the chance to change its kind first.
Status RowReader::Init(IMessageMetadata* meta, FbStatus& st) {
  // The Ref releases what it holds, so it needs a reference of its own. Taking it before Reset
  // also covers being given the metadata already held.
  meta->addRef();
  meta_.Reset(meta);
  unsigned n = meta->getCount(st.get());
  if (st.failed()) return st.error();
  cols_.clear();
  names_.clear();
  relations_.clear();
  fields_.clear();
  unconvertible_.reset();
  cols_.reserve(n);
  names_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    Column c{};
    c.Type = meta->getType(st.get(), i);
    int sub = meta->getSubType(st.get(), i);
    int scale = meta->getScale(st.get(), i);
    unsigned charset = meta->getCharSet(st.get(), i);
    c.Offset = meta->getOffset(st.get(), i);
    c.NullOffset = meta->getNullOffset(st.get(), i);
    c.Length = meta->getLength(st.get(), i);
    const char* alias = meta->getAlias(st.get(), i);
    const char* relation = meta->getRelation(st.get(), i);
    const char* field = meta->getField(st.get(), i);
    if (st.failed()) return st.error();
    names_.emplace_back(alias ? alias : "");
    relations_.push_back(trimmed(relation));
    fields_.push_back(trimmed(field));
    // Decimals are told by the scale alone: the sub-type is unreliable for expressions.
    c.Scale = scale < 0 ? -scale : 0;
    switch (c.Type) {
      case SQL_TEXT:
        // CHAR of OCTETS keeps its trailing blanks, which are data there; other CHAR values lose
        // their padding when read.
        c.kind = charset == kOctets ? Kind::octets : Kind::text;
        break;
      case SQL_VARYING:
        // Text and OCTETS share this kind; the character set id tells them apart where it matters.
        c.kind = Kind::varying;
        break;
      case SQL_BLOB:
        c.kind = sub == 1 ? Kind::blobText : Kind::blobBinary;
        break;
      case SQL_SHORT:
        c.kind = scale < 0 ? Kind::dec16 : Kind::i16;
        break;
      case SQL_LONG:
        c.kind = scale < 0 ? Kind::dec32 : Kind::i32;
        break;
      case SQL_INT64:
        c.kind = scale < 0 ? Kind::dec64 : Kind::i64;
        break;
      case SQL_FLOAT:
        c.kind = Kind::f32;
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        c.kind = Kind::f64;
        break;
      case SQL_TYPE_DATE:
        c.kind = Kind::date;
        break;
      case SQL_TYPE_TIME:
        c.kind = Kind::time;
        break;
      case SQL_TIMESTAMP:
        c.kind = Kind::timestamp;
        break;
      case SQL_BOOLEAN:
        c.kind = Kind::boolean;
        break;
      case SQL_NULL:
        c.kind = Kind::null;
        break;
      case kInt128:
        c.kind = Kind::int128;
        break;
      case kDecFloat16:
        c.kind = Kind::decFloat16;
        break;
      case kDecFloat34:
        c.kind = Kind::decFloat34;
        break;
      case kTimestampTz:
      case kTimestampTzEx:
        // Both forms begin with the UTC date and time. Only those 8 bytes are read, so the zone
        // behind them does not matter; the same holds for the 4 bytes of the time types.
        c.kind = Kind::timestampUtc;
        break;
      case kTimeTz:
      case kTimeTzEx:
        c.kind = Kind::timeUtc;
        break;
      default:
        c.kind = Kind::unsupported;
        break;
    }
    c.CharsetId = charset;
    if (isText(c.kind)) {
      if (auto cs = charsetOf(charset)) {
        c.Charset = *cs;
        // Windows-1252 bytes can be used as stored. Text of other known sets is decoded on the way
        // out.
        c.Convert = *cs != encoding::Charset::windows1252;
      }
    }
    cols_.push_back(c);
  }
  if (auto utf8 = askedInUtf8(meta, st); !utf8) {
    return utf8.error();
  } else if (*utf8) {
    // Starts over with the changed metadata, since types, lengths and offsets must all come from
    // the one the rows are fetched with. This ends because the changed columns are now UTF-8,
    // which CharsetOfId must know. From here on meta_ differs from the metadata the caller passed.
    return Init(utf8->get(), st);
  }
  // Both depend on the final kinds and scales, so they come after the loop and after any restart.
  findUnconvertible();
  initPacking();
  unsigned len = meta->getMessageLength(st.get());
  if (st.failed()) return st.error();
  buf_.assign(len, 0);
  return ok();
}

// Returns an empty Ref when no column needs the change, which Init takes as the sign to go on with
// the metadata it has.
Result<Ref<IMessageMetadata>> RowReader::askedInUtf8(IMessageMetadata* meta, FbStatus& st) {
  // Text of a set we have no table for (the multi-byte ones): the server transliterates it
  // when the output message asks for UTF-8, which holds any of their characters in at most
  // three bytes per byte of theirs.
  Ref<IMetadataBuilder> b;
  for (unsigned i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    // Text blobs are not changed here; one in a set without a table is reported by
    // findUnconvertible.
    if (c.kind != Kind::text && c.kind != Kind::varying) continue;
    if (c.CharsetId == kOctets || charsetOf(c.CharsetId)) continue;
    // The builder is made for the first such column, so ordinary statements do not pay for it.
    if (!b) {
      b.Reset(meta->getBuilder(st.get()));
      if (st.failed()) return st.error();
    }
    // The longest data that fits each type. A VARCHAR of 100 bytes becomes 300, while one of
    // 20,000 would need 60,000 and is held to 32,765.
    const unsigned most = c.kind == Kind::varying ? 32765 : 32767;
    b->setCharSet(st.get(), i, kUtf8);
    b->setLength(st.get(), i, std::min(c.Length * 3, most));
    if (st.failed()) return st.error();
  }
  if (!b) return Ref<IMessageMetadata>();
  Ref<IMessageMetadata> out(b->getMetadata(st.get()));
  if (st.failed()) return st.error();
  return out;
}

// Keeps an error for the first column that cannot be sent and stops there. It starts by clearing
// the old one, so it can be repeated after kinds change.
void RowReader::findUnconvertible() {
  unconvertible_.reset();
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    std::string what;
    if (c.kind == Kind::unsupported) {
      what = c.Type == kArray ? "is an array, which cannot be sent"
                              : fmt::format("has type {}, which cannot be sent", c.Type);
    } else if (isText(c.kind) && c.CharsetId != kOctets && !charsetOf(c.CharsetId)) {
      // (A VARCHAR of OCTETS is read as the bytes stored, as before sets were told apart.)
      const char* name = UnreadableCharsetName(c.CharsetId);
      what = name != nullptr
                 ? fmt::format("is text in character set {}, which the agent cannot read", name)
                 : fmt::format("is text in character set number {}, which the agent cannot read",
                               c.CharsetId);
    } else {
      continue;
    }
    unconvertible_ = Error(fmt::format("column {} of {} {}; leave it out of the mapping", names_[i],
                                       relations_[i], what));
    return;
  }
}

// Names, once each and in column order, the tables whose declared types are worth looking up:
// those with a column in a type that may stand in for a newer one. Expressions have no table name
// and are skipped.
std::vector<std::string> RowReader::BoundRelations() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Kind k = cols_[i].kind;
    if ((k != Kind::varying && k != Kind::timestamp && k != Kind::time) || relations_[i].empty())
      continue;
    if (std::find(out.begin(), out.end(), relations_[i]) == out.end()) out.push_back(relations_[i]);
  }
  return out;
}

// Takes declared types by table name, then field name, and replaces the kind of columns that
// arrive as a substitute: decimal floats and 128-bit integers as VARCHAR, zoned values as plain
// timestamps or times. Columns not found keep their kind. Call it after Init and before the first
// row is packed, because it changes the packed layout.
void RowReader::ApplyDeclared(
    const std::map<std::string, std::map<std::string, Declared>>& declared) {
  for (size_t i = 0; i < cols_.size(); ++i) {
    Column& c = cols_[i];
    auto rel = declared.find(relations_[i]);
    if (rel == declared.end()) continue;
    auto f = rel->second.find(fields_[i]);
    if (f == rel->second.end()) continue;
    const Declared& d = f->second;
    if (c.kind == Kind::varying && (d.Type == kDeclaredDec16 || d.Type == kDeclaredDec34)) {
      c.kind = Kind::boundDecFloat;
    } else if (c.kind == Kind::varying && d.Type == kDeclaredInt128) {
      c.kind = Kind::boundInt128;
      // The VARCHAR itself carries no scale, so it comes from the declaration, turned positive: -4
      // becomes 4.
      c.Scale = d.Scale < 0 ? -d.Scale : 0;
    } else if (c.kind == Kind::timestamp &&
               (d.Type == kDeclaredTimestampTz || d.Type == kDeclaredTimestampTzEx)) {
      c.kind = Kind::timestampUtc;
    } else if (c.kind == Kind::time && (d.Type == kDeclaredTimeTz || d.Type == kDeclaredTimeTzEx)) {
      c.kind = Kind::timeUtc;
    } else {
      continue;
    }
    // A column that is now a number must not take the text decoding path, which Read tests before
    // it looks at the kind.
    c.Convert = false;
  }
  // A VARCHAR recorded as unreadable for its character set may have become a number, and the
  // packed form follows the new kind.
  findUnconvertible();
  initPacking();
}

// Writes a non-null value to out as text: numbers in plain decimal form, text decoded from the
// column's set. False means that the value has no such form. Blobs are not for this function, as
// their slot holds only an id; the callers read and decode them separately.
bool RowReader::converted(const Column& c, const unsigned char* p, std::string& out) {
  switch (c.kind) {
    case Kind::int128:
      out = Int128Text(p, c.Scale);
      return true;
    case Kind::decFloat16:
    case Kind::decFloat34:
      return DecFloatText(p, c.kind == Kind::decFloat34, out);
    case Kind::boundDecFloat:
    case Kind::boundInt128: {
      std::string_view text(reinterpret_cast<const char*>(p + 2), Load<uint16_t>(p));
      return PlainDecimalText(text, out);
    }
    default: {
      // Text of another set: the stored bytes as Read and Pack take them, then decoded.
      std::string_view raw;
      if (c.kind == Kind::text) {
        size_t n = c.Length;
        while (n > 0 && p[n - 1] == ' ') --n;
        raw = std::string_view(reinterpret_cast<const char*>(p), n);
      } else if (c.kind == Kind::varying) {
        raw = std::string_view(reinterpret_cast<const char*>(p + 2), Load<uint16_t>(p));
      } else {
        raw = std::string_view(reinterpret_cast<const char*>(p), c.Length);
      }
      out.clear();
      encoding::AppendDecoded(out, raw, c.Charset);
      return true;
    }
  }
}

// Fills out with one Value per column, reusing those it already holds. On an error, the columns
// before the failing one have already been overwritten.
Status RowReader::Read(std::vector<Value>& out, IAttachment* att, ITransaction* tra, FbStatus& st) {
  if (unconvertible_) return *unconvertible_;
  out.resize(cols_.size());
  const unsigned char* msg = buf_.data();
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    Value& v = out[i];
    // Checked before the data is touched, because the slot of a NULL holds no value to interpret.
    if (Load<int16_t>(msg + c.NullOffset) != 0 || c.kind == Kind::null) {
      v = Value();
      continue;
    }
    const unsigned char* p = msg + c.Offset;
    if (c.Convert && c.kind != Kind::blobText) {
      // Values keep the Windows-1252 form that every reader of them expects; the export
      // of a plain table takes the UTF-8 text through Pack instead.
      converted(c, p, scratch_);
      std::string bytes = encoding::EncodeWindows1252(scratch_);
      if (c.kind == Kind::text) {
        SetText(v, bytes.data(), bytes.size());
      } else {
        // VARCHAR is handed over as bytes here too, the same as when it needs no conversion.
        SetBytes(v, bytes.data(), bytes.size());
      }
      continue;
    }
    switch (c.kind) {
      case Kind::text: {
        size_t n = c.Length;
        while (n > 0 && p[n - 1] == ' ') --n;
        SetText(v, reinterpret_cast<const char*>(p), n);
        break;
      }
      case Kind::octets:
        SetBytes(v, reinterpret_cast<const char*>(p), c.Length);
        break;
      case Kind::varying:
        SetBytes(v, reinterpret_cast<const char*>(p + 2), Load<uint16_t>(p));
        break;
      case Kind::blobText:
      case Kind::blobBinary: {
        // The blob is read straight into the string inside v, so long values are not copied again.
        std::string& data = c.kind == Kind::blobText ? PrepareText(v) : PrepareBytes(v);
        Status s = readBlob(data, p, att, tra, st);
        if (!s) return std::move(s.error()).wrap(fmt::format("column {}", names_[i]));
        if (c.Convert) {
          scratch_.clear();
          encoding::AppendDecoded(scratch_, data, c.Charset);
          data = encoding::EncodeWindows1252(scratch_);
        }
        break;
      }
      case Kind::int128:
      case Kind::boundInt128: {
        if (!converted(c, p, scratch_)) {
          return Error(fmt::format("column {}: not a number: {}", names_[i], scratch_));
        }
        // Within 64 bits the usual integer or decimal; beyond, the plain text.
        int64_t unscaled = 0;
        // Rebuilds the unscaled integer by removing the point and padding to the column's scale.
        // With scale 2, "-0.5" has one decimal, becomes "-05", then "-050", and reads as -50.
        std::string digits = scratch_;
        if (size_t dot = digits.find('.'); dot != std::string::npos) {
          digits.erase(dot, 1);
          digits.append(static_cast<size_t>(c.Scale) - (scratch_.size() - dot - 1), '0');
        } else if (c.Scale > 0 && digits != "0") {
          // Without a point all decimals are missing: "5" at scale 2 becomes "500". Zero needs no
          // padding.
          digits.append(static_cast<size_t>(c.Scale), '0');
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unscaled);
        // Fails when the digits exceed 64 bits; the value then stays exact as text instead of
        // being cut.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
          SetText(v, scratch_.data(), scratch_.size());
        } else if (c.Scale > 0) {
          v = Decimal{unscaled, c.Scale};
        } else {
          v = Int{unscaled, 64};
        }
        break;
      }
      case Kind::decFloat16:
      case Kind::decFloat34:
      case Kind::boundDecFloat:
        if (converted(c, p, scratch_)) {
          SetText(v, scratch_.data(), scratch_.size());
        } else {
          // No JSON form, as for a float that is NaN: the row cannot be sent.
          v = std::numeric_limits<double>::quiet_NaN();
        }
        break;
      case Kind::timestampUtc:
        // The date is in the first 4 bytes and the time in the next 4.
        v = LocalClock::UtcTimestamp(Load<int32_t>(p), Load<uint32_t>(p + 4));
        break;
      case Kind::timeUtc:
        v = LocalClock::UtcTimeOfDay(Load<uint32_t>(p));
        break;
      case Kind::i16:
        v = Int{Load<int16_t>(p), 16};
        break;
      case Kind::i32:
        v = Int{Load<int32_t>(p), 32};
        break;
      case Kind::i64:
        v = Int{Load<int64_t>(p), 64};
        break;
      case Kind::dec16:
        v = Decimal{Load<int16_t>(p), c.Scale};
        break;
      case Kind::dec32:
        v = Decimal{Load<int32_t>(p), c.Scale};
        break;
      case Kind::dec64:
        v = Decimal{Load<int64_t>(p), c.Scale};
        break;
      case Kind::f32:
        v = Float32{Load<float>(p)};
        break;
      case Kind::f64:
        v = Load<double>(p);
        break;
      case Kind::date:
        // The non-static clock_ methods give local times, unlike the UTC kinds above, and keep the
        // offsets of days already seen from row to row.
        v = clock_.Date(Load<int32_t>(p));
        break;
      case Kind::time:
        v = clock_.TimeOfDay(Load<uint32_t>(p));
        break;
      case Kind::timestamp:
        v = clock_.timestamp(Load<int32_t>(p), Load<uint32_t>(p + 4));
        break;
      case Kind::boolean:
        v = p[0] != 0;
        break;
      case Kind::null:
        break;
      case Kind::unsupported:
        return Error(fmt::format("column {}: unsupported column type {}", names_[i], c.Type));
    }
  }
  return ok();
}

// Replaces data with the whole content of the blob whose id is stored at quad. segment_ is kept
// between calls, so the read buffer is not allocated anew for each blob.
Status RowReader::readBlob(std::string& data, const unsigned char* quad, IAttachment* att,
                           ITransaction* tra, FbStatus& st) {
  ISC_QUAD id;
  std::memcpy(&id, quad, sizeof id);
  Ref<IBlob> blob(att->openBlob(st.get(), tra, &id, 0, nullptr));
  if (st.failed()) return st.error();
  data.clear();
  segment_.resize(kMaxSegment);
  for (;;) {
    unsigned got = 0;
    // A segment longer than the buffer arrives in pieces. Those are appended like whole segments;
    // only RESULT_NO_DATA ends the loop.
    int r = blob->getSegment(st.get(), kMaxSegment, segment_.data(), &got);
    if (st.failed()) return st.error();
    if (r == IStatus::RESULT_NO_DATA) break;
    data.append(segment_.data(), got);
  }
  blob->close(st.get());
  if (st.failed()) return st.error();
  // The successful close has released the blob, so the Ref must not do so again.
  blob.Take();
  return ok();
}

// Derives the packed form of each column and packMax_, the most bytes a row can take apart from
// its long values. For INTEGER, DOUBLE and VARCHAR(20) in a single-byte set that is 1 byte of null
// bits + 4 + 8 + (2 + 20) = 35.
void RowReader::initPacking() {
  using K = PackedValue::Kind;
  packed_.clear();
  hasPrepared_ = false;
  packMax_ = (cols_.size() + 7) / 8;
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    // Starts as a null column of width 0, which is what null and unsupported kinds keep.
    RowStore::Column p{K::null, static_cast<uint8_t>(c.Scale), 0, false};
    switch (c.kind) {
      case Kind::text:
        p.kind = K::text;
        break;
      case Kind::octets:
      case Kind::varying:
        p.kind = K::bytes;
        break;
      case Kind::blobText:
      case Kind::blobBinary:
        p.kind = c.kind == Kind::blobText ? K::text : K::bytes;
        // LongText values have a 4-byte length in the row and are prepared by Pack before it
        // reserves space.
        p.LongText = true;
        break;
      case Kind::int128:
      case Kind::boundInt128:
        p.kind = c.Scale > 0 ? K::decimalText : K::integerText;
        p.LongText = true;
        break;
      case Kind::decFloat16:
      case Kind::decFloat34:
      case Kind::boundDecFloat:
        p.kind = K::decimalText;
        p.LongText = true;
        break;
      case Kind::timestampUtc:
        p.kind = K::timestampUtc;
        // Each width must equal the number of bytes Pack copies for the kind, or packMax_ would no
        // longer bound the row.
        p.width = 8;
        break;
      case Kind::timeUtc:
        p.kind = K::timeUtc;
        p.width = 4;
        break;
      case Kind::i16:
      case Kind::i32:
      case Kind::i64:
        p.kind = K::integer;
        p.width = static_cast<uint8_t>(c.kind == Kind::i16 ? 2 : c.kind == Kind::i32 ? 4 : 8);
        break;
      case Kind::dec16:
      case Kind::dec32:
      case Kind::dec64:
        p.kind = K::decimal;
        p.width = static_cast<uint8_t>(c.kind == Kind::dec16 ? 2 : c.kind == Kind::dec32 ? 4 : 8);
        break;
      case Kind::f32:
        p.kind = K::float32;
        p.width = 4;
        break;
      case Kind::f64:
        p.kind = K::float64;
        p.width = 8;
        break;
      case Kind::date:
        p.kind = K::date;
        p.width = 4;
        break;
      case Kind::time:
        p.kind = K::time;
        p.width = 4;
        break;
      case Kind::timestamp:
        p.kind = K::timestamp;
        p.width = 8;
        break;
      case Kind::boolean:
        p.kind = K::boolean;
        p.width = 1;
        break;
      case Kind::null:
      case Kind::unsupported:
        break;
    }
    // Overrides the kind chosen above: converted text is packed as UTF-8, whether it came from
    // CHAR, VARCHAR or a blob. Its decoded length can differ from the stored one, hence LongText.
    if (c.Convert) {
      p.kind = K::utf8;
      p.LongText = true;
    }
    if (p.LongText) {
      hasPrepared_ = true;  // its length is known once read or converted
    } else if (p.kind == K::text || p.kind == K::bytes) {
      packMax_ += 2 + c.Length;
    } else {
      packMax_ += p.width;
    }
    packed_.push_back(p);
  }
  // One string per column, so both passes of Pack can use the column index. They live as long as
  // the layout, and later rows can reuse their memory.
  prepared_.assign(hasPrepared_ ? cols_.size() : 0, std::string());
}

// Appends the current row in two passes: the first prepares long values and adds up the space, the
// second writes null bits and values into one reserved block. Nothing is committed if preparing
// fails.
Status RowReader::Pack(RowStore& out, IAttachment* att, ITransaction* tra, FbStatus& st) {
  if (unconvertible_) return *unconvertible_;
  if (out.empty()) {
    // The first row gives the store its layout. Later rows are checked only by their number of
    // columns, so rows with other kinds must not be mixed into it.
    out.cols_ = packed_;
  } else if (out.cols_.size() != packed_.size()) {
    return Error("the row store holds rows of another statement");
  }
  const unsigned char* msg = buf_.data();
  size_t need = packMax_;
  bool nonFinite = false;
  if (hasPrepared_) {
    for (size_t i = 0; i < cols_.size(); ++i) {
      const Column& c = cols_[i];
      // A NULL leaves the previous row's text in prepared_. The second pass tests for NULL before
      // looking there, so it is not used.
      if (!packed_[i].LongText || Load<int16_t>(msg + c.NullOffset) != 0) continue;
      std::string& value = prepared_[i];
      if (c.kind == Kind::blobText || c.kind == Kind::blobBinary) {
        Status s = readBlob(value, msg + c.Offset, att, tra, st);
        if (!s) return std::move(s.error()).wrap(fmt::format("column {}", names_[i]));
        if (c.Convert) {
          scratch_.clear();
          encoding::AppendDecoded(scratch_, value, c.Charset);
          value.swap(scratch_);
        }
      } else if (!converted(c, msg + c.Offset, value)) {
        // Bad text for an integer is an error, while a decimal float without a finite value only
        // marks the row.
        if (c.kind == Kind::boundInt128) {
          return Error(fmt::format("column {}: not a number: {}", names_[i], value));
        }
        nonFinite = true;  // a decimal float that is NaN or infinite
      }
      if (value.size() > UINT32_MAX)
        return Error(fmt::format("column {}: value too long", names_[i]));
      // The 4 bytes are the length written before the value.
      need += 4 + value.size();
    }
  }

  unsigned char* const row = out.reserve(need);
  // One bit per column, set for NULL; the values follow in column order.
  const size_t nBits = (cols_.size() + 7) / 8;
  std::memset(row, 0, nBits);
  unsigned char* p = row + nBits;
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    if (Load<int16_t>(msg + c.NullOffset) != 0 || c.kind == Kind::null) {
      // Column 10 sets bit 2 of byte 1. A NULL takes no space beyond its bit, so a reader of the
      // row has to check the bits to find later values.
      row[i / 8] = static_cast<unsigned char>(row[i / 8] | (1u << (i % 8)));
      continue;
    }
    const unsigned char* src = msg + c.Offset;
    if (packed_[i].LongText) {
      const std::string& b = prepared_[i];
      const uint32_t n = static_cast<uint32_t>(b.size());
      std::memcpy(p, &n, 4);
      std::memcpy(p + 4, b.data(), n);
      p += 4 + n;
      continue;
    }
    switch (c.kind) {
      case Kind::text: {
        // Trailing blanks are dropped as in Read, so the bytes written may be fewer than packMax_
        // allowed for.
        uint16_t n = static_cast<uint16_t>(c.Length);
        while (n > 0 && src[n - 1] == ' ') --n;
        std::memcpy(p, &n, 2);
        std::memcpy(p + 2, src, n);
        p += 2 + n;
        break;
      }
      case Kind::octets: {
        uint16_t n = static_cast<uint16_t>(c.Length);
        std::memcpy(p, &n, 2);
        std::memcpy(p + 2, src, n);
        p += 2 + n;
        break;
      }
      case Kind::varying: {
        // The message's own form: a 2-byte length, then the bytes.
        const size_t n = 2 + Load<uint16_t>(src);
        std::memcpy(p, src, n);
        p += n;
        break;
      }
      case Kind::i16:
      case Kind::dec16:
        std::memcpy(p, src, 2);
        p += 2;
        break;
      case Kind::i32:
      case Kind::dec32:
      case Kind::date:
      case Kind::time:
      case Kind::timeUtc:
        // Copied in the server's encoding without applying a zone; the packed kind tells local
        // values from UTC ones.
        std::memcpy(p, src, 4);
        p += 4;
        break;
      case Kind::f32:
        // The value is stored all the same; the flag gathers over all columns and goes to the
        // store with the row.
        nonFinite |= !std::isfinite(Load<float>(src));
        std::memcpy(p, src, 4);
        p += 4;
        break;
      case Kind::f64:
        nonFinite |= !std::isfinite(Load<double>(src));
        std::memcpy(p, src, 8);
        p += 8;
        break;
      case Kind::i64:
      case Kind::dec64:
      case Kind::timestamp:
      case Kind::timestampUtc:
        std::memcpy(p, src, 8);
        p += 8;
        break;
      case Kind::boolean:
        *p++ = src[0];
        break;
      default:  // null, unsupported, and the values prepared above
        break;
    }
  }
  // Commits the bytes really written, at most the amount reserved, together with the non-finite
  // mark.
  out.commit(static_cast<size_t>(p - row), nonFinite);
  return ok();
}

}  // namespace brisvane::firebird::detail
