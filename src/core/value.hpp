#pragma once
// Value: the dynamic value of one field, as read from Firebird, decoded from JSON or computed.
// Row: field name -> Value, iterated in ascending byte order of the names.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisvane {

// Integer with the width the database delivered it in (16, 32 or 64 bits).
struct Int {
  int64_t V = 0;
  uint8_t Bits = 64;
  friend bool operator==(const Int&, const Int&) = default;
};

struct Float32 {
  float V = 0;
  friend bool operator==(const Float32&, const Float32&) = default;
};

// Exact decimal as delivered for scaled NUMERIC/DECIMAL: unscaled * 10^-scale (scale >= 0).
struct Decimal {
  int64_t Unscaled = 0;
  int Scale = 0;
  // Plain decimal text without trailing fraction zeros: 12.50 -> "12.5", 12.00 -> "12".
  std::string Text() const;
  // The same text written at w, at most Bound() bytes; returns its end.
  char* Write(char* w) const;
  size_t Bound() const { return 22 + (Scale > 0 ? static_cast<size_t>(Scale) : 0); }
  double ToDouble() const;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// An integer beyond 64 bits (a 128-bit column), as its decimal text: an optional '-' and digits.
struct WideInt {
  std::string Digits;
  friend bool operator==(const WideInt&, const WideInt&) = default;
};

// A byte string (VARCHAR, binary BLOB, image bytes); text is held as std::string.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time with the zone offset it is shown in. `seconds` counts from the Unix epoch
// in UTC; the clock fields are those of seconds + offset. Year 0 (0000-01-01) is a time of day.
struct Timestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  int32_t Offset = 0;  // seconds east of UTC

  struct Fields {
    int Year, Month, day, Hour, Minute, Second;
  };
  // The calendar date of the last day asked for: a table's timestamps come many to a day.
  struct DayCache {
    int64_t day = INT64_MIN;
    int Year = 0, Month = 0, DayOfMonth = 0;
  };
  // Clock fields in its own zone, the date taken from `days` when it is the same day.
  Fields fields(DayCache* days = nullptr) const;
  static Timestamp FromFields(const Fields& f, int32_t nanos, int32_t offset);
  // RFC 3339 with a fraction only when non-zero (trailing zeros cut) and Z for offset 0.
  std::string Rfc3339() const;
  // The same text written at w (at most kRfc3339Bound bytes) for years 0-9999 and offsets
  // under 100 hours, returning its end; nullptr for anything else, which rfc3339() writes.
  static constexpr size_t kRfc3339Bound = 36;
  char* WriteRfc3339(char* w, DayCache* days = nullptr) const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Value;
using List = std::vector<Value>;
using Row = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind {
    null,
    boolean,
    integer,
    float32,
    float64,
    decimal,
    text,
    bytes,
    timestamp,
    list,
    row,
    wideInteger
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Int i) : v_(i) {}
  Value(int i) : v_(Int{i, 32}) {}
  Value(int64_t i) : v_(Int{i, 64}) {}
  Value(Float32 f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(Decimal d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Timestamp t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Row r) : v_(std::move(r)) {}
  Value(WideInt w) : v_(std::move(w)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested lists and rows apart without recursion, so a value nested however deep
  // cannot overflow the stack when it goes.
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::null; }
  bool IsText() const { return kind() == Kind::text; }
  bool IsBytes() const { return kind() == Kind::bytes; }

  // Accessors; calling the wrong one is a programming error (std::get throws).
  bool AsBool() const { return std::get<bool>(v_); }
  const Int& AsInt() const { return std::get<Int>(v_); }
  float AsFloat32() const { return std::get<Float32>(v_).V; }
  double AsFloat64() const { return std::get<double>(v_); }
  const Decimal& AsDecimal() const { return std::get<Decimal>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  std::string& AsText() { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  Bytes& AsBytes() { return std::get<Bytes>(v_); }
  const Timestamp& AsTimestamp() const { return std::get<Timestamp>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Row& AsRow() const { return std::get<Row>(v_); }
  Row& AsRow() { return std::get<Row>(v_); }
  const WideInt& AsWideInt() const { return std::get<WideInt>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Int, Float32, double, Decimal, std::string, Bytes, Timestamp,
               List, Row, WideInt>
      v_;
};

// Name of a kind ("null", "text", "float64", ...), for messages.
std::string_view KindName(Value::Kind k);

// The ordinary text form of a value ("%v"): integers in decimal, booleans true/false, texts
// as they are, floats shortest with exponent form outside 1e-4 <= |x| < 1e6 (1234567 ->
// 1.234567e+06), decimals as plain decimal text, timestamps as RFC 3339, byte strings as
// standard base64 (their JSON form), lists "[a b]" and rows "map[k:v]".
std::string ToText(const Value& v);
void AppendText(std::string& out, const Value& v);

// Shortest text of a double in the ordinary form ("%v"), and of a 32-bit float.
std::string FormatFloatText(double d);
std::string FormatFloat32Text(float f);

namespace detail {
// The JSON forms of floating-point numbers, shared with the JSON encoder.
void AppendJsonDouble(std::string& out, double f);
void AppendJsonFloat32(std::string& out, float f);
}  // namespace detail

}  // namespace brisvane
