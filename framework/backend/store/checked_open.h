// The store uses a file only when it is the program's own, checked on the very descriptor
// SQLite reads and writes it through (os::not_own_file), for the database and its -wal, -shm
// and -journal files alike, whatever stood at their names before start-up cleaned the folder or
// came there after.
#pragma once

#include <string>

namespace velkor::store {

// Puts the check in place of the open() of SQLite's unix VFS, for every file SQLite opens in the
// process from then on. Idempotent in effect, but not thread-safe: call it once, before the
// first connection opens (open_store does). A refused file fails its open with EACCES, and
// SQLite with SQLITE_CANTOPEN.
void check_every_open();

// The reason the last refused open on this thread was refused ("<path>: <why>"), and forgets it;
// empty when none was since the last call.
std::string take_refused_open();

}  // namespace velkor::store
