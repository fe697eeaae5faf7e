#include "firebird/row_reader.hpp"

#include <fmt/format.h>

#include <cstring>

#include "firebird/values.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

namespace {

// The largest segment the client reads safely in one call.
constexpr unsigned kMaxSegment = 65535;
constexpr unsigned kOctets = 1;

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Status RowReader::init(IMessageMetadata* meta, FbStatus& st) {
  meta->addRef();
  meta_.reset(meta);
  unsigned n = meta->getCount(st.get());
  if (st.failed()) return st.error();
  cols_.clear();
  names_.clear();
  cols_.reserve(n);
  names_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    Column c{};
    c.type = meta->getType(st.get(), i);
    int sub = meta->getSubType(st.get(), i);
    int scale = meta->getScale(st.get(), i);
    unsigned charset = meta->getCharSet(st.get(), i);
    c.offset = meta->getOffset(st.get(), i);
    c.nullOffset = meta->getNullOffset(st.get(), i);
    c.length = meta->getLength(st.get(), i);
    const char* alias = meta->getAlias(st.get(), i);
    if (st.failed()) return st.error();
    names_.emplace_back(alias ? alias : "");
    // Decimals are told by the scale alone: the sub-type is unreliable for expressions.
    c.scale = scale < 0 ? -scale : 0;
    switch (c.type) {
      case SQL_TEXT:
        c.kind = charset == kOctets ? Kind::octets : Kind::text;
        break;
      case SQL_VARYING:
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
      default:
        c.kind = Kind::unsupported;
        break;
    }
    cols_.push_back(c);
  }
  unsigned len = meta->getMessageLength(st.get());
  if (st.failed()) return st.error();
  buf_.assign(len, 0);
  return ok();
}

Status RowReader::read(std::vector<Value>& out, IAttachment* att, ITransaction* tra, FbStatus& st) {
  out.resize(cols_.size());
  const unsigned char* msg = buf_.data();
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    Value& v = out[i];
    if (load<int16_t>(msg + c.nullOffset) != 0 || c.kind == Kind::null) {
      v = Value();
      continue;
    }
    const unsigned char* p = msg + c.offset;
    switch (c.kind) {
      case Kind::text: {
        size_t n = c.length;
        while (n > 0 && p[n - 1] == ' ') --n;
        setText(v, reinterpret_cast<const char*>(p), n);
        break;
      }
      case Kind::octets:
        setBytes(v, reinterpret_cast<const char*>(p), c.length);
        break;
      case Kind::varying:
        setBytes(v, reinterpret_cast<const char*>(p + 2), load<uint16_t>(p));
        break;
      case Kind::blobText:
      case Kind::blobBinary: {
        Status s = readBlob(v, c.kind == Kind::blobText, p, att, tra, st);
        if (!s) return std::move(s.error()).wrap(fmt::format("column {}", names_[i]));
        break;
      }
      case Kind::i16:
        v = Int{load<int16_t>(p), 16};
        break;
      case Kind::i32:
        v = Int{load<int32_t>(p), 32};
        break;
      case Kind::i64:
        v = Int{load<int64_t>(p), 64};
        break;
      case Kind::dec16:
        v = Decimal{load<int16_t>(p), c.scale};
        break;
      case Kind::dec32:
        v = Decimal{load<int32_t>(p), c.scale};
        break;
      case Kind::dec64:
        v = Decimal{load<int64_t>(p), c.scale};
        break;
      case Kind::f32:
        v = Float32{load<float>(p)};
        break;
      case Kind::f64:
        v = load<double>(p);
        break;
      case Kind::date:
        v = clock_.date(load<int32_t>(p));
        break;
      case Kind::time:
        v = clock_.timeOfDay(load<uint32_t>(p));
        break;
      case Kind::timestamp:
        v = clock_.timestamp(load<int32_t>(p), load<uint32_t>(p + 4));
        break;
      case Kind::boolean:
        v = p[0] != 0;
        break;
      case Kind::null:
        break;
      case Kind::unsupported:
        return Error(fmt::format("column {}: unsupported column type {}", names_[i], c.type));
    }
  }
  return ok();
}

Status RowReader::readBlob(Value& v, bool text, const unsigned char* quad, IAttachment* att,
                           ITransaction* tra, FbStatus& st) {
  ISC_QUAD id;
  std::memcpy(&id, quad, sizeof id);
  Ref<IBlob> blob(att->openBlob(st.get(), tra, &id, 0, nullptr));
  if (st.failed()) return st.error();
  std::string& data = text ? prepareText(v) : prepareBytes(v);
  data.clear();
  segment_.resize(kMaxSegment);
  for (;;) {
    unsigned got = 0;
    int r = blob->getSegment(st.get(), kMaxSegment, segment_.data(), &got);
    if (st.failed()) return st.error();
    if (r == IStatus::RESULT_NO_DATA) break;
    data.append(segment_.data(), got);
  }
  blob->close(st.get());
  if (st.failed()) return st.error();
  blob.take();
  return ok();
}

}  // namespace brisvane::firebird::detail
