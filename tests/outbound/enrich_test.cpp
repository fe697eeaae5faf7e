// Order-line and time-entry enrichment against the ERP schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/time.hpp"
#include "db_fixture.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

using testing::ErpDatabase;

const Value kAbsent = Value(Row{{"absent", true}});  // marks a key the payload must not have

// Every key of `want` as the payload holds it; kAbsent for keys it must lack.
void expectKeys(const Row& payload, const Row& want, const std::string& what) {
  // Only the keys in want are checked, so a case can list just the few it is about, and extra
  // payload keys go unnoticed. The checks are non-fatal and the loop carries on, so one run
  // reports each mismatch of a case.
  for (const auto& [key, value] : want) {
    auto it = payload.find(key);
    // The marker is matched by value, so no case can expect a payload to really hold this row.
    if (value == kAbsent) {
      // The message is built only when the check fails, and then the iterator points at a real
      // entry; on success the end iterator is never dereferenced.
      EXPECT_TRUE(it == payload.end()) << what << ": " << key << " = " << ToText(it->second);
      continue;
    }
    if (it == payload.end()) {
      ADD_FAILURE() << what << ": no " << key;
      continue;
    }
    // The kind is printed next to the text because an integer and a double of the same size can
    // look alike in a failure message.
    EXPECT_EQ(it->second, value) << what << ": " << key << " is " << ToText(it->second) << " ("
                                 << KindName(it->second.kind()) << "), want " << ToText(value);
  }
}

// Fixes the type at 64 bits, so a literal such as 21 becomes an integer value, while 21.0 in the
// tables is a double.
Value integer(int64_t v) {
  return Value(v);
}

// Seeds VAT codes, articles, clients and work orders for the order-line tests. The rows hang
// together by key: a work order in Y000O names its client in Y0001, and an article in Y0003 names
// its VAT code in Y00IV.
class OrderLineEnrichment : public ErpDatabase {
 protected:
  void SetUp() override {
    ErpDatabase::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the inserts below would still run.
    if (IsSkipped() || HasFailure()) return;
    exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21.00, 'F')");
    // The 'T' flag outweighs the rate: the case using article A4 expects code 4 with 0 %, not the
    // 4.00 stored here.
    exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (4, 4.00, 'T')");
    // Serves as the exempt code in the settings cases; the flag is null on purpose, beside a rate
    // of 0.
    exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (3, 0, NULL)");
    // Values follow the column order of the INSERT below. A2 is stored under a warehouse of two
    // blanks, which an empty warehouse in the payload must find. A5 has neither supplier nor VAT
    // code, and each must fall back without losing its cost of 3.
    const char* articles[] = {
        "'A1', '01', 'PROV1', 4.5, 21, 'S', 'N'",    "'A2', '  ', 'PROV2', 2, 21, 'N', 'S'",
        "'A3', '01', 'PROV3', NULL, 21, NULL, 'S'",  // never bought: no last purchase price
        "'A4', '01', 'EUPROV', 1, 4, 'N', 'N'",      "'A5', '01', NULL, 3, NULL, 'S', 'S'",
        "'1234567', '01', 'PROV7', 1, 21, 'N', 'N'",
    };
    for (const char* a : articles) {
      // The tuple goes into the statement as it stands, so its strings carry their own quotes and
      // NULL stays an SQL null.
      exec(fmt::format(
          "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
          "VALUES ({})",
          a));
    }
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Náutica Sur', 'N')");
    // SINIVA 'S' makes C2 the exempt client: its lines lose the article's 21 % and take the code
    // from the settings row.
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C2', 'Exenta', 'S')");
    exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')");
    exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (200, 'C2')");
    // Seven digits catch an id turned into text with six significant digits, which would give
    // 1.23457e+06 and match no row.
    exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (1234567, 'C1')");
  }
};

TEST_F(OrderLineEnrichment, VatAndAmounts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1714645230 is 2024-05-02 10:20:30 UTC, the time expected in fechadocumento and fecha_new. The
  // zone is set to UTC first, so that a conversion to local time gives the same clock on each
  // machine.
  SetClockForTesting([] { return SysTime(std::chrono::seconds(1714645230)); });

  struct Case {
    const char* name;
    // Ids and amounts may come as numbers or text: "200" must find the same work order as 200.0.
    // The text "2,5" is read only up to the comma, so 2 x 10 gives 20.
    Row payload;
    // For the exempt client C2, a setting of 0 gives code 0 and a setting of 3 gives code 3, both
    // at 0 %. Code 9 has no row in Y00IV, so the line falls back to code 0.
    std::optional<int64_t> ivaExento;  // the settings row, if any
    // The client shows how far the lookups went: absent without an article, empty with an article
    // but no work order, and C1 with both, even when the article is not stocked in that warehouse.
    Row Want;
  };
  // The second case shows the rounding. 12.345 x 2 is 24.69; the unit price with VAT, 14.93745, is
  // kept to three decimals as 14.937; the total, 29.8749, to two as 29.87; the VAT amount stays
  // 5.1849. In the third case 1.005 is stored as a double slightly below the half, so two decimals
  // give 1.0 while three keep 1.005. The first case also sends mo and dto, which must be
  // overwritten with Z and 0.
  const Case cases[] = {
      {"10 x 3 at 21 %",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"work_order_firebird_id", 100.0},
        {"quantity", 3.0},
        {"unit_price", 10.0},
        {"description", Value("Filtro de aceite")},
        {"mo", Value("X")},
        {"dto", 15.0}},
       std::nullopt,
       {{"cantidad", 3.0},
        {"precio", 10.0},
        {"importe", 30.0},
        {"facturar", 3.0},
        {"precioconiva", 12.1},
        {"importeconiva", 36.3},
        {"totallinea", 36.3},
        {"importeiva", 6.3},
        {"cant_fac", 3.0},
        {"imp_fac", 30.0},
        {"importecoste", 13.5},
        {"coste", 4.5},
        {"proveedor", Value("PROV1")},
        {"raee", Value("S")},
        {"sigaus", Value("N")},
        {"tipoiva", integer(21)},
        {"ivaporcien", 21.0},
        {"cliente", Value("C1")},
        {"descripidioma", Value("Filtro de aceite")},
        {"mo", Value("Z")},
        {"fechas", Value("F")},
        {"abono", Value("F")},
        {"ot", Value("T")},
        {"comodin", Value("N")},
        {"dto", 0.0},
        {"dto_plus", 0.0},
        {"importedto", 0.0},
        {"cant_abono", 0.0},
        {"imp_iva_fac", 0.0},
        {"inc_urgente", 0.0},
        {"imppresup", 0.0},
        {"fechadocumento", Value("2024-05-02")},
        {"fecha_new", Value("2024-05-02 10:20:30")},
        {"warehouse", Value("01")}}},
      {"12.345 x 2 at 21 %",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"quantity", 2.0},
        {"unit_price", 12.345}},
       std::nullopt,
       {{"importe", 24.69},
        {"precioconiva", 14.937},
        {"importeconiva", 29.87},
        {"importeiva", 5.1849},
        {"cliente", Value("")},
        {"descripidioma", kAbsent}}},
      {"1.005 x 1 lies below the half",
       {{"quantity", 1.0}, {"unit_price", 1.005}},
       std::nullopt,
       {{"importe", 1.0}, {"precioconiva", 1.005}, {"importeconiva", 1.0}}},
      {"decimal comma reads the whole part",
       {{"quantity", Value("2,5")}, {"unit_price", 10.0}},
       std::nullopt,
       {{"cantidad", 2.0}, {"importe", 20.0}}},
      {"no article: no lookups",
       {{"work_order_firebird_id", 100.0},
        {"quantity", 2.0},
        {"unit_price", 7.25},
        {"description", Value("Mano de obra")}},
       std::nullopt,
       {{"raee", Value("N")},
        {"sigaus", Value("N")},
        {"tipoiva", integer(0)},
        {"ivaporcien", 0.0},
        {"proveedor", Value("")},
        {"precioconiva", 7.25},
        {"importeconiva", 14.5},
        {"totallinea", 14.5},
        {"importeiva", 0.0},
        {"coste", 0.0},
        {"importecoste", 0.0},
        {"cliente", kAbsent},
        {"descripidioma", kAbsent}}},
      {"article not stocked in the warehouse",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("02")},
        {"work_order_firebird_id", 100.0},
        {"quantity", 3.0},
        {"unit_price", 10.0}},
       std::nullopt,
       {{"tipoiva", integer(0)},
        {"ivaporcien", 0.0},
        {"importeconiva", 30.0},
        {"precioconiva", 10.0},
        {"importeiva", 0.0},
        {"proveedor", Value("")},
        {"raee", Value("N")},
        {"sigaus", Value("N")},
        {"coste", 0.0},
        {"cliente", Value("C1")}}},
      {"no last purchase price keeps the VAT",
       {{"article_firebird_id", Value("A3")},
        {"warehouse", Value("01")},
        {"quantity", 1.0},
        {"unit_price", 100.0}},
       std::nullopt,
       {{"tipoiva", integer(21)},
        {"ivaporcien", 21.0},
        {"importeconiva", 121.0},
        {"coste", 0.0},
        {"importecoste", 0.0},
        {"proveedor", Value("PROV3")},
        {"raee", Value("N")},
        {"sigaus", Value("S")}}},
      {"null VAT code and supplier fall back alone",
       {{"article_firebird_id", Value("A5")},
        {"warehouse", Value("01")},
        {"quantity", 2.0},
        {"unit_price", 10.0}},
       std::nullopt,
       {{"tipoiva", integer(0)},
        {"ivaporcien", 0.0},
        {"proveedor", Value("")},
        {"coste", 3.0},
        {"importecoste", 6.0},
        {"raee", Value("S")},
        {"sigaus", Value("S")}}},
      {"empty warehouse looks up two blanks",
       {{"article_firebird_id", Value("A2")},
        {"warehouse", Value("")},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       std::nullopt,
       {{"tipoiva", integer(21)}, {"proveedor", Value("PROV2")}, {"warehouse", Value("")}}},
      {"intra-community VAT",
       {{"article_firebird_id", Value("A4")},
        {"warehouse", Value("01")},
        {"quantity", 1.0},
        {"unit_price", 50.0}},
       std::nullopt,
       {{"tipoiva", integer(4)}, {"ivaporcien", 0.0}, {"importeconiva", 50.0}}},
      {"exempt client without an exempt code",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"work_order_firebird_id", Value("200")},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       int64_t{0},
       {{"tipoiva", integer(0)},
        {"ivaporcien", 0.0},
        {"importeconiva", 10.0},
        {"cliente", Value("C2")}}},
      {"exempt client with exempt code 3",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"work_order_firebird_id", 200.0},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       int64_t{3},
       {{"tipoiva", integer(3)}, {"ivaporcien", 0.0}, {"importeconiva", 10.0}}},
      {"exempt code without a rate row",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"work_order_firebird_id", 200.0},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       int64_t{9},
       {{"tipoiva", integer(0)}, {"ivaporcien", 0.0}}},
      {"seven-digit work order id",
       {{"article_firebird_id", Value("A1")},
        {"warehouse", Value("01")},
        {"work_order_firebird_id", 1234567.0},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       std::nullopt,
       {{"cliente", Value("C1")}, {"tipoiva", integer(21)}, {"work_order_firebird_id", 1234567.0}}},
      {"seven-digit article code sent as a number",
       {{"article_firebird_id", 1234567.0},
        {"warehouse", Value("01")},
        {"quantity", 1.0},
        {"unit_price", 10.0}},
       std::nullopt,
       {{"proveedor", Value("PROV7")},
        {"tipoiva", integer(21)},
        {"article_firebird_id", 1234567.0}}},
  };
  for (const Case& c : cases) {
    // The cases share one database, so a settings row left by an earlier case would change the VAT
    // of the next.
    exec("DELETE FROM Y0008");
    // This tests whether a value is present, not whether it is nonzero: a setting of 0 still
    // inserts its row, while nullopt leaves the table empty.
    if (c.ivaExento) {
      exec("INSERT INTO Y0008 (EMPRESA, IVAEXENTO) VALUES ('Taller', ?)", {Value(*c.ivaExento)});
    }
    // Enrichment changes the row in place, so it works on a copy of the const case.
    Row p = c.payload;
    enrichOrderLinePayload(p, db());
    expectKeys(p, c.Want, c.name);
  }
  // Replaces the fixed clock with an empty function, so the time set above does not carry over
  // into later tests.
  SetClockForTesting({});
}

// The next position is the highest ORDENA of the chapter plus one. Chapter 5 holds 3 and 7 and
// gives 8, so gaps are not filled and rows are not counted.
TEST_F(OrderLineEnrichment, PositionFollowsTheHighestInTheChapter) {
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA) VALUES (1, 5, 3)");
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA) VALUES (2, 5, 7)");
  // A chapter whose only position is null must start at 1, just like one without rows.
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA) VALUES (3, 6, NULL)");
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA) VALUES (4, 1234567, 2)");
  struct Case {
    std::string Chapter;
    int64_t Want;
  };
  // Chapters that are empty or not numeric must give 1 rather than an error. The seven-digit
  // chapter must find its row at 2 and give 3.
  const Case cases[] = {{"5", 8}, {"6", 1}, {"9", 1}, {"", 1}, {"abc", 1}, {"1234567", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(nextOrderLinePosition(db(), c.Chapter), c.Want) << c.Chapter;
  }
}

// Builds a bare time of day on the fixed date of 1 January of year 0. Expected times use it even
// where the input carries a real date such as 2024-05-02.
Timestamp clock(int h, int m, int s) {
  return Timestamp::FromFields({0, 1, 1, h, m, s}, 0, 0);
}

// Adds nothing to the base fixture, so these tests start without the order-line articles and seed
// their own rows in Y0003.
class TimeEntryEnrichment : public ErpDatabase {};

TEST_F(TimeEntryEnrichment, HoursTimesAndHourType) {
  // Hour types are priced as articles stored under a warehouse of two blanks, so the lookup needs
  // that exact key.
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES ('HN', '  ', 35.5)");
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES ('HE', '  ', 45)");
  // A numeric code: the payload sends 12.0, which must be looked up as '12'.
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES ('12', '  ', 20)");
  // The row exists but has no price, which must give 0 just as an unknown code does.
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES ('HX', '  ', NULL)");
  // The code as the ERP stores it: Windows-1252 bytes.
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES (?, '  ', 60)",
       {Value(Bytes{"Pe\xF1"
                    "a"})});

  // Expects a key that is present and holds null, unlike kAbsent, which expects no key at all.
  const Value null;
  struct Case {
    const char* name;
    // A start with an offset keeps its written clock, 09:15, and is not shifted to UTC. A given
    // end wins over the sum: 07:00 plus 6 hours would be 13:00, but 15:45:10 stays. An unreadable
    // start such as "9h15" gives way to 08:00, so 2 hours end at 10:00.
    Row payload;
    Row Want;
  };
  // Without a start, 1.5 hours run from 08:00 to 09:30, but 0 hours or unreadable hours leave
  // start and end null. 1.2 hours are 4320 seconds, so 01:12; cutting the fraction to minutes
  // could give 11, because 0.2 is not exact in binary. Times wrap at 24 hours: 25 hours show as
  // 0100 and end at 0900, while hours_decimal keeps 25.0.
  const Case cases[] = {
      {"1.5 hours, no start or end",
       {{"hours", 1.5}},
       {{"start_time", clock(8, 0, 0)},
        {"start_time_hhmm", Value("0800")},
        {"end_time", clock(9, 30, 0)},
        {"end_time_hhmm", Value("0930")},
        {"hours", clock(1, 30, 0)},
        {"hours_hhmm", Value("0130")},
        {"hours_decimal", 1.5},
        {"notes", Value("")},
        {"hrnoprod", Value("0000")},
        {"thrnoprod", integer(0)},
        {"technician_firebird_id", null},
        {"hour_type_price", integer(0)}}},
      {"0.1 hours", {{"hours", 0.1}}, {{"hours_hhmm", Value("0006")}, {"hours", clock(0, 6, 0)}}},
      {"1.2 hours split from whole seconds",
       {{"hours", 1.2}},
       {{"hours", clock(1, 12, 0)},
        {"hours_hhmm", Value("0112")},
        {"end_time", clock(9, 12, 0)},
        {"end_time_hhmm", Value("0912")}}},
      {"2.2 hours", {{"hours", 2.2}}, {{"hours_hhmm", Value("0212")}}},
      {"25 hours keep the time of day",
       {{"hours", 25.0}},
       {{"hours", clock(1, 0, 0)},
        {"hours_hhmm", Value("0100")},
        {"end_time_hhmm", Value("0900")},
        {"hours_decimal", 25.0}}},
      {"0 hours assume no start",
       {{"hours", 0.0}},
       {{"start_time", null},
        {"start_time_hhmm", null},
        {"end_time", null},
        {"end_time_hhmm", null},
        {"hours", clock(0, 0, 0)},
        {"hours_hhmm", Value("0000")},
        {"hours_decimal", 0.0}}},
      {"hours as text",
       {{"hours", Value("1.5")}},
       {{"hours_hhmm", Value("0130")}, {"hours_decimal", 1.5}}},
      {"hours that are no number",
       {{"hours", Value("abc")}},
       {{"hours", null},
        {"hours_hhmm", null},
        {"hours_decimal", null},
        {"start_time", null},
        {"end_time", null}}},
      {"start with an offset keeps its clock",
       {{"hours", 1.0}, {"start_time", Value("2024-05-02T09:15:00+02:00")}},
       {{"start_time", clock(9, 15, 0)},
        {"start_time_hhmm", Value("0915")},
        {"end_time_hhmm", Value("1015")}}},
      {"end past midnight",
       {{"hours", 6.0}, {"start_time", Value("20:00:00")}},
       {{"end_time", clock(2, 0, 0)}, {"end_time_hhmm", Value("0200")}}},
      {"given end is kept",
       {{"hours", 6.0},
        {"start_time", Value("07:00:00")},
        {"end_time", Value("2024-05-02 15:45:10")}},
       {{"end_time", clock(15, 45, 10)}, {"end_time_hhmm", Value("1545")}}},
      {"unreadable start counts as missing",
       {{"hours", 2.0}, {"start_time", Value("9h15")}},
       {{"start_time", clock(8, 0, 0)}, {"end_time_hhmm", Value("1000")}}},
      {"non-productive hours forms",
       {{"hrnoprod", Value("01:30:00")}, {"thrnoprod", Value("2")}},
       {{"hrnoprod", Value("0130")}, {"thrnoprod", Value("2")}}},
      {"non-productive hours as a number", {{"hrnoprod", 1.5}}, {{"hrnoprod", Value("0800")}}},
      {"empty non-productive hours",
       {{"hrnoprod", Value("")}, {"thrnoprod", null}},
       {{"hrnoprod", Value("0000")}, {"thrnoprod", integer(0)}}},
      {"notes, date and technician",
       {{"notes", Value("  ")},
        {"entry_date", Value("2024-05-02")},
        {"technician_firebird_id", Value("T7")}},
       {{"notes", Value("")},
        {"entry_date", Value("2024-05-02")},
        {"technician_firebird_id", Value("T7")}}},
      {"other date forms stay",
       {{"entry_date", Value("02/05/2024")}, {"notes", Value("Revisión")}},
       {{"entry_date", Value("02/05/2024")}, {"notes", Value("Revisión")}}},
      {"hour type price", {{"technician_hour_type", Value("HN")}}, {{"hour_type_price", 35.5}}},
      {"fallback hour type",
       {{"technician_hour_type", Value("")}, {"tipohhora", Value("HE")}},
       {{"hour_type_price", 45.0}}},
      {"numeric hour type", {{"tipohhora", 12.0}}, {{"hour_type_price", 20.0}}},
      {"accented hour type", {{"tipohhora", Value("Peña")}}, {{"hour_type_price", 60.0}}},
      {"unknown hour type",
       {{"technician_hour_type", Value("XX")}},
       {{"hour_type_price", integer(0)}}},
      {"hour type without a price",
       {{"tipohhora", Value("HX")}},
       {{"hour_type_price", integer(0)}}},
  };
  for (const Case& c : cases) {
    Row p = c.payload;
    // The price is looked up by technician_hour_type, and by tipohhora when that is empty or
    // missing. The hours key itself changes from a number to a time of day, with the number kept
    // in hours_decimal.
    enrichTimeEntryPayload(p, db());
    expectKeys(p, c.Want, c.name);
  }
}

}  // namespace
}  // namespace brisvane::outbound
