#pragma once
// The line reader and console output that the whole program uses (defined with
// the program's entry, in main.cpp).

// Reads file line by line into bufptr (capacity bufSize characters), each line
// overwriting the last, and cuts the text at its line feed: bufptr ends with the
// file's last line. Returns the characters read (line feeds included), 0 for an
// empty file (bufptr untouched), -1 when the file cannot be opened or bufSize
// leaves no room for a character and its terminator (untouched).
int bufcat(const char* file, char* bufptr, int bufSize);

// Writes string unchanged to standard output and flushes it. Returns 0.
int PrintString(const char* string);
