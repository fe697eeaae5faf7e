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

PushBody framed(std::string_view table, const AppendRows& append_rows) {
  return [&append_rows, table](size_t begin, size_t end, std::string& body) -> Status {
    AppendPushBodyStart(body, table);
    BV_TRY(append_rows(body, begin, end), "");
    AppendPushBodyEnd(body);
    return ok();
  };
}

Result<PushResult> decode_push_result(std::string_view body) {
  BV_TRY_ASSIGN(Value v, json::decode(body), "");
  PushResult r;
  if (v.is_null()) return r;
  if (v.kind() != Value::Kind::row) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", json::json_kind(v)),
                 ErrorKind::parse);
  }
  const Row& obj = v.as_row();
  json::RecordReader rd(obj);
  BV_TRY(rd.text("status", r.Status), "");
  BV_TRY(rd.text("table", r.Table), "");
  BV_TRY(rd.integer("upserted", r.Upserted), "");
  BV_TRY(rd.integer("failed", r.Failed), "");
  const Value* errs = rd.find("row_errors");
  if (errs == nullptr || errs->is_null()) return r;
  if (errs->kind() != Value::Kind::list) return json::wrong_kind("row_errors", *errs, "array");
  for (const Value& e : errs->as_list()) {
    if (e.is_null()) {
      r.RowErrors.emplace_back();
    } else if (e.kind() == Value::Kind::row) {
      r.RowErrors.push_back(e.as_row());
    } else {
      return json::wrong_kind("row_errors", e, "object");
    }
  }
  return r;
}

// Points a batch's row_index into the whole pushed list.
void shift_row_index(Row& row_error, size_t batch_start) {
  auto it = row_error.find("row_index");
  if (it == row_error.end()) return;
  const auto base = static_cast<int64_t>(batch_start);
  Value& v = it->second;
  if (v.kind() == Value::Kind::float64) {
    double d = std::trunc(v.as_float64());
    // Out of range (or not finite) cannot point at a row; leave it as the backend sent it.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18)
      v = Value(Int{base + static_cast<int64_t>(d), 64});
  } else if (v.kind() == Value::Kind::integer) {
    v = Value(Int{base + v.as_int().v, 64});
  }
}

std::pair<PushResult, Status> push_batches(const Client& c, std::string_view table, size_t n,
                                           const PushBody& make_body) {
  PushResult merged;
  merged.Table = std::string(table);
  const size_t batches = (n + kPushBatchSize - 1) / kPushBatchSize;
  size_t bytes = 0;
  for (size_t s = 0; s < n; s += kPushBatchSize) {
    const size_t e = std::min(s + kPushBatchSize, n);

    std::string body;
    if (Status st = make_body(s, e, body); !st) return {std::move(merged), std::move(st)};

    const size_t bodySize = body.size();
    auto req = c.authorizedRequest("POST", "/api/v1/sync/push", std::move(body));
    if (!req) return {std::move(merged), std::move(req.error())};
    auto resp = c.httpClient.Do(*req);
    if (!resp) {
      return {std::move(merged),
              std::move(resp.error())
                  .wrap(fmt::format("network error pushing data (batch {}-{} of {})", s, e, n))};
    }
    if (resp->status != 200) {
      return {std::move(merged),
              Error(fmt::format("backend rejected push with status {} (batch {}-{}): {}",
                                resp->status, s, e, resp->body),
                    ErrorKind::http_status, resp->status)};
    }
    auto batch = decode_push_result(resp->body);
    if (!batch) {
      return {std::move(merged), std::move(batch.error()).wrap("error decoding push response")};
    }
    merged.Upserted += batch->Upserted;
    merged.Failed += batch->Failed;
    for (Row& re : batch->RowErrors) {
      shift_row_index(re, s);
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
  return decode_push_result(body);
}

void AppendPushBodyStart(std::string& out, std::string_view table) {
  out += "{\"table_name\":";
  json::append_string(out, table);
  out += ",\"data\":[";
}

void AppendPushBodyEnd(std::string& out) {
  out += "]}";
}

std::pair<PushResult, Status> Client::PushData(std::string_view table, size_t rows,
                                               const PushBody& body) const {
  return push_batches(*this, table, rows, body);
}

std::pair<PushResult, Status> Client::PushData(std::string_view table,
                                               const EncodedRows& rows) const {
  AppendRows append = [&](std::string& out, size_t b, size_t e) {
    rows.AppendJoined(out, b, e);
    return ok();
  };
  return push_batches(*this, table, rows.size(), framed(table, append));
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
  return push_batches(*this, table, rows.size(), framed(table, append));
}

}  // namespace brisvane::api
