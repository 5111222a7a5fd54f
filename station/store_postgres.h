#pragma once
// The PostgreSQL store (store.h): a database that the factory's stations
// share, on a server. Nothing but database.cpp includes this (and its test,
// for the texts below).

#include <string>

#include "store.h"

namespace station {

const StoreOps& postgres_store();

namespace postgres {

// sql with every ?N outside quotes written $N, and the highest N.
std::string dollar_parameters(const std::string& sql, int& highest);

// Why uri may not be used (it holds a password), or the empty text. Never
// repeats the password.
std::string uri_problem(const std::string& uri);

// A server's text holds UTF-8 without NUL only, while a unit's text is bytes.
// to_server_text writes each byte that cannot stand as it is (NUL, a byte of
// no valid UTF-8 sequence) as the code point U+10FF00 + byte, the last 256 of
// plane 16 (private use); a code point of that range the text holds has its
// four bytes written so too. Any other text goes unchanged, and
// from_server_text gives back exactly the bytes given.
std::string to_server_text(const std::string& bytes);
std::string from_server_text(const std::string& text);

}  // namespace postgres

}  // namespace station
