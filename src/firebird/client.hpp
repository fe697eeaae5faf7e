#pragma once
// Internal: the client library's object interface held in small owners, and the conversion
// of its status into our errors. Only files of this module include it.

#include <firebird/Interface.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "firebird/client_library.hpp"
#include "platform/library.hpp"

namespace brisvane::firebird::detail {

// The client library is loaded when the first connection is opened, not linked: without it
// the agent still starts and reports why it cannot connect.
#if defined(_WIN32)
inline constexpr const char* kClientLibrary = "fbclient.dll";
#else
inline constexpr const char* kClientLibrary = "libfbclient.so.2";
#endif

// The client's entry points that we call, resolved from the loaded library. The object
// interface needs only the first; everything else is reached through its master interface.
struct EntryPoints {
  decltype(&Firebird::fb_get_master_interface) GetMasterInterface = nullptr;
  ClientLibraryInfo Library;
};
// Loads library `name` and resolves the entry points (no caching; for tests and api()).
Result<EntryPoints> LoadClient(const std::string& name);
Result<EntryPoints> LoadClient(const platform::LibrarySearch& search);
// Where library `name` is looked for (client_library.cpp), and why no copy found could be
// used, with the fix.
platform::LibrarySearch ClientSearch(const std::string& name);
Error ClientLoadError(const platform::LibrarySearch& search,
                      const platform::LibrarySearchFailure& failure);
std::vector<std::string> RefusedTexts(const std::vector<platform::LibraryCandidate>& refused);

// The library's interfaces; process-wide and never released.
struct Api {
  Firebird::IMaster* Master;
  Firebird::IUtil* Util;
  Firebird::IProvider* Provider;
  ClientLibraryInfo Library;
};
// Loads the client library on the first call; a failure is remembered and given again.
Result<const Api*> LoadApi();
// The interfaces of the loaded library: only after loadApi() succeeded.
const Api& api();

// A status object with its checking wrapper. Every call clears it first, so read an error
// before the next call.
class FbStatus {
 public:
  FbStatus() : raw_(api().Master->getStatus()), st_(raw_) {}
  ~FbStatus() { raw_->dispose(); }
  FbStatus(const FbStatus&) = delete;
  FbStatus& operator=(const FbStatus&) = delete;

  Firebird::CheckStatusWrapper* operator->() { return &st_; }
  Firebird::CheckStatusWrapper* get() { return &st_; }
  bool failed() const { return (st_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  // The library's message on one line ("\n-" joined with ": ").
  Error error() const;
  // Whether the error holds the error code `code` (isc_*).
  bool HasCode(ISC_STATUS code) const;

 private:
  Firebird::IStatus* raw_;
  Firebird::CheckStatusWrapper st_;
};

// The client's text of a status vector on one line.
std::string FormatStatus(Firebird::IStatus* status);

// Holds one reference to an interface and releases it unless handed over.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { Reset(); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that release the interface themselves on success (commit, close, free).
  T* Take() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset(T* p = nullptr) {
    if (p_) p_->release();
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// Transaction parameters of every statement: read committed, waiting on locks. A read-only
// one is started as already committed on the server, so its commit costs nothing there.
Firebird::ITransaction* StartTransaction(Firebird::IAttachment* att, FbStatus& st,
                                         bool readOnly = false);
// Commits (releasing the transaction) or returns the error; the caller still owns it then.
Status Commit(Ref<Firebird::ITransaction>& tra, FbStatus& st);
// Rolls back on a failure path; errors are dropped (the first error is the one reported).
void Rollback(Ref<Firebird::ITransaction>& tra);
// close()/free() that release on success; on failure the Ref releases it.
Status CloseCursor(Ref<Firebird::IResultSet>& rs, FbStatus& st);
Status FreeStatement(Ref<Firebird::IStatement>& stmt, FbStatus& st);

}  // namespace brisvane::firebird::detail
