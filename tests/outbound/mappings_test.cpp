/*
 * Checks how YAML text becomes the mappings that the outbound engine applies. ParseMapping turns
 * one document into a mapping, and LoadMappings runs over a folder, logs what it loads and keys
 * the result by backend table. A file that is not valid YAML fails the whole load, while a mistake
 * in a file with a known postgres_table only puts that table among the refused ones. The engine
 * takes both results, so that items of a refused table are answered retry with the reason.
 * Messages are compared closely, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "outbound/internal.hpp"
#include "test_helpers.hpp"

namespace brisvane::outbound {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

TEST(MappingFile, ReadsEveryKeyAndKeepsTheKindsOfDefaults) {
  // ParseMapping lets unknown_key pass; refusing a file for a key it does not know is left to
  // LoadMappings. The defaults cover plain scalars of different kinds, quoted ones and a list.
  auto m = ParseMapping(R"(
postgres_table: order_lines
firebird_table: Y000Y
operation: Upsert
primary_key: AUTOI
auto_increment_query: SELECT MAX(AUTOI) FROM Y000Y
returning: [AUTOI, ORDENA]
where: AUTOI = :firebird_id
unknown_key: [1, 2]
columns:
  MIDAUTOI: chapter_firebird_id
  CANTIDAD: quantity
  ARTICULO: article_firebird_id
defaults:
  int: 5
  negative: -3
  plus: +7
  hex: 0x1F
  octal: 0o17
  float: 5.5
  exponent: 1e3
  dot: .5
  yes: true
  no: False
  "null": null
  tilde: ~
  empty:
  quoted_int: "5"
  single: '007'
  text: hello
  date: 2024-05-01
  version: 1.2.3
  yes_word: yes
  list: [1, a]
)");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->PostgresTable, "order_lines");
  EXPECT_EQ(m->FirebirdTable, "Y000Y");
  // The operation keeps its spelling from the file, capital letter included.
  EXPECT_EQ(m->Operation, "Upsert");
  EXPECT_EQ(m->PrimaryKey, "AUTOI");
  EXPECT_EQ(m->AutoIncrementQuery, "SELECT MAX(AUTOI) FROM Y000Y");
  EXPECT_EQ(m->Returning, (std::vector<std::string>{"AUTOI", "ORDENA"}));
  EXPECT_EQ(m->Where, "AUTOI = :firebird_id");
  using Pair = std::pair<std::string, std::string>;
  // Columns is a list of pairs in file order, not a sorted map, so MIDAUTOI stays ahead of
  // CANTIDAD and ARTICULO.
  EXPECT_EQ(m->Columns, (std::vector<Pair>{{"MIDAUTOI", "chapter_firebird_id"},
                                           {"CANTIDAD", "quantity"},
                                           {"ARTICULO", "article_firebird_id"}}));
  // The kind counts as well as the value. Quotes keep 5 and 007 as text, 0x1F is 31, 0o17 is 1 * 8
  // + 7 = 15, and 1e3 is a floating-point number although it is whole. A date or 1.2.3 is not a
  // number and stays text.
  const std::map<std::string, Value, std::less<>> want = {
      {"int", Value(int64_t{5})},
      {"negative", Value(int64_t{-3})},
      {"plus", Value(int64_t{7})},
      {"hex", Value(int64_t{31})},
      {"octal", Value(int64_t{15})},
      {"float", Value(5.5)},
      {"exponent", Value(1000.0)},
      {"dot", Value(0.5)},
      {"yes", Value(true)},
      {"no", Value(false)},
      {"null", Value()},
      {"tilde", Value()},
      {"empty", Value()},
      {"quoted_int", Value("5")},
      {"single", Value("007")},
      {"text", Value("hello")},
      {"date", Value("2024-05-01")},
      {"version", Value("1.2.3")},
      {"yes_word", Value("yes")},  // YAML 1.2: only true/false are booleans
      {"list", Value(List{Value(int64_t{1}), Value("a")})},
  };
  EXPECT_EQ(m->Defaults, want);
}

TEST(MappingFile, EmptyDocumentAndBadShapes) {
  // An empty document is a mapping with its fields unset, not an error.
  auto empty = ParseMapping("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->PostgresTable, "");

  struct Case {
    const char* Yaml;
    const char* Want;
  };
  // Line numbers count from 1 and point at the value of the wrong shape. When the document as a
  // whole is wrong, no line is given.
  const Case cases[] = {
      {"postgres_table: t\nreturning: AUTOI\n",
       "line 2: returning must be a list of column names, not a scalar"},
      {"columns: [A, B]\n",
       "line 1: columns must be a map of column to payload key, not a sequence"},
      {"firebird_table: {a: 1}\n", "line 1: firebird_table must be text, not a mapping"},
      {"- a\n- b\n", "the document is a sequence, not a mapping"},
  };
  for (const Case& c : cases) {
    auto m = ParseMapping(c.Yaml);
    ASSERT_FALSE(m.has_value()) << c.Yaml;
    EXPECT_EQ(m.error().message(), c.Want);
  }
  // A syntax error carries the text of yaml-cpp itself, so only its beginning is compared.
  auto broken = ParseMapping("columns: [A\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("yaml-cpp: error at line"))
      << broken.error().message();
}

// Files are read in name order, so b.yaml replaces what a.yaml said about lines. The endings .yml,
// .YAML and .yaml.bak do not count, and e.yaml, which names no backend table, is passed over
// without an error.
TEST(MappingFolder, OnlyYamlFilesInNameOrderTheLastOneWins) {
  ScratchDir dir("mappings");
  dir.Write("a.yaml", "postgres_table: lines\nfirebird_table: OLD\noperation: insert\n");
  dir.Write("b.yaml", "postgres_table: lines\nfirebird_table: Y000Y\noperation: upsert\n");
  dir.Write("c.yml", "postgres_table: yml\nfirebird_table: X\n");
  dir.Write("d.YAML", "postgres_table: caps\nfirebird_table: X\n");
  dir.Write("e.yaml", "firebird_table: NO_BACKEND_TABLE\n");
  dir.Write("f.yaml.bak", "postgres_table: backup\n");
  // A directory whose name ends in .yaml must not be opened as a mapping file.
  std::filesystem::create_directory(dir.file("sub.yaml"));

  LogCapture log;
  auto table = LoadMappings(dir.path());
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("lines").FirebirdTable, "Y000Y");
  // The whole log is compared: the replaced mapping is logged too, and the files passed over leave
  // no line.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Loaded outbound mapping: lines -> OLD (insert)",
                           "Loaded outbound mapping: lines -> Y000Y (upsert)",
                       }));
}

TEST(MappingFolder, NothingToLoadIsAnError) {
  ScratchDir dir("mappings");
  const std::string missing = dir.file("outbound");
  auto none = LoadMappings(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "outbound mappings directory not found: " + missing);
  // The kind lets a caller tell a missing folder from one that exists but cannot be used.
  EXPECT_TRUE(none.error().Is(ErrorKind::not_found));

  // The .yml file is not read, and the .yaml file holds only a comment, so the folder exists but
  // yields no mapping.
  dir.Write("a.yml", "postgres_table: t\n");
  dir.Write("b.yaml", "# nothing yet\n");
  auto unusable = LoadMappings(dir.path());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().message(), "no outbound mappings in " + dir.path());

  dir.Write("c.yaml", "postgres_table: t\ncolumns: [A\n");
  auto broken = LoadMappings(dir.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("error parsing outbound mapping " +
                                                   dir.file("c.yaml") + ": yaml-cpp: "))
      << broken.error().message();

  // The path exists but is a file, so the error is about reading it and not about a missing
  // directory.
  auto notDir = LoadMappings(dir.file("b.yaml"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_TRUE(notDir.error().message().starts_with("error reading outbound mappings dir: "))
      << notDir.error().message();
}

// A self-referencing alias or an alias bomb in a mapping file fails that file at once,
// with the file's name, instead of looping or exhausting memory.
TEST(MappingFolder, AliasesAreBounded) {
  // l0 holds 9 scalars and each of l1 to l9 lists the previous level nine times, so l9 stands for
  // 9^10, about 3.5 billion, scalars in a very short file. Expanding it without a limit would use
  // up memory.
  std::string bomb = "postgres_table: t\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string Yaml;
    const char* Want;
  } cases[] = {
      {"postgres_table: t\ndefaults: &d {x: *d}\n",
       "line 2: a YAML alias refers to a node that contains it"},
      {"postgres_table: t\ndefaults:\n  x: &l [1, *l]\n",
       "line 3: a YAML alias refers to a node that contains it"},
      {bomb, "YAML aliases expand to more than"},
  };
  for (const auto& c : cases) {
    ScratchDir dir("mappings");
    dir.Write("a.yaml", c.Yaml);
    auto table = LoadMappings(dir.path());
    // The bomb is long, so only its first 60 characters go into the failure message.
    ASSERT_FALSE(table.has_value()) << c.Yaml.substr(0, 60);
    EXPECT_TRUE(table.error().message().starts_with("error parsing outbound mapping " +
                                                    dir.file("a.yaml") + ": "))
        << table.error().message();
    // The wanted text is searched for rather than compared whole, because the file's name comes
    // before it and the size of the limit after it.
    EXPECT_NE(table.error().message().find(c.Want), std::string::npos) << table.error().message();
  }
}

TEST(MappingFile, RepeatedColumnKeepsItsPlaceAndTheLastKey) {
  // Column A is given twice: it stays first, where it was first seen, but takes the key c from its
  // second mention.
  auto m = ParseMapping("columns:\n  A: a\n  B: b\n  A: c\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Columns, (std::vector<std::pair<std::string, std::string>>{{"A", "c"}, {"B", "b"}}));
}

// A file with a mistake is refused as a whole, and the queue items of its backend table are
// answered "retry" rather than "done", so none is lost while it is wrong.
TEST(MappingFolder, AFileWithAMistakeIsRefusedAndItsItemsRetried) {
  const std::string head = "postgres_table: time_entries\n";
  struct Case {
    std::string Yaml;
    std::string Problem;
  } cases[] = {
      {head + "firebird_table: ENXPARTE\noperaton: upsert\n",
       "unknown key 'operaton' on line 3; did you mean 'operation'?; no operation (insert, update "
       "or upsert)"},
      {head + "operation: insert\ncolumns: {A: a}\n", "no firebird_table"},
      {head + "firebird_table: ENXPARTE\noperation: replace\n",
       "unknown operation 'replace' (insert, update or upsert)"},
      {head + "firebird_table: ENXPARTE\n", "no operation (insert, update or upsert)"},
      {head + "firebird_table: ENXPARTE\noperation: insert\ncolums: {A: a}\nbatch: 5\n",
       "unknown key 'colums' on line 4; did you mean 'columns'?; unknown key 'batch' on line 5"},
  };
  for (const Case& c : cases) {
    ScratchDir dir("mappings");
    // A good file beside the faulty one shows that a refusal stays limited to its own table.
    dir.Write("a_order_lines.yaml",
              "postgres_table: order_lines\nfirebird_table: Y000Y\noperation: insert\n");
    dir.Write("time_entries.yaml", c.Yaml);
    const std::string file = dir.file("time_entries.yaml");

    LogCapture log;
    RefusedTable refused;
    // The second argument receives the refused tables, with file and problem as the reason; the
    // load itself still succeeds.
    auto table = LoadMappings(dir.path(), &refused);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->count("time_entries"), 0u) << c.Yaml;
    EXPECT_EQ(table->count("order_lines"), 1u);
    EXPECT_EQ(refused, (RefusedTable{{"time_entries", file + ": " + c.Problem}})) << c.Yaml;
    EXPECT_TRUE(log.contains("✗ Outbound mapping " + file + " refused: " + c.Problem +
                             "; items of time_entries are kept for retry until it is fixed"))
        << c.Yaml;

    // No database is set on this engine: neither item has a mapping, so both are answered before a
    // statement would be needed.
    Engine e;
    e.mappings = std::move(*table);
    // Apply takes the reason it logs for q1 from here; the table of mappings alone would not tell
    // a refused file from a missing one.
    e.Refused = refused;
    std::vector<SyncItem> items(2);
    items[0].ID = "q1";
    items[0].TableName = "time_entries";
    items[0].Action = "upsert";
    items[1].ID = "q2";
    items[1].TableName = "unmapped";
    items[1].Action = "upsert";
    ApplyResult r = e.Apply(items);
    // A table without any mapping file is no more done than one with a refused file.
    EXPECT_EQ(r.Retry, (std::vector<std::string>{"q1", "q2"}));
    EXPECT_TRUE(r.Done.empty());
    EXPECT_TRUE(
        log.contains("Outbound item q1 (time_entries) kept for retry: its mapping file "
                     "is refused (" +
                     file + ": " + c.Problem + ")"));
  }

  // A later good file for the same table is used, as any later file is.
  ScratchDir dir("mappings");
  // The refusal of a.yaml is withdrawn once b.yaml supplies a usable mapping for the same table,
  // so the refused list ends up empty.
  dir.Write("a.yaml", head + "firebird_table: ENXPARTE\noperation: replace\n");
  dir.Write("b.yaml", head + "firebird_table: ENXPARTE\noperation: insert\n");
  RefusedTable refused;
  auto table = LoadMappings(dir.path(), &refused);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->count("time_entries"), 1u);
  EXPECT_TRUE(refused.empty());

  // Without postgres_table nothing tells whose items the file was meant for: no queue is
  // fetched at all until it is fixed.
  dir.Write("c.yaml", "postgress_table: time_entries\nfirebird_table: X\noperation: insert\n");
  // The good b.yaml is still in the folder, yet the load fails, since a misspelled postgres_table
  // cannot be entered in the refused list under a table name.
  auto unknown = LoadMappings(dir.path(), &refused);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "error in outbound mapping " + dir.file("c.yaml") +
                ": unknown key 'postgress_table' on line 1; did you mean 'postgres_table'?");
}

TEST(MappingFolder, TheExampleMappingsLoad) {
  LogCapture log;
  auto table = LoadMappings(BRISVANE_EXAMPLE_MAPPINGS);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  // The whole log is compared, in the order the files are read, so a mapping added to the examples
  // must be added here too.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Loaded outbound mapping: order_lines -> Y000Y (upsert)",
                           "Loaded outbound mapping: time_entries -> ENXPARTE (upsert)",
                           "Loaded outbound mapping: time_entry_photos -> ENXPRFOTO (upsert)",
                       }));
}

}  // namespace
}  // namespace brisvane::outbound
