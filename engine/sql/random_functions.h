// random() and randomblob(N), as SQLite defines them, drawn from the calling
// thread's own random source. SQLite's built-in ones draw from one generator
// for the whole process behind one lock, which each blob holds while it is
// filled: a statement computing randomblob() row after row would keep every
// other connection's draws waiting, its opens and WAL restarts among them.
#pragma once

#include <sqlite3.h>

namespace qv {

// Any 64-bit signed integer except the smallest, whose abs() overflows.
void random_function(sqlite3_context* context, int argc, sqlite3_value** argv);
// N random bytes, N taken as SQLite's integer value of the argument; 1 byte
// when N < 1 (NULL included); "string or blob too big" above the
// connection's length limit.
void randomblob_function(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace qv
