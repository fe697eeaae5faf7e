/*
 * Turns positional arguments into the message buffer and metadata that a Firebird statement takes
 * as input. Build makes three passes over the parameters: it converts the arguments that must
 * travel in another form, describes each parameter to a metadata builder, then writes the values
 * at the offsets of the finished metadata. The passes share the sent, inUtf8 and asBlob lists,
 * indexed by parameter, so their order is fixed. Long strings and strings for BLOB targets are
 * written as blobs on the way, and only their ids go into the buffer.
 */
#include "firebird/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "encoding/windows1252.hpp"
#include "firebird/charset_ids.hpp"
#include "firebird/local_time.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

namespace {

constexpr unsigned kMaxSegment = 65535;
// The longest string a VARCHAR parameter carries; longer ones travel as blobs.
constexpr size_t kMaxVarying = 32765;
constexpr unsigned kCharsetNone = 0;
constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;

// Copies bytes instead of casting the pointer, so p needs no alignment for T.
template <class T>
void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::string_view stringOf(const Value& v) {
  return v.IsText() ? std::string_view(v.AsText()) : std::string_view(v.AsBytes().data);
}

// Creates a blob in the given transaction, writes data in segments and leaves the new blob's id in
// id. Empty data gives a blob without segments.
Status writeBlob(std::string_view data, IAttachment* att, ITransaction* tra, ISC_QUAD& id,
                 FbStatus& st) {
  Ref<IBlob> blob(att->createBlob(st.get(), tra, &id, 0, nullptr));
  if (st.failed()) return st.error();
  // Larger segments are silently cut to their length modulo 65,536.
  for (size_t pos = 0; pos < data.size(); pos += kMaxSegment) {
    // For 70,000 bytes this makes segments of 65,535 and 4,465.
    size_t n = std::min<size_t>(kMaxSegment, data.size() - pos);
    blob->putSegment(st.get(), static_cast<unsigned>(n), data.data() + pos);
    if (st.failed()) return st.error();
  }
  blob->close(st.get());
  if (st.failed()) return st.error();
  // A successful close has already released the interface, so the Ref must let go of it without a
  // second release. On the error returns above, the Ref still owns it.
  blob.Take();
  return ok();
}

// Targets for which a float argument is sent as text even when NumbersAsText is off.
bool isNewerNumber(unsigned type) {
  return type == kSqlDecFloat16 || type == kSqlDecFloat34 || type == kSqlInt128;
}

bool isZoned(unsigned type) {
  return type == kSqlTimestampTz || type == kSqlTimestampTzEx || type == kSqlTimeTz ||
         type == kSqlTimeTzEx;
}

// A timestamp as the server reads a value with a time zone: its own clock and offset.
std::string zonedText(const Timestamp& t) {
  Timestamp::Fields f = t.fields();
  // The sign is printed separately, so the division works on the magnitude: -12600 gives 3 hours
  // and 210 % 60 = 30 minutes, hence "-03:30".
  const int32_t off = t.Offset < 0 ? -t.Offset : t.Offset;
  std::string clock =
      fmt::format("{:02}:{:02}:{:02}.{:04} {}{:02}:{:02}", f.Hour, f.Minute, f.Second,
                  t.Nanos / 100000, t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  // Year 0 marks a time of day, which carries no date.
  if (f.Year == 0) return clock;
  return fmt::format("{:04}-{:02}-{:02} {}", f.Year, f.Month, f.day, clock);
}

}  // namespace

Status InputMessage::Build(IStatement* stmt, std::span<const Value> args, IAttachment* att,
                           ITransaction* tra, FbStatus& st) {
  Ref<IMessageMetadata> in(stmt->getInputMetadata(st.get()));
  if (st.failed()) return st.error();
  unsigned count = in->getCount(st.get());
  if (st.failed()) return st.error();
  if (count != args.size()) {
    return Error(
        fmt::format("statement has {} parameters but {} arguments were given", count, args.size()));
  }
  // Drops the message of an earlier Build first, so a statement without parameters leaves
  // Metadata() and Buffer() null.
  meta_.Reset();
  buf_.clear();
  if (count == 0) return ok();

  Ref<IMetadataBuilder> b(in->getBuilder(st.get()));
  if (st.failed()) return st.error();
  std::vector<bool> asBlob(count, false);
  // Arguments sent as other text than their own: text for a column in another character set,
  // numbers and timestamps that the server converts exactly only from text.
  std::vector<std::optional<Value>> sent(count);
  // Text for a column of a set we have no table for, sent as UTF-8 for the server to
  // transliterate.
  std::vector<bool> inUtf8(count, false);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned type = in->getType(st.get(), i);
    const int sub = in->getSubType(st.get(), i);
    const unsigned charset = in->getCharSet(st.get(), i);
    if (st.failed()) return st.error();
    const Value& a = args[i];
    if (a.IsText() || a.IsBytes()) {
      // Empty when there is no table for the column's character set; OCTETS is told apart by its
      // id below.
      auto cs = CharsetOfId(charset);
      const bool textTarget =
          type == SQL_TEXT || type == SQL_VARYING || (type == SQL_BLOB && sub == 1);
      if (a.IsText() && !cs && charset != kCharsetOctets &&
          (type == SQL_TEXT || type == SQL_VARYING)) {
        inUtf8[i] = true;
        if (!TextIsUtf8) sent[i] = Value(encoding::DecodeWindows1252(a.AsText()));
      } else if (TextIsUtf8 && a.IsText()) {
        // Where the target is not text, or its set has no table, the text falls back to
        // Windows-1252, the form it has when TextIsUtf8 is off.
        const encoding::Charset to = textTarget && cs ? *cs : encoding::Charset::windows1252;
        sent[i] = Value(Bytes{encoding::Encode(a.AsText(), to)});
      } else if (textTarget && cs && *cs != encoding::Charset::windows1252) {
        // Our text is Windows-1252, as the ERP's; a column of another set gets it in that set.
        std::string bytes = encoding::Encode(encoding::DecodeWindows1252(stringOf(a)), *cs);
        sent[i] = a.IsText() ? Value(std::move(bytes)) : Value(Bytes{std::move(bytes)});
      }
    } else if (a.kind() == Value::Kind::float64 || a.kind() == Value::Kind::float32) {
      if (isNewerNumber(type) || (NumbersAsText && type == SQL_VARYING)) {
        sent[i] = Value(Bytes{ToText(a)});
      }
    } else if (a.kind() == Value::Kind::timestamp && isZoned(type)) {
      sent[i] = Value(Bytes{zonedText(a.AsTimestamp())});
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    // Describing and storing must both pick the converted value when there is one; otherwise the
    // declared length and the bytes written would disagree.
    const Value& a = sent[i] ? *sent[i] : args[i];
    // Replaces the target's description with the argument's own. The sub-type is cleared because
    // the target's would no longer fit the new type.
    auto set = [&](unsigned type, unsigned length, int scale = 0) {
      b->setType(st.get(), i, type);
      b->setSubType(st.get(), i, 0);
      b->setLength(st.get(), i, length);
      b->setScale(st.get(), i, scale);
    };
    switch (a.kind()) {
      case Value::Kind::null:
        break;  // the target's own type, sent as NULL
      case Value::Kind::boolean:
        set(SQL_BOOLEAN, 1);
        break;
      case Value::Kind::integer:
        set(SQL_INT64, 8);
        break;
      case Value::Kind::float32:
        set(SQL_FLOAT, 4);
        break;
      case Value::Kind::float64:
        set(SQL_DOUBLE, 8);
        break;
      // The scale is negated for the server: 12.34 is held as 1234 with scale 2 and described as
      // INT64 with scale -2.
      case Value::Kind::decimal:
        set(SQL_INT64, 8, -a.AsDecimal().Scale);
        break;
      case Value::Kind::text:
      case Value::Kind::bytes: {
        size_t n = stringOf(a).size();
        unsigned target = in->getType(st.get(), i);
        if (st.failed()) return st.error();
        if (target == SQL_BLOB) {
          // Only the id is stored in the message, whatever the length of the string.
          asBlob[i] = true;  // keep the column's blob description
        } else if (n > kMaxVarying) {
          asBlob[i] = true;
          set(SQL_BLOB, sizeof(ISC_QUAD));
          b->setCharSet(st.get(), i, kCharsetNone);
        } else {
          set(SQL_VARYING, static_cast<unsigned>(std::max<size_t>(n, 1)));
          // Tagged NONE the bytes are stored as given; any other tag makes the server
          // transliterate them.
          b->setCharSet(st.get(), i, inUtf8[i] ? kCharsetUtf8 : kCharsetNone);
        }
        break;
      }
      case Value::Kind::timestamp:
        // The same year-0 test decides the layout in the storing pass; both must agree, as a TIME
        // slot is smaller than a TIMESTAMP slot.
        if (a.AsTimestamp().fields().Year == 0) {
          set(SQL_TYPE_TIME, sizeof(ISC_TIME));
        } else {
          set(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
        }
        break;
      default:
        return Error(
            fmt::format("parameter {}: unsupported argument kind {}", i + 1, KindName(a.kind())));
    }
    if (st.failed()) return st.error();
  }
  // Offsets exist only once all parameters are described, so the buffer is sized and filled from
  // this metadata and not from the statement's own.
  meta_.Reset(b->getMetadata(st.get()));
  if (st.failed()) return st.error();
  unsigned len = meta_->getMessageLength(st.get());
  if (st.failed()) return st.error();
  buf_.assign(len, 0);

  for (unsigned i = 0; i < count; ++i) {
    const Value& a = sent[i] ? *sent[i] : args[i];
    unsigned off = meta_->getOffset(st.get(), i);
    unsigned nullOff = meta_->getNullOffset(st.get(), i);
    if (st.failed()) return st.error();
    unsigned char* p = buf_.data() + off;
    // -1 marks NULL. The value bytes of a NULL then stay zero, as the switch writes nothing for
    // it.
    store<int16_t>(buf_.data() + nullOff, a.IsNull() ? -1 : 0);
    switch (a.kind()) {
      case Value::Kind::boolean:
        p[0] = a.AsBool() ? 1 : 0;
        break;
      case Value::Kind::integer:
        store<int64_t>(p, a.AsInt().V);
        break;
      case Value::Kind::float32:
        store<float>(p, a.AsFloat32());
        break;
      case Value::Kind::float64:
        store<double>(p, a.AsFloat64());
        break;
      case Value::Kind::decimal:
        store<int64_t>(p, a.AsDecimal().Unscaled);
        break;
      case Value::Kind::text:
      case Value::Kind::bytes: {
        std::string_view s = stringOf(a);
        if (asBlob[i]) {
          ISC_QUAD id{};
          // The blob has to exist before its id can be stored, so a later failure in Build leaves
          // it behind in the transaction.
          BV_TRY(writeBlob(s, att, tra, id, st), fmt::format("parameter {}", i + 1));
          store<ISC_QUAD>(p, id);
        } else {
          // A VARCHAR slot is a 2-byte length followed by the bytes. The length fits, as strings
          // above kMaxVarying became blobs.
          store<uint16_t>(p, static_cast<uint16_t>(s.size()));
          std::memcpy(p + 2, s.data(), s.size());
        }
        break;
      }
      case Value::Kind::timestamp: {
        const Timestamp& t = a.AsTimestamp();
        Timestamp::Fields f = t.fields();
        // Counts 1/10,000 s since midnight: 12:30:00 gives 45,000 s, stored as 450,000,000. Finer
        // digits of the nanoseconds are cut off.
        ISC_TIME time = LocalClock::IscTime(f.Hour, f.Minute, f.Second, t.Nanos);
        if (f.Year == 0) {
          store<ISC_TIME>(p, time);
        } else {
          // Checked before the date is encoded; year 0 has already been taken as a time of day.
          if (f.Year < 1 || f.Year > 9999) {
            return Error(fmt::format("parameter {}: year {} out of range", i + 1, f.Year));
          }
          // The date comes first and the time right behind it, in the timestamp's own zone.
          store<ISC_DATE>(p, LocalClock::IscDate(f.Year, f.Month, f.day));
          store<ISC_TIME>(p + sizeof(ISC_DATE), time);
        }
        break;
      }
      default:
        break;
    }
  }
  return ok();
}

}  // namespace brisvane::firebird::detail
