#include "sequence/main.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "diagnostics/datetest.h"
#include "diagnostics/ledtest.h"
#include "diagnostics/misctest.h"
#include "hostlink/pktsend.h"
#include "sequence/text_io.h"
#include "system/command.h"

namespace {

constexpr int kHostBufferSize = 64;
constexpr const char* kMacAddressFile = "/web/inc/macaddress";
constexpr const char* kLegalNotice =
    "Copyright (c) Kavrel. All rights reserved. For factory use only.";

// Closes a stdio stream when it goes out of scope.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Each fgets writes from the start of bufptr, so only the last line, or last piece of a long line,
// remains, while the count covers the whole file: "a\nbb\nccc\n" returns 9 and leaves "ccc". An
// empty file returns 0 and leaves bufptr unchanged.
int bufcat(const char* file, char* bufptr, int bufSize) {
    // fgets needs room for one character and the terminator; with less it reads
    // nothing and never reaches the end of the file.
    if (bufSize < 2)
        return -1;
    std::FILE* raw = std::fopen(file, "r");
    if (raw == nullptr)
        return -1;
    std::unique_ptr<std::FILE, FileCloser> stream(raw);
    int count = 0;
    while (std::fgets(bufptr, bufSize, stream.get()) != nullptr) {
        count += static_cast<int>(std::strlen(bufptr));
        char* line_feed = std::strchr(bufptr, '\n');
        // A line holding only its line feed is kept as it is.
        if (line_feed != nullptr && line_feed != bufptr)
            *line_feed = '\0';
    }
    return count;
}

int read_one_line(const char* file, char* bufptr, int bufSize) {
    const int count = bufcat(file, bufptr, bufSize);
    // bufcat reads bufSize - 1 characters at a time: a count that reaches
    // bufSize took more than one read.
    if (count < 0 || count < bufSize)
        return count;
    bufptr[0] = '\0';
    std::printf("%s: line too long (%d characters read, room for %d)\n", file, count, bufSize - 1);
    std::fflush(stdout);
    return LINE_TOO_LONG;
}

// Uses fputs so that a percent sign is printed as it is, and flushes so that the text shows before
// a long wait.
int PrintString(const char* string) {
    std::fputs(string, stdout);
    std::fflush(stdout);
    return 0;
}

int discover_test_host(char* buffer, int size) {
    buffer[0] = '\0';
    PrintString("\nAttempting to discover test host\n");
    if (DiscoverDiagHost(buffer, size) != 0) {
        PrintString("Error discovering host\n");
        return -1;
    }
    std::printf("Discovered Host: %s\n", buffer);
    std::fflush(stdout);
    return 0;
}

int RunFactorySequence() {
    char buffer[kHostBufferSize];
    if (discover_test_host(buffer, kHostBufferSize) != 0)
        return -1;

    PostMessageToUser(MSG_TITLE, "Kavrel Automated Testing and Initialization");
    PostMessageToUser(MSG_INFO, "Version 1.1");
    PostMessageToUser(MSG_INFO, kLegalNotice);

    run_shell("setmymacaddress");
    // Only whether the file opens: the web file area is there even when its
    // line is too long, which the MAC address step refuses.
    if (bufcat(kMacAddressFile, buffer, kHostBufferSize) < 0) {
        PostMessageToUser(MSG_FAILURE,
                          "XRN is being rebooted, because the file system is not present.");
        PostMessageToUser(MSG_END, "DIAGNOSTIC TESTS COMPLETE.");
        run_shell("reboot");
        return -1;
    }

    ledtest();
    TestFlashVersion();
    datetest();
    SetMacAddr();

    PostMessageToUser(MSG_END, "---------- End ----------");
    return 0;
}
