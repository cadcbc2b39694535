// SQLite's virtual machine steps of every statement the process runs, counted on each
// connection opened after count_vm_steps(): a figure of the work an act does that does not move
// with the machine's load.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace qv::bench {

inline std::atomic<int64_t>& vm_steps() {
  static std::atomic<int64_t> steps{0};
  return steps;
}

namespace vm_steps_detail {

// After each run of a statement: its steps since the last run.
inline int on_profile(unsigned, void*, void* statement, void*) {
  vm_steps() += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement),
                                    SQLITE_STMTSTATUS_VM_STEP, 1);
  return 0;
}

inline int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_profile, nullptr);
  return SQLITE_OK;
}

}  // namespace vm_steps_detail

// Counts the steps of every connection opened from now on.
inline void count_vm_steps() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(vm_steps_detail::on_open));
}

}  // namespace qv::bench
