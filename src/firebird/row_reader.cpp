#include "firebird/row_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "firebird/values.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

namespace {

// The largest segment the client reads safely in one call.
constexpr unsigned kMaxSegment = 65535;
constexpr unsigned kOctets = 1;

using detail::Load;

}  // namespace

Status RowReader::Init(IMessageMetadata* meta, FbStatus& st) {
  meta->addRef();
  meta_.Reset(meta);
  unsigned n = meta->getCount(st.get());
  if (st.failed()) return st.error();
  cols_.clear();
  names_.clear();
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
    if (st.failed()) return st.error();
    names_.emplace_back(alias ? alias : "");
    // Decimals are told by the scale alone: the sub-type is unreliable for expressions.
    c.Scale = scale < 0 ? -scale : 0;
    switch (c.Type) {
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
  initPacking();
  unsigned len = meta->getMessageLength(st.get());
  if (st.failed()) return st.error();
  buf_.assign(len, 0);
  return ok();
}

Status RowReader::Read(std::vector<Value>& out, IAttachment* att, ITransaction* tra, FbStatus& st) {
  out.resize(cols_.size());
  const unsigned char* msg = buf_.data();
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    Value& v = out[i];
    if (Load<int16_t>(msg + c.NullOffset) != 0 || c.kind == Kind::null) {
      v = Value();
      continue;
    }
    const unsigned char* p = msg + c.Offset;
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
        std::string& data = c.kind == Kind::blobText ? PrepareText(v) : PrepareBytes(v);
        Status s = readBlob(data, p, att, tra, st);
        if (!s) return std::move(s.error()).wrap(fmt::format("column {}", names_[i]));
        break;
      }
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
    int r = blob->getSegment(st.get(), kMaxSegment, segment_.data(), &got);
    if (st.failed()) return st.error();
    if (r == IStatus::RESULT_NO_DATA) break;
    data.append(segment_.data(), got);
  }
  blob->close(st.get());
  if (st.failed()) return st.error();
  blob.Take();
  return ok();
}

void RowReader::initPacking() {
  using K = PackedValue::Kind;
  packed_.clear();
  unsupported_ = cols_.size();
  hasBlobs_ = false;
  packMax_ = (cols_.size() + 7) / 8;
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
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
        p.LongText = true;
        hasBlobs_ = true;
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
        break;
      case Kind::unsupported:
        if (unsupported_ == cols_.size()) unsupported_ = i;
        break;
    }
    if (p.kind == K::text || p.kind == K::bytes) {
      if (!p.LongText) packMax_ += 2 + c.Length;
    } else {
      packMax_ += p.width;
    }
    packed_.push_back(p);
  }
  blobs_.assign(hasBlobs_ ? cols_.size() : 0, std::string());
}

Status RowReader::Pack(RowStore& out, IAttachment* att, ITransaction* tra, FbStatus& st) {
  if (unsupported_ < cols_.size()) {
    return Error(fmt::format("column {}: unsupported column type {}", names_[unsupported_],
                             cols_[unsupported_].Type));
  }
  if (out.empty()) {
    out.cols_ = packed_;
  } else if (out.cols_.size() != packed_.size()) {
    return Error("the row store holds rows of another statement");
  }
  const unsigned char* msg = buf_.data();
  size_t need = packMax_;
  if (hasBlobs_) {
    for (size_t i = 0; i < cols_.size(); ++i) {
      const Column& c = cols_[i];
      if ((c.kind != Kind::blobText && c.kind != Kind::blobBinary) ||
          Load<int16_t>(msg + c.NullOffset) != 0) {
        continue;
      }
      Status s = readBlob(blobs_[i], msg + c.Offset, att, tra, st);
      if (!s) return std::move(s.error()).wrap(fmt::format("column {}", names_[i]));
      if (blobs_[i].size() > UINT32_MAX)
        return Error(fmt::format("column {}: blob too long", names_[i]));
      need += 4 + blobs_[i].size();
    }
  }

  unsigned char* const row = out.reserve(need);
  const size_t nBits = (cols_.size() + 7) / 8;
  std::memset(row, 0, nBits);
  unsigned char* p = row + nBits;
  bool nonFinite = false;
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    if (Load<int16_t>(msg + c.NullOffset) != 0 || c.kind == Kind::null) {
      row[i / 8] = static_cast<unsigned char>(row[i / 8] | (1u << (i % 8)));
      continue;
    }
    const unsigned char* src = msg + c.Offset;
    switch (c.kind) {
      case Kind::text: {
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
      case Kind::blobText:
      case Kind::blobBinary: {
        const std::string& b = blobs_[i];
        const uint32_t n = static_cast<uint32_t>(b.size());
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, b.data(), n);
        p += 4 + n;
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
        std::memcpy(p, src, 4);
        p += 4;
        break;
      case Kind::f32:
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
        std::memcpy(p, src, 8);
        p += 8;
        break;
      case Kind::boolean:
        *p++ = src[0];
        break;
      case Kind::null:
      case Kind::unsupported:
        break;
    }
  }
  out.commit(static_cast<size_t>(p - row), nonFinite);
  return ok();
}

}  // namespace brisvane::firebird::detail
