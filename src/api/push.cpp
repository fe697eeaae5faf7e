// Pushing a table's rows in batches and merging the backend's answers.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "api/client.hpp"
#include "core/json.hpp"

namespace brisvane::api {
namespace {

// Appends rows [begin, end) of the caller's list to a batch body, joined by ','.
using AppendRows = std::function<Status(std::string& out, size_t begin, size_t end)>;

// The returned body builder keeps a reference to `appendRows` and a view of the table name, so
// both must outlive it. The PushData overloads meet this by holding `append` as a local until Run
// has returned.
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
  // A bare null counts as an answer with nothing in it, not as a parse error.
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
    // A null entry becomes an empty row, so `answered` finds no row_index in it and marks the
    // batch as not accounted for.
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
    // A row_index may arrive as a float: in a batch starting at row 500, 3.0 becomes the integer
    // 503. The limit of 9.0e18 stays below the int64 maximum of about 9.22e18, so the cast is
    // defined.
    double d = std::trunc(v.AsFloat64());
    // Out of range (or not finite) cannot point at a row; leave it as the backend sent it.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18)
      v = Value(Int{base + static_cast<int64_t>(d), 64});
  } else if (v.kind() == Value::Kind::integer) {
    v = Value(Int{base + v.AsInt().V, 64});
  }
}

// A status that speaks about what was sent: a part of it may still get through.
bool refusedForContent(int status) {
  // Only these statuses lead to halving or to a row kept back; other statuses besides 200 end the
  // push.
  return status == 400 || status == 413 || status == 422 || status == 500;
}

// Enough of an answer's text to say why, without a whole error page in every kept row.
std::string answerText(std::string_view body) {
  constexpr size_t kMax = 500;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

// One table's push: batches in order, each refused one halved until its parts get through.
class Pusher {
 public:
  Pusher(const Client& c, std::string_view table, size_t n, const PushSource& src)
      : c_(c), n_(n), src_(src), learned_(std::max<size_t>(c.MaxPushBytes, 1)) {
    merged_.Table = std::string(table);
  }

  // Drives the push: each round gets one body from the source and hands it to `part`, which sends
  // it, halves it or keeps its row back. Refused rows do not stop the loop. The first error does,
  // and the caller then gets what was merged so far along with it.
  std::pair<PushResult, Status> Run() {
    size_t done = 0;
    for (size_t s = 0; s < n_;) {
      size_t e = std::min(s + kPushBatchSize, n_);
      std::string body;
      // `Next` may lower `e` to fit `learned_`, which an earlier 413 may have reduced. Without it
      // the batch is a fixed count of rows, and `part` does the cutting by size.
      Status st = src_.Next ? src_.Next(s, learned_, e, body) : src_.Range(s, e, body);
      // An `e` at or before `s` would keep the loop from advancing, and one past `n_` would make
      // the unsigned `n_ - s` below wrap around. Testing `e <= s` first also keeps `e - s` from
      // wrapping.
      if (st && (e <= s || e > n_ || e - s > kPushBatchSize)) {
        st = Error(fmt::format("push batch from row {} laid out as rows {}-{}", s, s, e));
      }
      if (st) st = part(s, e, std::move(body), false);
      if (!st) return {std::move(merged_), std::move(st)};
      ++done;
      s = e;
      if (c_.OnBatchPushed) {
        // The total is an estimate: batches done plus the remaining rows divided by the batch
        // size, rounded up. With batches of 500 and 1200 rows, the first call reports 1 of 1 +
        // (700 + 499) / 500 = 3. It grows when the byte limit cuts batches shorter.
        c_.OnBatchPushed(done, done + (n_ - s + kPushBatchSize - 1) / kPushBatchSize, bytes_);
      }
    }
    merged_.Status = merged_.Failed > 0 ? "partial" : "success";
    return {std::move(merged_), ok()};
  }

 private:
  // Rows [b, e) with their body; `extra`: a part of a refused batch, counted against the bound.
  Status part(size_t b, size_t e, std::string body, bool extra) {
    // `learned_` is only a guess from earlier refusals, so a single row is held back by the
    // configured limit alone. With a limit of 1000 bytes and `learned_` at 450, a 600-byte batch
    // of four rows is halved, but a 600-byte single row is sent.
    if (body.size() > c_.MaxPushBytes || (e - b > 1 && body.size() > learned_)) {
      if (e - b == 1) {
        keepBack(b,
                 fmt::format("its push body of {} bytes is above the limit of {} bytes "
                             "(inbound.max_push_bytes); not sent",
                             body.size(), c_.MaxPushBytes),
                 0);
        return ok();
      }
      // Halves not sent yet cost no request.
      body = {};
      // `extra` passes on unchanged: halves of a batch that was merely too large are not counted,
      // while those of a refused one still are.
      return halves(b, e, extra);
    }
    if (extra) {
      // The count runs over the whole push, not per batch, and is tested before it is raised: with
      // a bound of 10, the eleventh part is not sent.
      if (merged_.SplitRequests >= c_.MaxSplitRequests) {
        return Error(fmt::format("{} requests spent on the parts of refused batches; rows {}-{} "
                                 "and the ones after them wait for the next cycle",
                                 merged_.SplitRequests, b, e),
                     ErrorKind::http_status, 0);
      }
      ++merged_.SplitRequests;
    }
    // Taken now because the body is moved into the request below.
    const size_t bodySize = body.size();
    // A dry run counts each row as upserted and needs neither a token nor a request.
    if (c_.DryRun != nullptr) {
      BV_TRY(c_.DryRun->Push(merged_.Table, e - b, body), "");
      bytes_ += bodySize;
      merged_.Upserted += static_cast<int64_t>(e - b);
      if (c_.OnPartPushed) c_.OnPartPushed(PushedPart{b, e, {}, true});
      return ok();
    }
    auto req = c_.authorizedRequest("POST", "/api/v1/sync/push", std::move(body));
    if (!req) return std::move(req.error());
    auto resp = c_.Send(*req);
    // Done before the answer is checked, so the source gets its buffer back after a network
    // failure too.
    if (src_.Recycle && req->Body) src_.Recycle(std::move(*req->Body));
    if (!resp) {
      return std::move(resp.error())
          .wrap(fmt::format("network error pushing data (batch {}-{} of {})", b, e, n_));
    }
    // Counts what was sent in each answered request, refused ones included, so the rows of a
    // halved batch add to it more than once.
    bytes_ += bodySize;
    if (resp->status == 200) return answered(b, e, resp->Body);
    if (!refusedForContent(resp->status)) {
      if ((resp->status == 429 || resp->status == 503) && resp->RetryAfterSeconds > 0 &&
          c_.OnRetryAfter) {
        c_.OnRetryAfter(resp->RetryAfterSeconds);
      }
      return Error(fmt::format("backend rejected push with status {} (batch {}-{}): {}",
                               resp->status, b, e, resp->Body),
                   ErrorKind::http_status, resp->status);
    }
    // Later batches are cut below the size refused, so a proxy's limit is paid for once.
    if (resp->status == 413) learned_ = std::min(learned_, std::max<size_t>(bodySize / 2, 1));
    // The halving ends here: the row is recorded as an error and the push goes on with the rows
    // after it.
    if (e - b == 1) {
      keepBack(b, fmt::format("status {}: {}", resp->status, answerText(resp->Body)), resp->status);
      return ok();
    }
    // One bad row among 8 costs six more requests: 4 and 4, 2 and 2, 1 and 1.
    return halves(b, e, true);
  }

  // Needs at least two rows: with one, `m` equals `b` and the second half would be the same range
  // again, without end. `part` deals with single rows before calling. Rows 10-15 split into 10-12
  // and 12-15, sent in that order.
  Status halves(size_t b, size_t e, bool extra) {
    const size_t m = b + (e - b) / 2;
    for (auto [x, y] : {std::pair{b, m}, std::pair{m, e}}) {
      std::string body;
      // Each half is laid out afresh, just before its turn, so `Range` must be able to build any
      // part of the list again, even when `Next` built the batch.
      BV_TRY(src_.Range(x, y, body), "");
      BV_TRY(part(x, y, std::move(body), extra), "");
    }
    return ok();
  }

  // Merges a 200 answer and checks that it accounts for each row sent. A mismatch does not fail
  // the push; it is recorded in `Accounted` and `Unaccounted`. Only an undecodable answer is an
  // error.
  Status answered(size_t b, size_t e, std::string_view body) {
    auto batch = decodePushResult(body);
    if (!batch) return std::move(batch.error()).wrap("error decoding push response");
    PushedPart p{b, e, {}, true};
    const auto sent = static_cast<int64_t>(e - b);
    std::string why;
    for (Row& re : batch->RowErrors) {
      // Must come before the checks below, which compare against positions in the whole list and
      // expect a float index already turned into an integer.
      shiftRowIndex(re, b);
      auto it = re.find("row_index");
      if (it != re.end() && it->second.kind() == Value::Kind::integer) {
        const int64_t at = it->second.AsInt().V;
        if (at >= static_cast<int64_t>(b) && at < static_cast<int64_t>(e)) {
          p.Rejected.push_back(static_cast<size_t>(at));
        } else if (why.empty()) {
          why = fmt::format("row_index {} is not one of its rows", at - static_cast<int64_t>(b));
        }
      } else if (why.empty()) {
        why = "a row error names no row";
      }
      merged_.RowErrors.push_back(std::move(re));
    }
    // `unique` drops only neighbouring duplicates, hence the sort. Two errors for row 3 and one
    // for row 7 name two rows, which agrees with a failed count of 2.
    std::sort(p.Rejected.begin(), p.Rejected.end());
    p.Rejected.erase(std::unique(p.Rejected.begin(), p.Rejected.end()), p.Rejected.end());
    // Negative counts are tested on their own because -1 and 11 would still add up to 10 rows
    // sent. This reason replaces one found among the row errors.
    if (batch->Upserted < 0 || batch->Failed < 0 || batch->Upserted + batch->Failed != sent) {
      why = fmt::format("upserted {} and failed {} of {} rows sent", batch->Upserted, batch->Failed,
                        sent);
    } else if (why.empty() && static_cast<int64_t>(p.Rejected.size()) != batch->Failed) {
      why = fmt::format("failed {} but {} rows named", batch->Failed, p.Rejected.size());
    }
    if (!why.empty()) {
      p.Accounted = false;
      // The merged result keeps the first reason only; each part still carries its own flag to
      // `OnPartPushed`.
      if (merged_.Unaccounted.empty()) {
        merged_.Unaccounted =
            fmt::format("the answer for rows {}-{} does not account for them: {}", b, e, why);
      }
    }
    merged_.Upserted += batch->Upserted;
    merged_.Failed += batch->Failed;
    if (c_.OnPartPushed) c_.OnPartPushed(p);
    return ok();
  }

  // A row the backend will not take in any batch, or too large to send: a row error of ours.
  void keepBack(size_t i, std::string error, int status) {
    // The index already refers to the whole list, so it is not shifted. A status of 0 means the
    // row never left, and the row error then says `not_sent` instead of giving a status.
    Row re;
    re.insert_or_assign("row_index", Value(Int{static_cast<int64_t>(i), 64}));
    re.insert_or_assign("error", Value(std::move(error)));
    if (status != 0) {
      re.insert_or_assign("status", Value(Int{status, 64}));
    } else {
      re.insert_or_assign("not_sent", Value(true));
    }
    merged_.RowErrors.push_back(std::move(re));
    ++merged_.Failed;
    ++merged_.Refused;
  }

  const Client& c_;
  size_t n_;
  const PushSource& src_;
  size_t learned_;  // the body size later batches are cut at
  size_t bytes_ = 0;
  PushResult merged_;
};

// Rows [begin, end) from `begin` on that fit `maxBytes` with the body's frame, at least one.
template <class RowBytes>
size_t batchEnd(std::string_view table, size_t begin, size_t n, size_t maxBytes,
                const RowBytes& rowBytes) {
  // The frame is built once just to measure it, since the escaped table name can be longer than
  // the name itself.
  std::string frame;
  AppendPushBodyStart(frame, table);
  AppendPushBodyEnd(frame);
  size_t bytes = frame.size(), e = begin;
  while (e < n && e - begin < kPushBatchSize) {
    const size_t add = rowBytes(e) + (e > begin ? 1 : 0);
    // The first row is taken whatever its size, so a batch is never empty while rows remain;
    // `part` decides about a row that is too large. With a 28-byte frame, 15-byte rows and a limit
    // of 60, two rows fit: 28 + 15 + 16 = 59.
    if (e > begin && bytes + add > maxBytes) break;
    bytes += add;
    ++e;
  }
  return e;
}

}  // namespace

Result<PushResult> DecodePushResult(std::string_view body) {
  return decodePushResult(body);
}

// Whatever is added here or in AppendPushBodyEnd also counts in `batchEnd`, which measures the
// frame by calling both.
void AppendPushBodyStart(std::string& out, std::string_view table) {
  out += "{\"table_name\":";
  json::AppendString(out, table);
  out += ",\"data\":[";
}

void AppendPushBodyEnd(std::string& out) {
  out += "]}";
}

std::pair<PushResult, Status> Client::PushData(std::string_view table, size_t rows,
                                               const PushSource& source) const {
  return Pusher(*this, table, rows, source).Run();
}

std::pair<PushResult, Status> Client::PushData(std::string_view table,
                                               const EncodedRows& rows) const {
  AppendRows append = [&](std::string& out, size_t b, size_t e) {
    rows.AppendJoined(out, b, e);
    return ok();
  };
  PushBody range = framed(table, append);
  // Sets `e` first, then lays out exactly those rows; Run reads `e` back as the start of the next
  // batch.
  PushNextBody next = [&](size_t b, size_t maxBytes, size_t& e, std::string& body) {
    e = batchEnd(table, b, rows.size(), maxBytes, [&](size_t i) { return rows.RowBytes(i); });
    return range(b, e, body);
  };
  return Pusher(*this, table, rows.size(), PushSource{range, next, nullptr}).Run();
}

std::pair<PushResult, Status> Client::PushData(std::string_view table,
                                               const std::vector<std::string>& rows) const {
  // The rows go in as they are, without escaping, so each must already be encoded JSON.
  AppendRows append = [&](std::string& out, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (i > b) out.push_back(',');
      out += rows[i];
    }
    return ok();
  };
  PushBody range = framed(table, append);
  PushNextBody next = [&](size_t b, size_t maxBytes, size_t& e, std::string& body) {
    e = batchEnd(table, b, rows.size(), maxBytes, [&](size_t i) { return rows[i].size(); });
    return range(b, e, body);
  };
  return Pusher(*this, table, rows.size(), PushSource{range, next, nullptr}).Run();
}

}  // namespace brisvane::api
