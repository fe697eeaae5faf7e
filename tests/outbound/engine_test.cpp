// The engine against the ERP schema: statements, keys, acknowledgements.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "fake_backend.hpp"
#include "outbound/internal.hpp"
#include "temp_home.hpp"
#include "test_helpers.hpp"

namespace brisvane::outbound {
namespace {

using namespace std::chrono_literals;
using testing::ErpDatabase;
using testing::LogCapture;
using testing::ScratchDir;
using testing::Shown;
using testsupport::FakeBackend;
using testsupport::Reply;

// The record id is derived from the queue id, so q1 belongs to "rec-q1". For that reason id is
// copied first and not moved.
SyncItem item(std::string id, std::string table, std::string action, Row payload) {
  return SyncItem{id, std::move(table), "rec-" + id, std::move(action), std::move(payload), 0};
}

// Turns a row into text so that a whole row can be compared at once and a mismatch prints every
// column.
std::vector<std::string> shownRow(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(Shown(v));
  return out;
}

// The connection comes from the base class and is shared by the suite, with the ERP tables emptied
// before each test. The home folder and the fake backend are new for each test, so tokens, queue
// and recorded requests start empty.
class OutboundEngine : public ErpDatabase {
 protected:
  // Reads the mapping files when called, so a test must write them all beforehand. EXPECT is used
  // because ASSERT cannot return from a function with a result; a failure marks the test and
  // yields an empty engine.
  Engine engineFor(const ScratchDir& dir) {
    auto e = NewEngine(db(), dir.path());
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e ? std::move(*e) : Engine{};
  }
  // Uses the example mappings from the folder named at build time, so a change to those files can
  // break the tests that call this.
  Engine exampleEngine() {
    auto e = NewEngine(db(), BRISVANE_EXAMPLE_MAPPINGS);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e ? std::move(*e) : Engine{};
  }
  // The rows that an order line takes its missing values from: VAT code 21 at 21 percent, article
  // A1 in warehouse 01 with cost 4.5 and supplier PROV1, client C1, and work order 100 that
  // belongs to C1.
  void seedOrderData() {
    exec("INSERT INTO Y00IV (CODIGO, PORIVA, IVACOMUNITARIO) VALUES (21, 21, 'F')");
    exec(
        "INSERT INTO Y0003 (CODIGO, ALMACEN, PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS) "
        "VALUES ('A1', '01', 'PROV1', 4.5, 21, 'S', 'N')");
    exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Cliente', 'N')");
    exec("INSERT INTO Y000O (AUTOI, CLIENTE) VALUES (100, 'C1')");
  }
  // Needed where a Client talks to the fake. Tests that hand items straight to Apply can do
  // without it.
  void storeToken() { testing::StoreToken(fake_, "Acme", home_.Dir()); }

  testsupport::TempHome home_;
  FakeBackend fake_;
};

TEST_F(OutboundEngine, OrderLineUpsertInsertsWithTheNextKeyAndPosition) {
  seedOrderData();
  storeToken();
  Client client(fake_.Url(), "Acme", home_.Dir(), 10s);
  Engine engine = exampleEngine();

  // The payload names the article, warehouse, quantity and price; the amounts, cost, VAT, supplier
  // and client have to be worked out or looked up.
  fake_.AddQueueItem(
      R"({"id":"q1","table_name":"order_lines","record_id":"r1","action":"upsert","payload":)"
      R"({"work_order_firebird_id":100,"chapter_firebird_id":5,"article_firebird_id":"A1",)"
      R"("warehouse":"01","quantity":3,"unit_price":10,"description":"Cambio de ánodos"}})");
  {
    LogCapture log;
    auto st = RunSync(client, engine);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(log.contains("Outbound sync acked: 1 done, 0 retry, 1 resolved"));
  }
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  // The line table was empty, so the new key is 1. It goes back as text together with the queue id
  // and record id, so that the backend can tie its record to the ERP row.
  EXPECT_EQ(acks[0].Body,
            R"({"done":["q1"],"retry":null,"resolved":[{"queue_id":"q1","table":"order_lines",)"
            R"("record_id":"r1","firebird_id":"1"}]})");

  auto line =
      row("SELECT AUTOI, MIDAUTOI, ORDENA, OTAUTOI, ARTICULO, ALMACEN, CANTIDAD, PRECIO, IMPORTE, "
          "PRECIOCONIVA, IMPORTECONIVA, TOTALLINEA, IMPORTEIVA, COSTE, IMPORTECOSTE, TIPOIVA, "
          "IVAPORCIEN, PROVEEDOR, RAEE, SIGAUS, CLIENTE, MO, OT, DESCRIPCION, DESCRIPIDIOMA "
          "FROM Y000Y");
  // The amounts follow from 3 units at 10 with 21 percent VAT: 3 * 10 = 30 without VAT, 10 * 1.21
  // = 12.1 for one unit with it, 36.3 for the line, and 6.3 of VAT. The cost is 3 * 4.5 = 13.5.
  // The á of the description is stored as the single byte E1, and the same text fills both
  // description columns.
  EXPECT_EQ(shownRow(line), (std::vector<std::string>{"1",
                                                      "5",
                                                      "1",
                                                      "100",
                                                      "A1",
                                                      "01",
                                                      "3",
                                                      "10",
                                                      "30",
                                                      "12.1",
                                                      "36.3",
                                                      "36.3",
                                                      "6.3",
                                                      "4.5",
                                                      "13.5",
                                                      "21",
                                                      "21",
                                                      "PROV1",
                                                      "S",
                                                      "N",
                                                      "C1",
                                                      "Z",
                                                      "T",
                                                      "Cambio de \xE1nodos",
                                                      "Cambio de \xE1nodos"}));
  // The payload names no date, so both columns must have been filled in on the way. Their values
  // are not compared.
  EXPECT_FALSE(one("SELECT FECHADOCUMENTO FROM Y000Y").IsNull());
  EXPECT_FALSE(one("SELECT FECHA_NEW FROM Y000Y").IsNull());

  // A second line in a chapter that already has lines goes after the last one.
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA) VALUES (10, 5, 4)");
  // Chapter 5 now holds positions 1 and 4 and the highest key is 10, so this line must get
  // position 5 and key 11. The chapter arrives as text this time and as a number before, and both
  // must find the same lines.
  fake_.AddQueueItem(
      R"({"id":"q2","table_name":"order_lines","record_id":"r2","action":"insert","payload":)"
      R"({"chapter_firebird_id":"5","quantity":1,"unit_price":2.5}})");
  ASSERT_TRUE(RunSync(client, engine).has_value());
  acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 2u);
  ASSERT_EQ(acks[1].Resolved.size(), 1u);
  EXPECT_EQ(acks[1].Resolved[0].at("firebird_id"), Value("11"));
  EXPECT_EQ(shownRow(row("SELECT MIDAUTOI, ORDENA, IMPORTE FROM Y000Y WHERE AUTOI = 11")),
            (std::vector<std::string>{"5", "5", "2.5"}));
}

TEST_F(OutboundEngine, FirebirdIDZeroUpdatesTheLine) {
  seedOrderData();
  // An existing line whose key is 0, with a position of 9 that differs from what a new line would
  // get.
  exec("INSERT INTO Y000Y (AUTOI, MIDAUTOI, ORDENA, CANTIDAD) VALUES (0, 5, 9, 1)");
  Engine engine = exampleEngine();
  // A firebird_id of 0 is a real key. Treated as missing, it would turn this upsert into an insert
  // and leave two lines.
  std::vector<SyncItem> items = {item("q1", "order_lines", "upsert",
                                      {{"firebird_id", 0.0},
                                       {"chapter_firebird_id", 5.0},
                                       {"article_firebird_id", Value("A1")},
                                       {"warehouse", Value("01")},
                                       {"quantity", 2.0},
                                       {"unit_price", 5.0}})};
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, std::vector<std::string>{"q1"});
  EXPECT_TRUE(r.Retry.empty());
  // The backend sent the key itself, so there is nothing new to report; keys are resolved for
  // inserts.
  EXPECT_TRUE(r.Resolved.empty());
  EXPECT_EQ(count("Y000Y"), 1);
  // The position stays 9 because an update does not move the line. The amounts are worked out
  // again: 2 * 5 = 10, and 10 * 1.21 = 12.1 with VAT.
  EXPECT_EQ(shownRow(row("SELECT ORDENA, CANTIDAD, IMPORTE, IMPORTECONIVA FROM Y000Y")),
            (std::vector<std::string>{"9", "2", "10", "12.1"}));
}

TEST_F(OutboundEngine, DeletesNeedAFirebirdID) {
  ScratchDir dir("mappings");
  // A condition the server would refuse: the item is done only if no statement runs.
  dir.Write("technicians.yaml",
            "postgres_table: technicians\nfirebird_table: Y0010\noperation: upsert\n"
            "where: NO_SUCH_COLUMN = :firebird_id\ncolumns: {CODIGO: codigo}\n");
  dir.Write("vessels.yaml",
            "postgres_table: vessels\nfirebird_table: Y0002\noperation: update\n"
            "where: CODIGO = :firebird_id\ncolumns: {NOMBRE: nombre}\n");
  exec("INSERT INTO Y0002 (CODIGO, NOMBRE) VALUES ('B1', 'Gaviota')");
  exec("INSERT INTO Y0002 (CODIGO, NOMBRE) VALUES ('B2', 'Albatros')");
  Engine engine = engineFor(dir);

  // The first three items lack an id in three ways: absent, null, and nothing but blanks. They are
  // answered done although no statement runs, since there is no ERP row to remove. The action is
  // written in three letter cases on purpose.
  std::vector<SyncItem> items = {
      item("q1", "technicians", "delete", {}),
      item("q2", "technicians", "DELETE", {{"firebird_id", Value()}}),
      item("q3", "technicians", "Delete", {{"firebird_id", Value(" \t")}}),
      item("q4", "technicians", "delete", {{"firebird_id", 0.0}}),  // 0 is an id: it runs
      item("q5", "vessels", "delete", {{"firebird_id", Value("B1")}}),
  };
  LogCapture log;
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q1", "q2", "q3", "q5"}));
  // q4 reaches the server, which refuses the broken condition. The item goes to retry and q5 after
  // it is still applied.
  EXPECT_EQ(r.Retry, std::vector<std::string>{"q4"});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("Outbound sync failed for item q4 (technicians): "))
      << log.lines[0];
  EXPECT_NE(log.lines[0].find("NO_SUCH_COLUMN"), std::string::npos) << log.lines[0];
  // LIST joins the remaining codes into one text, so this shows at once that B1 is gone and B2
  // untouched. The delete ran although the mapping's own operation is update.
  EXPECT_EQ(Shown(one("SELECT LIST(CODIGO) FROM Y0002")), "B2");
}

TEST_F(OutboundEngine, PlaceholdersDefaultsAndText) {
  ScratchDir dir("mappings");
  // Defaults are looked up by the payload name on the right of a column, such as nombre, and not
  // by the ERP column name.
  dir.Write("technicians.yaml",
            "postgres_table: technicians\nfirebird_table: Y0010\noperation: insert\n"
            "columns:\n  CODIGO: codigo\n  NOMBRE: nombre\n  TIPOHORA: tipohora\n"
            "  ACTIVO: activo\n"
            "defaults:\n  nombre: Sin nombre\n  tipohora: HN\n  activo: N\n");
  // The name :codigo appears twice, so one payload value has to be bound to two parameters of the
  // statement.
  dir.Write("technician_hours.yaml",
            "postgres_table: technician_hours\nfirebird_table: Y0010\noperation: update\n"
            "where: CODIGO = :codigo OR NOMBRE = :codigo\ncolumns:\n  TIPOHORA: tipohora\n");
  Engine engine = engineFor(dir);

  // The order matters: q4 updates rows that q1 and q3 insert. q3 carries T1 as its name, so the
  // condition finds one row by code and the other by name.
  std::vector<SyncItem> items = {
      item("q1", "technicians", "insert", {{"codigo", Value("T1")}, {"nombre", Value()}}),
      item("q2", "technicians", "upsert",
           {{"codigo", Value("T2")}, {"nombre", Value("Peña ✓ Ñ€")}}),
      item("q3", "technicians", "insert", {{"codigo", Value("T3")}, {"nombre", Value("T1")}}),
      item("q4", "technician_hours", "update",
           {{"codigo", Value("T1")}, {"tipohora", Value("HE")}}),
  };
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
  EXPECT_TRUE(r.Retry.empty());

  // q1: a null in the payload wins over the default. q2: Windows-1252 bytes, '?' for the
  // character the code page lacks. q4: the placeholder named twice matched T1 and T3.
  EXPECT_EQ(shownRow(row("SELECT NOMBRE, TIPOHORA, ACTIVO FROM Y0010 WHERE CODIGO = 'T1'")),
            (std::vector<std::string>{"NULL", "HE", "N"}));
  // ñ is F1, Ñ is D1 and € is 80 in Windows-1252. The literal is split after \xF1 because the
  // letter a that follows is a hex digit and would be read as part of the escape.
  EXPECT_EQ(shownRow(row("SELECT NOMBRE, TIPOHORA FROM Y0010 WHERE CODIGO = 'T2'")),
            (std::vector<std::string>{"Pe\xF1"
                                      "a ? \xD1\x80",
                                      "HN"}));
  EXPECT_EQ(shownRow(row("SELECT TIPOHORA FROM Y0010 WHERE CODIGO = 'T3'")),
            std::vector<std::string>{"HE"});
}

// Payload text lands in the character set of each column, characters that Windows-1252 lacks
// included where the set holds them; the ERP's own columns get Windows-1252 as before.
TEST_F(OutboundEngine, TextLandsInEachColumnsCharacterSet) {
  // RECREATE drops a table of that name first, so a table left from an earlier run does no harm.
  // CODE and ERP name no character set and take the database's default.
  exec(
      "RECREATE TABLE T_CS (CODE VARCHAR(10), PL VARCHAR(20) CHARACTER SET WIN1250, "
      "RU VARCHAR(20) CHARACTER SET WIN1251, U VARCHAR(20) CHARACTER SET UTF8, "
      "ERP VARCHAR(20))");
  ScratchDir dir("mappings");
  dir.Write("cs.yaml",
            "postgres_table: cs\nfirebird_table: T_CS\noperation: insert\n"
            "columns:\n  CODE: code\n  PL: pl\n  RU: ru\n  U: u\n  ERP: erp\n");
  // The condition compares against PL, so its parameter must be converted to the set of PL, while
  // the new value goes to RU in another set.
  dir.Write("cs_update.yaml",
            "postgres_table: cs_update\nfirebird_table: T_CS\noperation: update\n"
            "where: PL = :pl\ncolumns:\n  RU: ru\n");
  Engine engine = engineFor(dir);
  const std::string text =
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA \xCE\xA9\xCE\xBC \xE2\x82\xAC";           // Łódź Ωμ €
  const std::string russian = "\xD0\x9F\xD1\x80\xD0\xB8";  // При
  // q2 finds its row by the text q1 has just stored. Were the same text converted differently in
  // the condition, no row would match and RU would keep its first value.
  std::vector<SyncItem> items = {
      item("q1", "cs", "insert",
           {{"code", Value("\xC5\x81"
                           "1")},
            {"pl", Value(text)},
            {"ru", Value(text)},
            {"u", Value(text)},
            {"erp", Value(text)}}),
      // The where clause finds the row by the same text in the column's set.
      item("q2", "cs_update", "update", {{"pl", Value(text)}, {"ru", Value(russian)}})};
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_TRUE(r.Retry.empty());

  // Reading a column as OCTETS gives the bytes as they are stored. Without the cast, a conversion
  // on the way out could hide a wrong one on the way in.
  auto octets = [](const char* column) {
    return fmt::format("CAST({} AS VARCHAR(80) CHARACTER SET OCTETS)", column);
  };
  // Łódź Ωμ € ends up differently in each column. WIN1250 holds all but the two Greek letters,
  // UTF8 holds everything, and Windows-1252 also lacks Ł and ź, so these become '?'. RU shows the
  // Russian text written by q2.
  EXPECT_EQ(shownRow(row(fmt::format("SELECT {}, {}, {}, {}, {} FROM T_CS", octets("CODE"),
                                     octets("PL"), octets("RU"), octets("U"), octets("ERP")))),
            (std::vector<std::string>{"?1",
                                      "\xA3\xF3"
                                      "d\x9F ?? \x80",
                                      "\xCF\xF0\xE8", text,
                                      "?\xF3"
                                      "d? ?? \x80"}));
}

TEST_F(OutboundEngine, FailedItemsAreRetriedAndTheBatchGoesOn) {
  ScratchDir dir("mappings");
  // "replace" is no known operation. The file is refused but the engine is still built from the
  // others.
  dir.Write("vessels.yaml",
            "postgres_table: vessels\nfirebird_table: Y0002\noperation: replace\n"
            "columns: {CODIGO: codigo}\n");
  // The operation in capitals is accepted. The item for this table sends just codigo, which serves
  // the condition, so neither of the two columns has a value to set.
  dir.Write("technicians.yaml",
            "postgres_table: technicians\nfirebird_table: Y0010\noperation: UPDATE\n"
            "where: CODIGO = :codigo\ncolumns: {NOMBRE: nombre, TIPOHORA: tipohora}\n");
  dir.Write("clients.yaml",
            "postgres_table: clients\nfirebird_table: Y0001\noperation: insert\n"
            "columns: {CODIGO: codigo, NOMBRE: nombre}\n");
  // An update without a condition would change every row of the table, so it must be refused
  // before it runs.
  dir.Write("settings.yaml",
            "postgres_table: settings\nfirebird_table: Y0008\noperation: update\n"
            "columns: {IVAEXENTO: exento}\n");
  dir.Write("empty.yaml",
            "postgres_table: empty_inserts\nfirebird_table: Y0008\noperation: insert\n");
  // The row that q3 collides with; its name must still be "Existing" at the end.
  exec("INSERT INTO Y0001 (CODIGO, NOMBRE) VALUES ('C1', 'Existing')");
  Engine engine = engineFor(dir);

  std::vector<SyncItem> items = {
      item("q1", "vessels", "upsert", {{"codigo", Value("B1")}}),
      item("q2", "technicians", "upsert", {{"codigo", Value("T1")}}),
      item("q3", "clients", "insert", {{"codigo", Value("C1")}, {"nombre", Value("Dup")}}),
      item("q4", "boats", "upsert", {{"codigo", Value("X")}}),
      item("q5", "clients", "insert", {{"codigo", Value("C2")}, {"nombre", Value("New")}}),
      item("q6", "settings", "update", {{"exento", 3.0}}),
      item("q7", "empty_inserts", "insert", {{"exento", 3.0}}),
  };
  LogCapture log;
  ApplyResult r = engine.Apply(items);
  // q5 comes after four failures and before two more, so its success shows that one item's error
  // neither stops the batch nor undoes its neighbour.
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q5"}));
  EXPECT_EQ(r.Retry, (std::vector<std::string>{"q1", "q2", "q3", "q4", "q6", "q7"}));
  EXPECT_TRUE(r.Resolved.empty());
  // One line for each item that failed, in the order of the items. q5 logs nothing, so q6 is at
  // index 4.
  ASSERT_EQ(log.lines.size(), 6u);
  // A file with an unknown operation is refused when it is read; its items wait for a fix.
  EXPECT_EQ(log.lines[0],
            "Outbound item q1 (vessels) kept for retry: its mapping file is refused (" +
                dir.file("vessels.yaml") +
                ": unknown operation 'replace' (insert, update or upsert))");
  EXPECT_EQ(log.lines[1], "Outbound sync failed for item q2 (technicians): no columns to update");
  EXPECT_TRUE(log.lines[2].starts_with("Outbound sync failed for item q3 (clients): "));
  // Part of the name of the violated key constraint, which shows that the server's own message is
  // passed on.
  EXPECT_NE(log.lines[2].find("PRIMARY"), std::string::npos) << log.lines[2];
  EXPECT_EQ(
      log.lines[3],
      R"(✗ Outbound item q4 (boats) kept for retry: no outbound mapping file for table "boats")");
  EXPECT_EQ(
      log.lines[4],
      "Outbound sync failed for item q6 (settings): update operation requires a where clause");
  EXPECT_EQ(log.lines[5],
            "Outbound sync failed for item q7 (empty_inserts): no columns configured for insert");
  EXPECT_EQ(count("Y0002"), 0);
  // The duplicate insert left C1 as it was, and the row of q5 stayed in place.
  EXPECT_EQ(Shown(one("SELECT LIST(NOMBRE) FROM Y0001")), "Existing,New");
}

TEST_F(OutboundEngine, InsertKeys) {
  ScratchDir dir("mappings");
  // Two columns are read back, and primary_key says which of them is the key to report.
  dir.Write("clients.yaml",
            "postgres_table: clients\nfirebird_table: Y0001\noperation: insert\n"
            "primary_key: CODIGO\nreturning: [CODIGO, NOMBRE]\n"
            "columns: {CODIGO: codigo, NOMBRE: nombre}\n");
  // The key column is NOMBRE, which the item sends as null, so the insert works but has no key to
  // hand back.
  dir.Write("vessels.yaml",
            "postgres_table: vessels\nfirebird_table: Y0002\noperation: upsert\n"
            "primary_key: NOMBRE\nreturning: [NOMBRE]\n"
            "columns: {CODIGO: codigo, NOMBRE: nombre}\n");
  // A column is returned but no primary_key is named, so there is nothing to report as the key and
  // no warning either.
  dir.Write("technicians.yaml",
            "postgres_table: technicians\nfirebird_table: Y0010\noperation: insert\n"
            "returning: [CODIGO]\ncolumns: {CODIGO: codigo}\n");
  dir.Write("settings.yaml",
            "postgres_table: settings\nfirebird_table: Y0008\noperation: insert\n"
            "columns: {IVAEXENTO: exento}\n");
  // The query gives the highest key in use, 21 here, and the new row gets the next one, 22. The
  // payload has no say in it.
  dir.Write("vat.yaml",
            "postgres_table: vat\nfirebird_table: Y00IV\noperation: insert\n"
            "primary_key: CODIGO\nauto_increment_query: SELECT MAX(CODIGO) FROM Y00IV\n"
            "columns: {PORIVA: rate}\n");
  // The query names a column that does not exist, so the item fails before its insert is tried.
  dir.Write("broken_keys.yaml",
            "postgres_table: broken_keys\nfirebird_table: Y00IV\noperation: insert\n"
            "primary_key: CODIGO\nauto_increment_query: SELECT MAX(NOPE) FROM Y00IV\n"
            "columns: {PORIVA: rate}\n");
  exec("INSERT INTO Y00IV (CODIGO, PORIVA) VALUES (21, 21)");
  Engine engine = engineFor(dir);

  std::vector<SyncItem> items = {
      item("q1", "clients", "insert", {{"codigo", Value("Ñ9")}, {"nombre", Value("Peña")}}),
      item("q2", "vessels", "insert", {{"codigo", Value("B1")}, {"nombre", Value()}}),
      item("q3", "technicians", "insert", {{"codigo", Value("T1")}}),
      item("q4", "settings", "insert", {{"exento", 3.0}}),
      item("q5", "vat", "insert", {{"rate", 10.0}}),
      item("q6", "broken_keys", "insert", {{"rate", 4.0}}),
  };
  LogCapture log;
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5"}));
  EXPECT_EQ(r.Retry, std::vector<std::string>{"q6"});
  // Of the five inserts that worked, just q1 and q5 report a key: q2 read back a null, and the
  // mappings of q3 and q4 name no primary key.
  ASSERT_EQ(r.Resolved.size(), 2u);
  // The key read back is the ERP's bytes, shown as text again.
  EXPECT_EQ(r.Resolved[0].QueueID, "q1");
  EXPECT_EQ(r.Resolved[0].Table, "clients");
  EXPECT_EQ(r.Resolved[0].RecordID, "rec-q1");
  // The row holds Ñ as a single Windows-1252 byte, and the key must be UTF-8 again before it goes
  // into the JSON acknowledgement.
  EXPECT_EQ(r.Resolved[0].FirebirdID, "Ñ9");
  EXPECT_EQ(r.Resolved[1].QueueID, "q5");
  EXPECT_EQ(r.Resolved[1].FirebirdID, "22");
  // 10 percent in a column with two decimals: 1000 with a scale of 2 is 10.00.
  EXPECT_EQ(one("SELECT PORIVA FROM Y00IV WHERE CODIGO = 22"), Value(Decimal{1000, 2}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "⚠ Insert into Y0002 returned no key for item q2");
  EXPECT_TRUE(log.lines[1].starts_with(
      "Outbound sync failed for item q6 (broken_keys): failed to generate primary key: "))
      << log.lines[1];
  // The row of q2 is in the table despite the warning. Answering retry would send an insert for a
  // row that already exists.
  EXPECT_EQ(count("Y0002"), 1);
}

TEST_F(OutboundEngine, TimeEntryAndPhotoThroughTheExampleMappings) {
  // The hour type HN is an article of its own, stored under a warehouse code of blanks. Its sale
  // price of 35.5 becomes the hourly price of the time entry.
  exec("INSERT INTO Y0003 (CODIGO, ALMACEN, PRECIOVENTA) VALUES ('HN', '  ', 35.5)");
  Engine engine = exampleEngine();
  // The length is given because the data holds a zero byte, where a plain literal would end. These
  // are the 11 bytes that the base64 text of q2 decodes to.
  const std::string image("\x89PNG\r\n\x1a\n\0\x01\xff", 11);

  std::vector<SyncItem> items = {
      item("q1", "time_entries", "upsert",
           {{"work_order_firebird_id", 100.0},
            {"technician_firebird_id", Value("T7")},
            {"entry_date", Value("2024-05-02")},
            {"hours", 1.5},
            {"technician_hour_type", Value("HN")},
            {"notes", Value()}}),
      item("q2", "time_entry_photos", "insert",
           {{"time_entry_firebird_id", 1.0},
            {"photo_date", Value("2024-05-02")},
            {"data_url", Value("data:image/png;base64,iVBORw0KGgoAAf8=")}}),
      item("q3", "time_entry_photos", "upsert",
           {{"time_entry_firebird_id", 1.0}, {"data_url", Value("data:image/png,raw")}}),
  };
  LogCapture log;
  ApplyResult r = engine.Apply(items);
  EXPECT_EQ(r.Done, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(r.Retry, std::vector<std::string>{"q3"});
  ASSERT_EQ(r.Resolved.size(), 2u);
  EXPECT_EQ(r.Resolved[0].FirebirdID, "1");
  EXPECT_EQ(r.Resolved[1].FirebirdID, "1");
  // The data URL of q3 has no base64 marker. It is refused while the payload is being prepared, so
  // no photo row is written for it.
  EXPECT_TRUE(log.contains(
      "Outbound sync failed for item q3 (time_entry_photos): failed to enrich time entry photo "
      "payload: failed to resolve image bytes: invalid data URL: only base64 encoding is "
      "supported"));

  // The payload gives just 1.5 hours. The start is set to 08:00 and the end follows as 09:30, each
  // stored as a time and as four digits; the duration appears as 01:30:00, 0130 and 1.5. The null
  // note ends up as an empty text.
  EXPECT_EQ(shownRow(row("SELECT OTAUTOI, TECNICO, HORAINICIO, HORAFIN, HORAINI_HHMM, "
                         "HORAFIN_HHMM, HORAS, HORAS_HHMM, HORASDEC, HRNOPROD, THRNOPROD, "
                         "TIPOHORA, PRECIOHORA, NOTAS FROM ENXPARTE WHERE AUTOI = 1")),
            (std::vector<std::string>{"100", "T7", "08:00:00", "09:30:00", "0800", "0930",
                                      "01:30:00", "0130", "1.5", "0000", "0", "HN", "35.5", ""}));
  auto day = one("SELECT FECHA FROM ENXPARTE");
  ASSERT_EQ(day.kind(), Value::Kind::timestamp);
  // The date is compared by its fields, without leading zeros, so the text form of a timestamp
  // plays no part.
  auto f = day.AsTimestamp().fields();
  EXPECT_EQ(fmt::format("{}-{}-{}", f.Year, f.Month, f.day), "2024-5-2");

  // The photo belongs to time entry 1, the key q1 has just received. Notes that were not sent are
  // stored as an empty text, and the image must match byte for byte, its zero byte included.
  EXPECT_EQ(shownRow(row("SELECT PARTE, OBSERVACIONES, FOTO FROM ENXPRFOTO WHERE AUTOI = 1")),
            (std::vector<std::string>{"1", "", image}));

  // An edit of the photo changes what it says, never the image.
  std::vector<SyncItem> edit = {item("q4", "time_entry_photos", "update",
                                     {{"firebird_id", 1.0},
                                      {"time_entry_firebird_id", 1.0},
                                      {"observations", Value("Casco limpio")},
                                      {"data_url", Value("ftp://never/fetched.png")}})};
  // The payload names another image, at an address with a scheme that could not be fetched as a
  // photo. The item is done all the same, and the stored bytes are those of the insert.
  r = engine.Apply(edit);
  EXPECT_EQ(r.Done, std::vector<std::string>{"q4"});
  EXPECT_EQ(shownRow(row("SELECT OBSERVACIONES, FOTO FROM ENXPRFOTO WHERE AUTOI = 1")),
            (std::vector<std::string>{"Casco limpio", image}));
}

TEST_F(OutboundEngine, MissingMappingsStopTheRunBeforeTheQueue) {
  storeToken();
  fake_.AddQueueItem(R"({"id":"q1","table_name":"order_lines","payload":{}})");
  ScratchDir dir("cwd");
  // The path is only named and not created, so the engine must report the folder itself as
  // missing.
  const std::string missing = dir.file("mappings/outbound");
  auto engine = NewEngine(db(), missing);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), "outbound mappings directory not found: " + missing);

  // Now the folder exists and has a file in it, but nothing that counts as a mapping. That is an
  // error of its own, told apart from the missing folder by its text.
  dir.Write("only.yml", "postgres_table: order_lines\n");
  auto unusable = NewEngine(db(), dir.path());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().message(), "no outbound mappings in " + dir.path());
  // The company run stops here: the queue is neither fetched nor acknowledged.
  EXPECT_TRUE(fake_.Requests().empty());
  // The item is still waiting, so it can be handled once the mappings are in place.
  EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
}

TEST_F(OutboundEngine, FailedAckAfterTheWrites) {
  seedOrderData();
  storeToken();
  Client client(fake_.Url(), "Acme", home_.Dir(), 10s);
  Engine engine = exampleEngine();
  // The payload has neither chapter nor article nor work order; quantity and price are enough for
  // the line to be written.
  fake_.AddQueueItem(R"({"id":"q1","table_name":"order_lines","record_id":"r1","action":"upsert",)"
                     R"("payload":{"quantity":1,"unit_price":3}})");
  // Only the acknowledgement is made to fail. The fetch before it and the write to the database go
  // through as usual.
  fake_.once("POST", "/api/v1/sync/outbound/ack", Reply{502, "bad gateway", "text/plain", {}, 0ms});
  auto st = RunSync(client, engine);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backend returned status 502: bad gateway");
  EXPECT_EQ(count("Y000Y"), 1);  // nothing is undone
  // The backend never learned of the write, so q1 is still pending and a later fetch hands it out
  // again.
  EXPECT_EQ(fake_.PendingQueueIds(), std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace brisvane::outbound
