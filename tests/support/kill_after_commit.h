// Runs work in a forked child that is killed right after its n-th commit to a store's file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "utils/sqlite_db.h"

namespace qv::testing {

// Kills a child right after the n-th commit of the store's file: under the write-ahead log a
// hook on every connection the child opens hears each commit, and under a rollback journal the
// commit is the journal's deletion, which a file system of the child's own sees. Either ends the
// process at once, before anything after the commit runs. A child that ends before its n-th
// commit was never killed.
namespace commit_kill {

inline int& commits_left() {
  static int left = 0;
  return left;
}
inline void committed(const std::string& file) {
  if (file.ends_with("invoices.db") && --commits_left() == 0) ::raise(SIGKILL);
}
inline int kill_at_commit(void*, sqlite3* db, const char*, int) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file != nullptr) committed(file);
  return SQLITE_OK;
}
// SQLite sets its own hook once the extensions of a new connection are loaded: the watch is
// set with the connection's first statement.
inline int watch_from_first_statement(unsigned, void*, void* statement, void*) {
  sqlite3_wal_hook(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement)), &kill_at_commit,
                   nullptr);
  return 0;
}
inline int watch_commits(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &watch_from_first_statement, nullptr);
  return SQLITE_OK;
}
// The system's file system with a deletion that reports each journal deleted.
inline sqlite3_vfs* real_files() {
  static sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  return real;
}
inline sqlite3_vfs& journal_watch() {
  static sqlite3_vfs vfs = *real_files();
  return vfs;
}
inline int delete_journal(sqlite3_vfs*, const char* name, int sync) {
  const int rc = real_files()->xDelete(real_files(), name, sync);
  const std::string file = name;
  if (rc == SQLITE_OK && file.ends_with("-journal")) {
    committed(file.substr(0, file.size() - std::string("-journal").size()));
  }
  return rc;
}

}  // namespace commit_kill

// Runs `work` in a child killed right after its `nth` commit to `db` (none: 0); true when it was.
// The pool's idle connections, opened before the hook, are closed first.
inline bool killed_after_commit(const std::string& db, int nth, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    commit_kill::commits_left() = nth;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&commit_kill::watch_commits));
    sqlite3_vfs& vfs = commit_kill::journal_watch();
    vfs.zName = "journal-watch";
    vfs.xDelete = &commit_kill::delete_journal;
    sqlite3_vfs_register(&vfs, 1);
    utils::sqlite::close_idle_connections(db);
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the child's work failed: %s\n", error.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WEXITSTATUS(status) == 0)
      << "the child ended with " << status;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qv::testing
