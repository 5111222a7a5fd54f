#include "diagnostics/lantest.h"

#include <cstdio>

#include "hostlink/pktsend.h"
#include "protocol/step_texts.h"
#include "sequence/text_io.h"

void fill_echo_pattern(unsigned char* buf, int size) {
    for (int i = 0; i < size; ++i)
        buf[i] = static_cast<unsigned char>(i % 256);
}

// The buffer must hold at least size + 1 bytes. A failed exchange or wrong length leaves *tested
// at 0, while a wrong byte leaves the sum of those before it.
EchoVerdict check_echo_reply(const unsigned char* buf, int size, bool exchanged, int reply_len,
                             int32_t checksum, int32_t* tested) {
    *tested = 0;
    // A dead host, or one that answers with nothing, must not pass.
    if (!exchanged || reply_len != size)
        return ECHO_SIZE_FAILED;
    // One byte beyond the reply: a longer reply would have overwritten it.
    for (int i = 0; i <= size; ++i) {
        if (buf[i] != static_cast<unsigned char>(i % 256))
            return ECHO_SIZE_FAILED;
        *tested += buf[i];
    }
    return *tested == checksum ? ECHO_PASSED : ECHO_CHECKSUM_FAILED;
}

int lantest() {
    unsigned char buffer[ECHO_BUFFER_SIZE];
    PostMessageToUser(MSG_INFO, wire::lan_echo_started);
    fill_echo_pattern(buffer, ECHO_BUFFER_SIZE);
    PrintString("\nStarting Send Test");

    int32_t checksum = 0;
    for (int size = 0; size < ECHO_MAX_SIZE; ++size) {
        checksum += buffer[size];
        std::printf("%d ", size);
        std::fflush(stdout);

        int reply_len = ECHO_BUFFER_SIZE;
        bool exchanged = IssueSendRequest(CMD_ECHO, buffer, size, &reply_len, 0) == 0;
        int32_t tested = 0;
        EchoVerdict verdict =
            check_echo_reply(buffer, size, exchanged, reply_len, checksum, &tested);
        if (verdict == ECHO_PASSED)
            continue;

        char message[ECHO_BUFFER_SIZE];
        if (verdict == ECHO_SIZE_FAILED)
            std::snprintf(message, sizeof message, "%s%d", wire::lan_echo_failed, size);
        else
            std::snprintf(message, sizeof message,
                          "%s%d with checksum failure. "
                          "expecting checksum=%d, checksum tested=%d",
                          wire::lan_echo_failed, size, static_cast<int>(checksum),
                          static_cast<int>(tested));
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    PostMessageToUser(MSG_INFO, wire::lan_echo_passed);
    return 0;
}
