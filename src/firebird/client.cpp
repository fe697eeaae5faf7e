#include "firebird/client.hpp"

#include <fmt/format.h>

#include "platform/library.hpp"

namespace brisvane::firebird::detail {

using namespace Firebird;

Result<EntryPoints> LoadClient(const std::string& name) {
  return LoadClient(ClientSearch(name));
}

Result<EntryPoints> LoadClient(const platform::LibrarySearch& search) {
  auto lib = platform::find_library(search);
  if (!lib) return ClientLoadError(search, lib.error());
  EntryPoints ep;
  ep.GetMasterInterface = reinterpret_cast<decltype(ep.GetMasterInterface)>(
      platform::library_symbol(lib->handle, "fb_get_master_interface"));
  ep.Library = {lib->path, lib->version, lib->found_by, RefusedTexts(lib->refused)};
  return ep;
}

namespace {
Result<Api> loadApiOnce() {
  BV_TRY_ASSIGN(EntryPoints ep, LoadClient(kClientLibrary), "");
  IMaster* m = ep.GetMasterInterface();
  if (m == nullptr) return Error("the Firebird client library gave no master interface");
  Api a{m, m->getUtilInterface(), m->getDispatcher(), std::move(ep.Library)};
  if (a.Library.Version.empty()) {
    const unsigned v = a.Util->getClientVersion();
    a.Library.Version = fmt::format("{}.{}", v >> 8, v & 0xFF);
  }
  return a;
}

const Result<Api>& loaded() {
  static const Result<Api> a = loadApiOnce();
  return a;
}
}  // namespace

Result<const Api*> LoadApi() {
  const Result<Api>& a = loaded();
  if (!a) return a.error();
  return &*a;
}

const Api& api() {
  return *loaded();
}

std::string FormatStatus(IStatus* status) {
  char buf[2048];
  unsigned n = api().Util->formatStatus(buf, sizeof buf, status);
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
  std::string msg = FormatStatus(raw_);
  if (msg.empty()) msg = "unknown Firebird error";
  return Error(std::move(msg));
}

bool FbStatus::HasCode(ISC_STATUS code) const {
  if (!failed()) return false;
  // Pairs of argument kind and value; a counted string takes two values.
  const intptr_t* v = raw_->getErrors();
  while (v != nullptr && *v != isc_arg_end) {
    if (v[0] == isc_arg_gds && v[1] == code) return true;
    v += v[0] == isc_arg_cstring ? 3 : 2;
  }
  return false;
}

ITransaction* StartTransaction(IAttachment* att, FbStatus& st, bool readOnly) {
  static const unsigned char write[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                        isc_tpb_rec_version, isc_tpb_wait};
  static const unsigned char read[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                       isc_tpb_rec_version, isc_tpb_wait};
  return readOnly ? att->startTransaction(st.get(), sizeof read, read)
                  : att->startTransaction(st.get(), sizeof write, write);
}

Status Commit(Ref<ITransaction>& tra, FbStatus& st) {
  tra->commit(st.get());
  if (st.failed()) return st.error();
  tra.Take();
  return ok();
}

void Rollback(Ref<ITransaction>& tra) {
  if (!tra) return;
  FbStatus st;
  tra->rollback(st.get());
  if (!st.failed()) tra.Take();
}

Status CloseCursor(Ref<IResultSet>& rs, FbStatus& st) {
  if (!rs) return ok();
  rs->close(st.get());
  if (st.failed()) {
    Error e = st.error();
    rs.Reset();
    return e;
  }
  rs.Take();
  return ok();
}

Status FreeStatement(Ref<IStatement>& stmt, FbStatus& st) {
  if (!stmt) return ok();
  stmt->free(st.get());
  if (st.failed()) {
    Error e = st.error();
    stmt.Reset();
    return e;
  }
  stmt.Take();
  return ok();
}

}  // namespace brisvane::firebird::detail

#if defined(__SANITIZE_ADDRESS__)
// The client library keeps process-wide state (authentication numbers, character set
// converters) that it never frees; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}

// The client library is loaded at run time, so its thread-local block is allocated from the
// heap on first use. The sanitizer runtime of this compiler guesses from such a block's offset
// in its page (16 bytes) that glibc put a header before it, takes two heap words for the
// block's bounds, and its leak checker then faults scanning that range at exit ("Tracer caught
// signal 11"): one run in many, by where the heap happens to put the block. Without tracking
// dynamic TLS the leak checker still runs; the dynamic linker's blocks are ignored by it anyway.
extern "C" const char* __lsan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
