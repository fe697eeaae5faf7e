// Micro-benchmarks of the per-value work of an export and of reading the failed-row store.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "encoding/windows1252.hpp"
#include "platform/platform.hpp"
#include "state/failed_inbound.hpp"
#include "sync/row_json.hpp"

namespace bv = brisvane;

namespace {

// Windows-1252 bytes of typical accented customer data (é = 0xE9, ç = 0xE7, ô = 0xF4, ...).
const std::string kAccented =
    "Soci\xE9t\xE9 G\xE9n\xE9rale de Fran\xE7"
    "aise - 12 all\xE9"
    "e des Ch\xEAnes, C\xF4te d'Azur";

// A wide row as the cursor delivers it: 26 columns of the usual kinds.
std::vector<bv::Value> wideValues(int i) {
  // The 26 values pair by position with the names from columnNames(), so a value added or removed
  // here needs the same change there. Only six of them depend on i; the rest are identical in
  // every row.
  std::vector<bv::Value> v;
  v.emplace_back(bv::Int{i, 32});
  v.emplace_back(bv::Int{1000000 + i, 64});
  v.emplace_back(std::string(fmt::format("CUST{:06}", i)));
  // Raw Windows-1252 bytes, not valid UTF-8, so this column needs decoding before it can go into
  // JSON.
  v.emplace_back(kAccented);
  v.emplace_back(std::string("Rue de la Paix 14"));
  v.emplace_back(std::string("75002"));
  v.emplace_back(std::string("Paris"));
  v.emplace_back(std::string("FR"));
  v.emplace_back(std::string("+33 1 23 45 67 89"));
  v.emplace_back(std::string("contact@example.org"));
  v.emplace_back(bv::Decimal{1234567 + i, 2});
  v.emplace_back(bv::Decimal{19600, 3});
  v.emplace_back(bv::Decimal{-450, 2});
  v.emplace_back(12.5 + i);
  v.emplace_back(bv::Float32{0.2f});
  v.emplace_back(bv::Timestamp{1765800000 + i, 0, 0});
  v.emplace_back(bv::Timestamp{1765800000, 123000000, 3600});
  v.emplace_back(true);
  v.emplace_back(nullptr);
  v.emplace_back(bv::Int{7, 16});
  v.emplace_back(std::string("  trimmed value  "));
  v.emplace_back(std::string("EUR"));
  v.emplace_back(bv::Bytes{"Remarque: livr\xE9 le matin"});
  v.emplace_back(bv::Int{-42, 32});
  v.emplace_back(bv::Decimal{99, 0});
  v.emplace_back(std::string("N"));
  return v;
}

std::vector<std::string> columnNames() {
  // COL_00 to COL_25, zero-padded so that every name is six characters long; the count has to
  // match wideValues().
  std::vector<std::string> cols;
  for (int i = 0; i < 26; ++i) cols.push_back(fmt::format("COL_{:02}", i));
  return cols;
}

// Names, fields, encoder and values are built once before the loop, so the timed part is Encode()
// alone.
void BM_PlainRowEncoder(benchmark::State& state) {
  std::vector<std::string> cols = columnNames();
  std::vector<bv::api::SyncMappingField> fields;
  // substr(4) drops the "COL_" prefix: COL_07 maps to field_07.
  for (const auto& c : cols) fields.push_back({fmt::format("field_{}", c.substr(4)), c, false});
  bv::sync::detail::PlainRowEncoder enc(cols, fields);
  std::vector<bv::Value> values = wideValues(1);
  std::string out;
  for (auto _ : state) {
    if (!enc.Encode(values, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes/row"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PlainRowEncoder);

// The general path: a decoded Row through json::Writer.
void BM_WriterRow(benchmark::State& state) {
  std::vector<std::string> cols = columnNames();
  std::vector<bv::Value> values = wideValues(1);
  bv::Row row;
  // The row is filled outside the loop; building a Value from it, further down, is part of the
  // timed work.
  for (size_t i = 0; i < cols.size(); ++i) row[cols[i]] = values[i];
  std::string out;
  for (auto _ : state) {
    out.clear();
    bv::json::Writer w(out);
    if (!w.value(bv::Value(row))) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriterRow);

// Each iteration makes a new decoded result, unlike the append variant below, which writes into
// one reused string.
void BM_DecodeWindows1252(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bv::encoding::DecodeWindows1252(kAccented));
  // Throughput counts input bytes, not the longer UTF-8 output: kAccented is 64 bytes, so 1000
  // iterations report 64000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAccented.size()));
}
BENCHMARK(BM_DecodeWindows1252);

void BM_AppendDecodedWindows1252(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Without this the text would pile up across iterations, and growing the string would distort
    // the timing.
    out.clear();
    bv::encoding::AppendDecodedWindows1252(out, kAccented);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAccented.size()));
}
BENCHMARK(BM_AppendDecodedWindows1252);

void BM_ToTextDouble(benchmark::State& state) {
  const bv::Value vals[] = {bv::Value(12.5), bv::Value(0.1 + 0.2), bv::Value(1234567.0),
                            bv::Value(-3.0e-7)};
  // i++ & 3 steps through indexes 0, 1, 2, 3, 0 and so on without a division; the mask works only
  // while the array has exactly four entries.
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bv::ToText(vals[i++ & 3]));
}
BENCHMARK(BM_ToTextDouble);

void BM_ToTextInt(benchmark::State& state) {
  // Mixes short values with a negative one too large for 32 bits.
  const bv::Value vals[] = {bv::Value(7), bv::Value(int64_t{-1234567890123}), bv::Value(42),
                            bv::Value(int64_t{1000000})};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bv::ToText(vals[i++ & 3]));
}
BENCHMARK(BM_ToTextInt);

void BM_ToTextDecimal(benchmark::State& state) {
  const bv::Value vals[] = {bv::Value(bv::Decimal{1250, 2}), bv::Value(bv::Decimal{-450, 2}),
                            bv::Value(bv::Decimal{123456789, 4}), bv::Value(bv::Decimal{99, 0})};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bv::ToText(vals[i++ & 3]));
}
BENCHMARK(BM_ToTextDecimal);

// A failed-row file of `rows` wide rows in a temporary HOME, read back whole.
void BM_FailedInboundLoad(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  // The process id keeps simultaneous runs from sharing a directory.
  std::string home = (std::filesystem::temp_directory_path() /
                      fmt::format("brisvane-micro-{}", bv::platform::process_id()))
                         .string();
  std::filesystem::create_directories(home);
  auto store = bv::state::NewDefaultFailedInbound(bv::state::StateDir(home));
  if (!store) {
    state.SkipWithError("cannot create the store");
    return;
  }
  std::vector<std::string> cols = columnNames();
  bv::state::FailedCollection c;
  auto& kept = c["customers"].Rows;
  // Reserving up front avoids moving the row texts as the vector grows; with 100000 rows that
  // shortens the untimed setup.
  kept.reserve(static_cast<size_t>(rows));
  std::string scratch;
  for (int i = 0; i < rows; ++i) {
    std::vector<bv::Value> values = wideValues(i);
    bv::Row r;
    for (size_t k = 0; k < cols.size(); ++k) {
      r[cols[k]] = bv::sync::detail::ConvertValue(values[k], scratch);
    }
    // The store keeps each row as JSON text, so the converted Row is encoded here before it is
    // added.
    auto text = bv::json::Encode(bv::Value(std::move(r)));
    if (!text) {
      state.SkipWithError("cannot encode a row");
      return;
    }
    kept.push_back(std::move(*text));
  }
  if (!(*store)->Save(c)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  // Frees the source rows before timing starts. The reference kept must not be used after this.
  c.clear();
  auto size = std::filesystem::file_size((*store)->Path());
  for (auto _ : state) {
    auto loaded = (*store)->Load();
    // Comparing the row count keeps an incomplete load from passing as a fast one. The break is
    // needed because SkipWithError() does not leave the loop itself.
    if (!loaded || loaded->at("customers").Rows.size() != static_cast<size_t>(rows)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
    // Loading is timed; handing the rows back to the allocator is not.
    state.PauseTiming();
    // Emptying loaded while the clock is paused leaves its destructor, which runs after timing
    // resumes, almost nothing to free.
    loaded = bv::state::FailedCollection{};
    state.ResumeTiming();
  }
  // Decimal megabytes: a file of 2500000 bytes shows as 2.5.
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  std::filesystem::remove_all(home);
}
// The library may call the function several times per size to settle the iteration count, and each
// call writes the file again.
BENCHMARK(BM_FailedInboundLoad)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
