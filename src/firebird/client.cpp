#include "firebird/client.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

const Api& api() {
  static const Api a = [] {
    IMaster* m = fb_get_master_interface();
    return Api{m, m->getUtilInterface(), m->getDispatcher()};
  }();
  return a;
}

std::string formatStatus(IStatus* status) {
  char buf[2048];
  unsigned n = api().util->formatStatus(buf, sizeof buf, status);
  std::string_view text(buf, n < sizeof buf ? n : sizeof buf - 1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (i + 1 < text.size() && text[i + 1] == '-') ++i;
      // Lines are joined; a trailing line feed is dropped.
      if (i + 1 < text.size()) out += ": ";
      continue;
    }
    if (text[i] == '\r') continue;
    out += text[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Error FbStatus::error() const {
  std::string msg = formatStatus(raw_);
  if (msg.empty()) msg = "unknown Firebird error";
  return Error(std::move(msg));
}

ITransaction* startTransaction(IAttachment* att, FbStatus& st) {
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                      isc_tpb_rec_version, isc_tpb_wait};
  return att->startTransaction(st.get(), sizeof tpb, tpb);
}

Status commit(Ref<ITransaction>& tra, FbStatus& st) {
  tra->commit(st.get());
  if (st.failed()) return st.error();
  tra.take();
  return ok();
}

void rollback(Ref<ITransaction>& tra) {
  if (!tra) return;
  FbStatus st;
  tra->rollback(st.get());
  if (!st.failed()) tra.take();
}

Status closeCursor(Ref<IResultSet>& rs, FbStatus& st) {
  if (!rs) return ok();
  rs->close(st.get());
  if (st.failed()) {
    Error e = st.error();
    rs.reset();
    return e;
  }
  rs.take();
  return ok();
}

Status freeStatement(Ref<IStatement>& stmt, FbStatus& st) {
  if (!stmt) return ok();
  stmt->free(st.get());
  if (st.failed()) {
    Error e = st.error();
    stmt.reset();
    return e;
  }
  stmt.take();
  return ok();
}

}  // namespace brisvane::firebird::detail

#if defined(__SANITIZE_ADDRESS__)
// The client library keeps process-wide state (authentication numbers, character set
// converters) that it never frees; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}
#endif
