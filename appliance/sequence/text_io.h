#pragma once
// The line reader and console output that the whole program uses (defined with
// the program's entry, in main.cpp).

// read_one_line's result for a line its buffer could not hold whole.
constexpr int LINE_TOO_LONG = -2;

// Reads file line by line into bufptr (capacity bufSize characters), each line
// overwriting the last, and cuts the text at its line feed: bufptr ends with the
// file's last line. Returns the characters read (line feeds included), 0 for an
// empty file (bufptr untouched), -1 when the file cannot be opened or bufSize
// leaves no room for a character and its terminator (untouched).
int bufcat(const char* file, char* bufptr, int bufSize);

// bufcat for a file of one line whose text is used: a count of bufSize or more
// means the line did not fit (bufcat then keeps only its last piece, or only
// its line feed), so the line is refused: bufptr is emptied, standard output
// says "FILE: line too long (N characters read, room for M)" and the result is
// LINE_TOO_LONG. Otherwise bufcat's result. Several lines that together need
// bufSize or more are refused too: bufcat's count cannot tell them from one.
int read_one_line(const char* file, char* bufptr, int bufSize);

// Writes string unchanged to standard output and flushes it. Returns 0.
int PrintString(const char* string);
