#include "sync/encode_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brisvane::sync::detail {
namespace {

const std::vector<std::string> kColumns = {"ID", "NAME"};
const std::vector<api::SyncMappingField> kFields = {{"id", "ID", true}, {"name", "NAME", false}};

std::vector<Value> rowValues(int i) {
  // Alternate lengths so reused slots must really be overwritten.
  return {Value(Int{i, 32}), Value(Bytes{i % 2 ? std::string("Se\xF1or ") + std::to_string(i)
                                                : std::string(40, 'x')})};
}

// Many batches, a slot skipped now and then (a row that failed to scan): the rows come out
// in order and equal to encoding them one by one.
TEST(EncodePipeline, KeepsOrderAcrossBatches) {
  PlainRowEncoder pipeEncoder(kColumns, kFields), direct(kColumns, kFields);
  api::EncodedRows out;
  std::vector<std::string> want;
  {
    EncodePipeline p(pipeEncoder, out);
    for (int i = 0; i < 2000; ++i) {
      p.Slot() = rowValues(i);
      if (i % 97 == 5) continue;  // never committed
      ASSERT_TRUE(p.Commit());
      std::string json;
      ASSERT_TRUE(direct.encode(rowValues(i), json));
      want.push_back(json);
    }
    ASSERT_TRUE(p.Finish());
  }
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out.Row(i), want[i]) << i;
}

// A value with no JSON form stops the encoding: the reader is told to stop, the error comes
// back from Finish, and no row after it is kept.
TEST(EncodePipeline, FirstErrorStopsAndIsReturned) {
  PlainRowEncoder enc(kColumns, {{"id", "ID", true}});
  api::EncodedRows out;
  EncodePipeline p(enc, out);
  bool stopped = false;
  for (int i = 0; i < 5000 && !stopped; ++i) {
    p.Slot() = {i == 300 ? Value(std::nan("")) : Value(Int{i, 32}), Value()};
    stopped = !p.Commit();
  }
  EXPECT_TRUE(stopped);
  Status st = p.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(out.size(), 300u);
}

TEST(EncodePipeline, EndsCleanlyWithoutFinish) {
  PlainRowEncoder enc(kColumns, kFields);
  api::EncodedRows out;
  {
    EncodePipeline p(enc, out);
    p.Slot() = rowValues(1);
    ASSERT_TRUE(p.Commit());
  }
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace brisvane::sync::detail
