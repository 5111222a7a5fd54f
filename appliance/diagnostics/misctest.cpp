#include "diagnostics/misctest.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hostlink/pktsend.h"
#include "sequence/command.h"
#include "sequence/main.h"

namespace {

constexpr int kTextSize = 64;
constexpr int kVersionMessageSize = 128;
constexpr int kMacMessageSize = 256;
constexpr const char* kVersionFile = "/web/inc/version";
constexpr const char* kMacAddressFile = "/web/inc/macaddress";
constexpr int kMacAddressLength = 17;

}  // namespace

bool versions_match(const char* expected, const char* installed) {
    return std::strcmp(expected, installed) == 0;
}

bool is_mac_address(const char* text) {
    if (std::strlen(text) != kMacAddressLength)
        return false;
    for (int i = 0; i < kMacAddressLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = (i % 3 == 2) ? c == ':' : std::isxdigit(c) != 0;
        if (!ok)
            return false;
    }
    return true;
}

int TestFlashVersion() {
    char expected[kTextSize];
    expected[0] = '\0';
    issue_text_request(CMD_GET_FLASH_VERSION, expected, kTextSize);

    char installed[kTextSize];
    installed[0] = '\0';
    bufcat(kVersionFile, installed, kTextSize);
    std::printf("\n/web/inc/version: %s\n\n", installed);
    std::fflush(stdout);

    char message[kVersionMessageSize];
    if (!versions_match(expected, installed)) {
        std::snprintf(message, sizeof message, "FLASH VERSION STRING FAILURE: %s", installed);
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    std::snprintf(message, sizeof message, "FLASH VERSION STRING OK: %s", installed);
    PostMessageToUser(MSG_INFO, message);
    return 0;
}

int SetMacAddr() {
    char address[kTextSize];
    char message[kMacMessageSize];

    run_shell("setmymacaddress");
    address[0] = '\0';
    if (bufcat(kMacAddressFile, address, kTextSize) < 0) {
        PostMessageToUser(MSG_FAILURE, "UNABLE TO GET MAC ADDRESS FROM /web/inc/macaddress");
        return -1;
    }
    std::printf("\n/web/inc/macaddress: %s\n\n", address);
    std::fflush(stdout);

    if (std::strcmp(address, PLACEHOLDER_MAC_ADDRESS) != 0) {
        std::snprintf(message, sizeof message, "MAC ADDRESS PREVIOUSLY SET: %s", address);
        PostMessageToUser(MSG_INFO, message);
        return 0;
    }

    address[0] = '\0';
    issue_text_request(CMD_GET_MAC_ADDRESS, address, kTextSize);
    if (address[0] == '\0') {
        PostMessageToUser(MSG_FAILURE, "NO MAC ADDRESSES AVAILABLE");
        return 0;
    }

    std::snprintf(message, sizeof message, "ATTEMPTING TO SET MAC ADDRESS: %s", address);
    std::printf("%s\n", message);
    std::fflush(stdout);
    PostMessageToUser(MSG_INFO, message);

    // The host's text is only ever an argument of "eeprom", never shell text.
    if (!is_mac_address(address)) {
        PostMessageToUser(MSG_FAILURE, "UNABLE TO PROGRAM MAC ADDRESS");
        return -1;
    }
    int status = run_argv({"eeprom", "-m", address});
    if (status != 0) {
        PostMessageToUser(MSG_FAILURE, "UNABLE TO PROGRAM MAC ADDRESS");
        return status;
    }
    PostMessageToUser(MSG_INFO, "MAC ADDRESS OK");
    return 0;
}
