#pragma once
// The SQLite store (store.h): a database file of the station's own, in WAL
// mode with full synchronous commits. Nothing but database.cpp includes this;
// the functions of database.h that name a SQLite file (open_connection,
// open_database_read_only, is_sqlite_uri) are defined with it.

#include "store.h"

namespace station {

const StoreOps& sqlite_store();

}  // namespace station
