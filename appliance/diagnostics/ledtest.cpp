/*
 * Lights all LEDs through the watchdog device, asks the operator about them and posts the verdict.
 * The old mask is read before the change and written back only after the answer, so the LEDs stay
 * lit while the question is open.
 */
#include "diagnostics/ledtest.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "hostlink/pktsend.h"
#include "protocol/step_texts.h"
#include "system/unique_fd.h"

namespace {

constexpr const char* kWatchdogDevice = "/dev/wtchdg";
constexpr const char* kLedQuestion = wire::led_question;

}  // namespace

int get_leds(int fd) {
    int leds = 0;
    if (ioctl(fd, WTCHDG_GET_LEDS, &leds) < 0)
        return -1;
    return leds;
}

// The request takes its argument by address, so the local copy of leds is passed.
int set_leds(int fd, int leds) {
    return ioctl(fd, WTCHDG_SET_LEDS, &leds);
}

bool led_answer_passes(bool answered, int answer) {
    return answered && answer != ANSWER_NO;
}

int ledtest() {
    UniqueFd device(open(kWatchdogDevice, O_RDWR));
    if (!device.valid())
        return -1;
    // A failed read restores -1, every bit set.
    int saved_leds = get_leds(device.get());
    set_leds(device.get(), LEDS_ALL_ON);

    int answer = 0;
    bool answered = post_message_box(kLedQuestion, &answer) == 0;
    int result = 0;
    if (led_answer_passes(answered, answer)) {
        PostMessageToUser(MSG_INFO, wire::led_ok);
    } else {
        PostMessageToUser(MSG_FAILURE, wire::led_failed);
        result = -1;
    }
    set_leds(device.get(), saved_leds);
    return result;
}
