/*
 * Runs rows through the step that a table name selects and checks which rows come out and how they
 * look, then checks the helpers for text clean-up, column matching, table order and row error
 * positions. Rows are decoded from JSON or built by hand. The step may call its callback any
 * number of times per input row, and the collected rows are compared as values, as counts or as
 * JSON text with one row per line. Log lines go through a sink that is shared by the whole
 * process, so the filter tests replace it for a limited scope.
 */
#include "sync/transforms.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace brisvane::sync {
namespace {

// Rows written as JSON keep the cases short; numbers come as floats, which the steps treat
// like integers of the same value.
Row row(std::string_view json) {
  // Input that is not a JSON object fails the test but still yields an empty row, so the caller
  // carries on instead of reading a missing value.
  auto v = json::Decode(json);
  EXPECT_TRUE(v && v->kind() == Value::Kind::row) << json;
  return v ? v->AsRow() : Row{};
}

// The newline after each row makes row boundaries and row order part of the comparison. An empty
// list gives an empty string, which is how a case says that no row may come out.
std::string text(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += json::Encode(Value(r)).value() + "\n";
  return out;
}

// A table's step over a whole list of rows, as the export applies it row by row.
std::vector<Row> applyStep(std::string_view table, const std::vector<Row>& rows,
                           const StringSet* statuses = nullptr,
                           const StringSet* technicians = nullptr) {
  // One step is built per call and reused for all rows, in their order.
  TableStep step = TableStepFor(table, statuses, technicians);
  std::vector<Row> out;
  for (const Row& r : rows) {
    // A filter drops a row by not calling back, while the engine step may call back several times
    // for one vessel. Each emitted row is copied, so the result does not depend on how long the
    // step keeps it.
    step(r, [&](const Row& e) {
      out.push_back(e);
      return true;
    });
  }
  return out;
}

std::vector<Row> decomposeEngines(const std::vector<Row>& vessels) {
  return applyStep("vessel_engines", vessels);
}

std::vector<Row> transformTimeEntries(const std::vector<Row>& rows) {
  return applyStep("time_entries", rows);
}

// The filters log their counts the way the export does.
std::vector<Row> filterTechnicians(const std::vector<Row>& rows,
                                   const StringSet* allowedTechnicians) {
  // A null set and an empty set both mean no restriction, and this path logs a notice in place of
  // the counts.
  if (allowedTechnicians == nullptr || allowedTechnicians->empty()) {
    Plog("No allowed technicians configured; syncing all technician rows\n");
    return applyStep("technicians", rows, nullptr, allowedTechnicians);
  }
  std::vector<Row> out = applyStep("technicians", rows, nullptr, allowedTechnicians);
  Plog("Filtered technicians: {} -> {}\n", rows.size(), out.size());
  return out;
}

std::vector<Row> filterWorkOrders(const std::vector<Row>& rows,
                                  const StringSet* allowedTaskStatuses,
                                  const StringSet* allowedTechnicians) {
  // Unlike the technician filter, this one has no early way out: the counts are logged even when
  // either set is null or empty.
  std::vector<Row> out = applyStep("work_orders", rows, allowedTaskStatuses, allowedTechnicians);
  Plog("Filtered work_orders: {} -> {}\n", rows.size(), out.size());
  return out;
}

// Collects log lines for as long as it lives. The sink holds a pointer to this object, so it must
// stay where it was created, and the destructor has to remove the sink before `lines` is gone.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view s) { lines.emplace_back(s); });
  }
  ~LogCapture() { SetLogSink({}); }
  std::vector<std::string> lines;
};

// The order shows in "ab " followed by a NUL: trimming stops at the NUL, so the blank before it
// survives once the NUL is removed. The other order would give "ab". Those inputs are built with
// an explicit length because a plain literal would end at its first NUL.
TEST(Sanitize, TrimsUnicodeSpaceThenRemovesNuls) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"  ab  ", "ab"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0\u3000ab\u2003\u0085", "ab"},
      {std::string("ab \0", 4), "ab "},
      {std::string("\0a\0b\0", 5), "ab"},
      {"   ", ""},
      {"", ""},
      {"a  b", "a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeString(c.In), c.Want) << c.In;
}

// Missing and null fields both read as empty text, and text is trimmed. The float 42.0 gives the
// same "42" as the integer, but 1234567.0 comes out in exponent form, so a large float does not
// match the integer's digits. Decimal 1250 with scale 2 is 12.50 and loses its last zero.
TEST(StringFromRow, TextFormsOfFields) {
  Row r{{"null", Value()},
        {"text", Value(" 42 ")},
        {"int", Value(Int{42, 32})},
        {"float", Value(42.0)},
        {"big", Value(1234567.0)},
        {"bool", Value(true)},
        {"bytes", Value(Bytes{"\t7 "})},
        {"dec", Value(Decimal{1250, 2})}};
  struct Case {
    const char* Field;
    const char* Want;
  } cases[] = {{"missing", ""},  {"null", ""},    {"text", "42"},
               {"int", "42"},    {"float", "42"}, {"big", "1.234567e+06"},
               {"bool", "true"}, {"bytes", "7"},  {"dec", "12.5"}};
  for (const auto& c : cases) EXPECT_EQ(stringFromRow(r, c.Field), c.Want) << c.Field;
  EXPECT_EQ(firebirdIDFromRow(Row{{"firebird_id", Value(" T1 ")}}), "T1");
}

// The result follows the length of the trimmed text. Three digits get a leading zero, so "930"
// becomes 09:30:00; four characters are split in the middle, which is why "9:30" turns into "9:"
// and "30" with another colon between; five get ":00" added; eight stay. The other lengths tried
// here give null. Bytes count as text, while integers and timestamps pass through untouched.
TEST(TimeEntries, ClockTimes) {
  struct Case {
    Value In, Want;
  } cases[] = {
      {Value("930"), Value("09:30:00")},
      {Value(" 830 "), Value("08:30:00")},
      {Value("1430"), Value("14:30:00")},
      {Value("14:30"), Value("14:30:00")},
      {Value("14:30:00"), Value("14:30:00")},
      {Value(Bytes{"1430"}), Value("14:30:00")},
      {Value("9:30"), Value("9::30:00")},  // not validated
      {Value(""), Value()},
      {Value("   "), Value()},
      {Value("9"), Value()},
      {Value("143000"), Value()},
      {Value("14:30:00.5"), Value()},
      {Value(), Value()},
      {Value(Int{930, 32}), Value(Int{930, 32})},
      {Value(Timestamp{1740783600, 0, 3600}), Value(Timestamp{1740783600, 0, 3600})},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFirebirdTime(c.In), c.Want) << ToText(c.In);
}

// A missing start_date or end_date is filled from entry_date, and a missing edited flag becomes
// false. What decides is whether the key is present, not whether its value is null.
TEST(TimeEntries, DatesAndEditedFlag) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {R"({"entry_date":"2025-03-01","start_time":"930","end_time":" 1430 "})",
       R"({"edited":false,"end_date":"2025-03-01","end_time":"14:30:00","entry_date":"2025-03-01","start_date":"2025-03-01","start_time":"09:30:00"})"},
      // Present dates are never replaced, not even a null; edited stays as it is.
      {R"({"entry_date":"2025-03-01","start_date":null,"end_date":"2025-02-28","edited":true})",
       R"({"edited":true,"end_date":"2025-02-28","entry_date":"2025-03-01","start_date":null})"},
      // A null entry date fills nothing; a present null time stays null.
      {R"({"entry_date":null,"start_time":null})",
       R"({"edited":false,"entry_date":null,"start_time":null})"},
      {R"({"id":1})", R"({"edited":false,"id":1})"},
  };
  for (const auto& c : cases) {
    Row in = row(c.In);
    EXPECT_EQ(text(transformTimeEntries({in})), std::string(c.Want) + "\n") << c.In;
    EXPECT_EQ(in, row(c.In));  // the input is not changed
  }
}

// Unprefixed engine fields belong to engine 1, and the prefixes engine2_ to engine4_ lead to their
// own rows with the prefix cut off. Other vessel fields are copied to every engine that has data.
// The expected texts are raw strings, so their continuation lines must start in the first column
// and each row must end with a newline, as text() writes it.
TEST(Engines, Decomposition) {
  struct Case {
    const char* name;
    const char* In;
    const char* Want;  // one row per line
  } cases[] = {
      {"engine 2 takes vessel fields but not engine 1's data",
       R"({"name":"Sea","serial_number":"S1","hours":100,"engine2_serial_number":"S2"})",
       R"({"engine_number":1,"hours":100,"name":"Sea","serial_number":"S1"}
{"engine_number":2,"name":"Sea","serial_number":"S2"}
)"},
      {"remotor fields alone make no engine",
       R"({"name":"x","remotor_engine3_serial":"R3","remotor_chassis2":"C2"})", ""},
      {"remotor fields go to their engine",
       R"({"name":"x","remotor_engine3_serial":"R3","remotor_chassis2":"C2","engine3_hours":5,"remotor_engine1_serial":"R1","engine_type":"D"})",
       R"({"engine_number":1,"engine_type":"D","name":"x","remotor_serial":"R1"}
{"engine_number":3,"hours":5,"name":"x","remotor_serial":"R3"}
)"},
      {"engine1_ and engine5_ fields pass through to every engine",
       R"({"serial_number":"S1","engine1_hours":1,"engine5_hours":5,"engine4_year":2001})",
       R"({"engine1_hours":1,"engine5_hours":5,"engine_number":1,"serial_number":"S1"}
{"engine1_hours":1,"engine5_hours":5,"engine_number":4,"year":2001}
)"},
      {"blank text is no data", R"({"name":"x","serial_number":"   ","engine2_hours":""})", ""},
      {"0 and false count", R"({"hours":0,"engine2_year":false})",
       R"({"engine_number":1,"hours":0}
{"engine_number":2,"year":false}
)"},
      {"engine_number is replaced",
       R"({"engine_number":"X","serial_number":"a","engine3_serial_number":"c","engine3_engine_number":9})",
       R"({"engine_number":1,"serial_number":"a"}
{"engine_number":3,"serial_number":"c"}
)"},
      {"nulls are dropped",
       R"({"serial_number":null,"hours":null,"engine2_hours":null,"name":"n"})", ""},
      {"a null vessel field reaches no engine", R"({"engine_id":"E","note":null})",
       R"({"engine_id":"E","engine_number":1}
)"},
      {"prefixed names keep the rest after the prefix",
       R"({"engine2_product_number":"P","engine2_x_y":"z","engine2_":"no","engine22_hours":1})",
       R"({"engine22_hours":1,"engine2_":"no","engine_number":2,"product_number":"P","x_y":"z"}
)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(decomposeEngines({row(c.In)})), c.Want) << c.name;
  }
  // Rows keep their order, vessel by vessel.
  auto out = decomposeEngines({row(R"({"id":1,"hours":1,"engine2_hours":2})"), row(R"({"id":2})"),
                               row(R"({"id":3,"year":3})")});
  // Vessel 2 has only an id and therefore vanishes, while vessel 1 gives two rows with engine 1
  // first.
  EXPECT_EQ(text(out), R"({"engine_number":1,"hours":1,"id":1}
{"engine_number":2,"hours":2,"id":1}
{"engine_number":1,"id":3,"year":3}
)");
}

// Null and blank text are no data, and a non-breaking space counts as blank. A zero is data
// whether it is an integer or a decimal. A field such as name does not count even when filled.
TEST(Engines, HasEngineData) {
  EXPECT_FALSE(hasEngineData(Row{}));
  EXPECT_FALSE(hasEngineData(Row{{"name", Value("x")}, {"hours", Value()}}));
  EXPECT_FALSE(hasEngineData(Row{{"transmission_serial", Value("\u00A0 ")}}));
  EXPECT_TRUE(hasEngineData(Row{{"transmission_serial", Value(" t ")}}));
  EXPECT_TRUE(hasEngineData(Row{{"cola_serial", Value(Int{0, 16})}}));
  EXPECT_TRUE(hasEngineData(Row{{"chassis_number", Value(Decimal{0, 2})}}));
}

// Ids are compared as trimmed text, so the integer 42, " 42 " and the float 42.0 all match the
// allowed "42". With a set in force, a row without an id is dropped.
TEST(Filters, Technicians) {
  std::vector<Row> rows = {Row{{"firebird_id", Value(Int{42, 32})}},
                           Row{{"firebird_id", Value(" 42 ")}}, Row{{"firebird_id", Value("43")}},
                           Row{{"name", Value("no key")}}, Row{{"firebird_id", Value(42.0)}}};
  StringSet allowed{"42"}, empty;
  {
    LogCapture log;
    EXPECT_EQ(filterTechnicians(rows, nullptr).size(), 5u);
    EXPECT_EQ(filterTechnicians(rows, &empty).size(), 5u);
    auto kept = filterTechnicians(rows, &allowed);
    ASSERT_EQ(kept.size(), 3u);
    // The kept row still holds " 42 " with its blanks: trimming serves the comparison and does not
    // change the row.
    EXPECT_EQ(kept[1], rows[1]);
    EXPECT_EQ(kept[2], rows[4]);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "No allowed technicians configured; syncing all technician rows\n",
                             "No allowed technicians configured; syncing all technician rows\n",
                             "Filtered technicians: 5 -> 3\n"}));
  }
  // The whole id must match, including its case.
  EXPECT_FALSE(TechnicianAllowed(Row{{"firebird_id", Value("42 x")}}, allowed));
  EXPECT_FALSE(TechnicianAllowed(Row{{"firebird_id", Value("T1")}}, StringSet{"t1"}));
}

TEST(Filters, WorkOrders) {
  // A null argument leaves the column out, which is a different row from one holding a blank; the
  // cases below expect both to be treated as having no value.
  auto wo = [](const char* status, const char* tech) {
    Row r{{"id", Value(1)}};
    if (status) r["task_status_code"] = Value(status);
    if (tech) r["technician_firebird_id"] = Value(tech);
    return r;
  };
  StringSet statuses{"A"}, techs{"T1"}, none;
  // The two sets are not treated alike. A filled status must be found in the status set, so a null
  // or empty set rejects it, whereas a null or empty technician set lets every technician through.
  // A missing or blank field passes its own test in either case.
  struct Case {
    Row R;
    const StringSet* Statuses;
    const StringSet* Techs;
    bool Keep;
  } cases[] = {
      {wo("A", "T1"), &statuses, &techs, true},
      {wo("A", "T2"), &statuses, &techs, false},
      {wo("B", "T1"), &statuses, &techs, false},
      {wo("a", "T1"), &statuses, &techs, false},
      {wo(nullptr, nullptr), &statuses, &techs, true},
      {wo(" ", " "), &statuses, &techs, true},
      {wo("A", nullptr), &statuses, &techs, true},
      // Without a status set every work order with a status goes.
      {wo("A", "T1"), nullptr, &techs, false},
      {wo("A", "T1"), &none, &techs, false},
      {wo(nullptr, "T1"), nullptr, &techs, true},
      // Without a technician set the technician is not tested.
      {wo("A", "T9"), &statuses, nullptr, true},
      {wo("A", "T9"), &statuses, &none, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WorkOrderAllowed(cases[i].R, cases[i].Statuses, cases[i].Techs), cases[i].Keep) << i;
  }
  Row numeric{{"task_status_code", Value(Int{7, 16})}};
  StringSet seven{"7"};
  EXPECT_TRUE(WorkOrderAllowed(numeric, &seven, nullptr));

  LogCapture log;
  // The second order fails on its status and the third on its technician. The fourth has no
  // technician and stays with the first, hence 4 -> 2.
  auto kept = filterWorkOrders(
      {wo("A", "T1"), wo("B", nullptr), wo(nullptr, "T2"), wo("A", nullptr)}, &statuses, &techs);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Filtered work_orders: 4 -> 2\n"});
}

TEST(Columns, SelectedOnceAndMatchedWithoutCase) {
  using F = api::SyncMappingField;
  std::vector<F> fields = {{"a", "name", false},   {"b", "NAME", false},
                           {"c", "Code", false},   {"d", "ñame", false},
                           {"e", "ÑAME", false},   {"f", "", false},
                           {"", "SKIPPED", false}, {"g", "Kelvin\u212A", false}};
  // Names that differ only in case are collected once, in the spelling seen first. An empty source
  // name is kept, and so is a source name whose target is empty.
  EXPECT_EQ(collectFirebirdColumns(fields),
            (std::vector<std::string>{"name", "Code", "ñame", "", "SKIPPED", "Kelvin\u212A"}));
  // The first matching field wins, so "NAME" finds "a" and not "b". An empty result can mean no
  // match or, as for "SKIPPED", a match whose target is empty.
  struct Case {
    const char* column;
    const char* Want;
  } cases[] = {{"NAME", "a"},   {"name", "a"},    {"CODE", "c"},    {"ÑAME", "d"}, {"SKIPPED", ""},
               {"MISSING", ""}, {"KELVINK", "g"}, {"kelvink", "g"}, {"", "f"}};
  for (const auto& c : cases) EXPECT_EQ(findPGColumn(fields, c.column), c.Want) << c.column;
  // Simple folding: the sharp s is not "ss"; the long s is an s; the final sigma a sigma.
  EXPECT_EQ(findPGColumn({{"x", "STRASSE", false}}, "straße"), "");
  // The capital sharp s folds to one character, so it matches where "STRASSE" does not.
  EXPECT_EQ(findPGColumn({{"x", "ẞ", false}}, "ß"), "x");
  EXPECT_EQ(findPGColumn({{"x", "ſ", false}}, "S"), "x");
  EXPECT_EQ(findPGColumn({{"x", "ΣΑΣ", false}}, "σας"), "x");
  // The dotless i has no simple folding to i, so it stays apart from I.
  EXPECT_EQ(findPGColumn({{"x", "I", false}}, "ı"), "");
}

// Level lookup is exact in case, so "Clients" gets 99 like an unknown table. Sorting goes by level
// first and by name within a level, which puts "Alpha" and "zeta" last although "Alpha" would lead
// a plain sort by name.
TEST(Order, LevelsThenNames) {
  EXPECT_EQ(depOrder("clients"), 1);
  EXPECT_EQ(depOrder("vessels"), 2);
  EXPECT_EQ(depOrder("work_orders"), 3);
  EXPECT_EQ(depOrder("documents"), 4);
  EXPECT_EQ(depOrder("order_line_serial_numbers"), 5);
  EXPECT_EQ(depOrder("Clients"), 99);
  std::vector<api::SyncMapping> m;
  for (const char* t : {"order_lines", "zeta", "clients", "vessels", "Alpha", "articles"}) {
    m.push_back({t, "T", {}});
  }
  SortMappings(m);
  std::vector<std::string> got;
  for (const auto& x : m) got.push_back(x.PostgresTable);
  EXPECT_EQ(got, (std::vector<std::string>{"articles", "clients", "vessels", "order_lines", "Alpha",
                                           "zeta"}));
}

TEST(RowErrors, Positions) {
  std::vector<Row> errs = {
      Row{{"row_index", Value(Int{7, 64})}},  Row{{"row_index", Value(Int{3, 64})}},
      Row{{"row_index", Value(Int{3, 64})}},  Row{{"row_index", Value(3.0)}},
      Row{{"row_index", Value("4")}},         Row{{"error", Value("x")}},
      Row{{"row_index", Value(Int{10, 64})}}, Row{{"row_index", Value(Int{-1, 64})}}};
  // With 10 rows the valid positions are 0 to 9, so 10 and -1 are left out. The text "4" and the
  // row without an index give nothing, the repeated 3 appears once, and the result is ascending
  // although 7 came first.
  EXPECT_EQ(RowErrorPositions(errs, 10), (std::vector<size_t>{3, 7}));
}

}  // namespace
}  // namespace brisvane::sync
