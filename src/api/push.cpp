// Pushing a table's rows in batches and merging the backend's answers.

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "api/client.hpp"
#include "core/json.hpp"

namespace brisvane::api {
namespace {

// Appends rows [begin, end) of the caller's list to a batch body, joined by ','.
using AppendRows = std::function<Status(std::string& out, size_t begin, size_t end)>;

PushBody framed(std::string_view table, const AppendRows& appendRows) {
  return [&appendRows, table](size_t begin, size_t end, std::string& body) -> Status {
    AppendPushBodyStart(body, table);
    BV_TRY(appendRows(body, begin, end), "");
    AppendPushBodyEnd(body);
    return ok();
  };
}

Result<PushResult> decodePushResult(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::Decode(body), "");
  PushResult r;
  if (v.IsNull()) return r;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::JsonKind(v)),
                 ErrorKind::parse);
  }
  const Row& obj = v.AsRow();
  json::RecordReader rd(obj);
  BV_TRY(rd.Text("status", r.Status), "");
  BV_TRY(rd.Text("table", r.Table), "");
  BV_TRY(rd.Integer("upserted", r.Upserted), "");
  BV_TRY(rd.Integer("failed", r.Failed), "");
  const Value* errs = rd.find("row_errors");
  if (errs == nullptr || errs->IsNull()) return r;
  if (errs->kind() != Value::Kind::list) return json::WrongKind("row_errors", *errs, "array");
  for (const Value& e : errs->AsList()) {
    if (e.IsNull()) {
      r.RowErrors.emplace_back();
    } else if (e.kind() == Value::Kind::row) {
      r.RowErrors.push_back(e.AsRow());
    } else {
      return json::WrongKind("row_errors", e, "object");
    }
  }
  return r;
}

// Points a batch's row_index into the whole pushed list.
void shiftRowIndex(Row& rowError, size_t batchStart) {
  auto it = rowError.find("row_index");
  if (it == rowError.end()) return;
  const auto base = static_cast<int64_t>(batchStart);
  Value& v = it->second;
  if (v.kind() == Value::Kind::float64) {
    double d = std::trunc(v.AsFloat64());
    // Out of range (or not finite) cannot point at a row; leave it as the backend sent it.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18)
      v = Value(Int{base + static_cast<int64_t>(d), 64});
  } else if (v.kind() == Value::Kind::integer) {
    v = Value(Int{base + v.AsInt().V, 64});
  }
}

std::pair<PushResult, Status> pushBatches(const Client& c, std::string_view table, size_t n,
                                          const PushBody& makeBody) {
  PushResult merged;
  merged.Table = std::string(table);
  const size_t batches = (n + kPushBatchSize - 1) / kPushBatchSize;
  size_t bytes = 0;
  for (size_t s = 0; s < n; s += kPushBatchSize) {
    const size_t e = std::min(s + kPushBatchSize, n);

    std::string body;
    if (Status st = makeBody(s, e, body); !st) return {std::move(merged), std::move(st)};

    const size_t bodySize = body.size();
    auto req = c.authorizedRequest("POST", "/api/v1/sync/push", std::move(body));
    if (!req) return {std::move(merged), std::move(req.error())};
    auto resp = c.Send(*req);
    if (!resp) {
      return {std::move(merged),
              std::move(resp.error())
                  .wrap(fmt::format("network error pushing data (batch {}-{} of {})", s, e, n))};
    }
    if (resp->status != 200) {
      return {std::move(merged),
              Error(fmt::format("backend rejected push with status {} (batch {}-{}): {}",
                                resp->status, s, e, resp->Body),
                    ErrorKind::http_status, resp->status)};
    }
    auto batch = decodePushResult(resp->Body);
    if (!batch) {
      return {std::move(merged), std::move(batch.error()).wrap("error decoding push response")};
    }
    merged.Upserted += batch->Upserted;
    merged.Failed += batch->Failed;
    for (Row& re : batch->RowErrors) {
      shiftRowIndex(re, s);
      merged.RowErrors.push_back(std::move(re));
    }
    bytes += bodySize;
    if (c.OnBatchPushed) c.OnBatchPushed(s / kPushBatchSize + 1, batches, bytes);
  }
  merged.Status = merged.Failed > 0 ? "partial" : "success";
  return {std::move(merged), ok()};
}

}  // namespace

Result<PushResult> DecodePushResult(std::string_view body) {
  return decodePushResult(body);
}

void AppendPushBodyStart(std::string& out, std::string_view table) {
  out += "{\"table_name\":";
  json::AppendString(out, table);
  out += ",\"data\":[";
}

void AppendPushBodyEnd(std::string& out) {
  out += "]}";
}

std::pair<PushResult, Status> Client::PushData(std::string_view table, size_t rows,
                                               const PushBody& body) const {
  return pushBatches(*this, table, rows, body);
}

std::pair<PushResult, Status> Client::PushData(std::string_view table,
                                               const EncodedRows& rows) const {
  AppendRows append = [&](std::string& out, size_t b, size_t e) {
    rows.AppendJoined(out, b, e);
    return ok();
  };
  return pushBatches(*this, table, rows.size(), framed(table, append));
}

std::pair<PushResult, Status> Client::PushData(std::string_view table,
                                               const std::vector<std::string>& rows) const {
  AppendRows append = [&](std::string& out, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (i > b) out.push_back(',');
      out += rows[i];
    }
    return ok();
  };
  return pushBatches(*this, table, rows.size(), framed(table, append));
}

}  // namespace brisvane::api
