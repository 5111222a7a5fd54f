/*
 * Checks judge_run, which turns the evidence of a run into a verdict, a kind and a reason, by
 * feeding it RunEvidence built by hand. The first test starts each case from a passing sequence
 * and applies a change to it, so the expected verdict and reason follow from that change. The
 * second builds sparse evidence from a few messages, questions and command bits, and expects it to
 * be judged as named tests. Both compare verdict and kind exactly but search the reason for a
 * piece of text, so the words around that piece may change without failing a case.
 */
#include "verdict.h"

#include <gtest/gtest.h>

#include <functional>

#include "wire.h"

namespace station {
namespace {

MessageRecord info(const std::string& text) {
    return MessageRecord{"t", wire::message_info, text};
}

// The answer is stored unchecked, so a case can also record a value that is neither yes nor no, as
// the one with 5 does.
QuestionRecord led_answer(int answer) {
    return QuestionRecord{"t", "t", "Are all LED's on?", answer, "operator", 0};
}

// The evidence of a factory sequence that passed every step.
RunEvidence passing_sequence() {
    RunEvidence evidence;
    // The end message has to stay last: add_message inserts just before the last element, whatever
    // that element is.
    evidence.messages = {
        MessageRecord{"t", wire::message_title, "Kavrel Automated Testing and Initialization"},
        info("Version 1.1"),
        info("LED's OK"),
        info("FLASH VERSION STRING OK: 1.0.0"),
        info("SYSTEM DATE SET:  26/12/21 04:26"),
        info("ATTEMPTING TO SET MAC ADDRESS: 02:00:00:00:00:01"),
        info("MAC ADDRESS OK"),
        MessageRecord{"t", wire::message_end, "---------- End ----------"},
    };
    // The LED step needs this answer as well as the LED's OK message: the case that clears the
    // questions expects the LED test to be missing although the message is still there.
    evidence.questions = {led_answer(wire::answer_yes)};
    // Has to equal the text after "FLASH VERSION STRING OK: " above, or the sequence no longer
    // passes. The cases that report another version rely on this value too.
    evidence.station_version = "1.0.0";
    // Each command number is a bit position in the mask, so a number has to be below the width of
    // unsigned int to be recorded here.
    evidence.commands_seen = 1U << wire::discover_host | 1U << wire::post_message |
                             1U << wire::message_box | 1U << wire::get_flash_version |
                             1U << wire::get_time | 1U << wire::get_mac_address;
    return evidence;
}

// Removes the first message that starts with prefix. A prefix that matches nothing fails the test,
// so a mistyped one cannot quietly leave the sequence unchanged.
void drop_message(RunEvidence& evidence, const std::string& prefix) {
    for (auto at = evidence.messages.begin(); at != evidence.messages.end(); ++at) {
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a test for a prefix.
        if (at->text.rfind(prefix, 0) == 0) {
            // Erasing invalidates the iterator, so the loop must not go on after it; one call
            // removes one message.
            evidence.messages.erase(at);
            return;
        }
    }
    // FAIL returns from this function but not from its caller: the rest of the case still runs,
    // with the failure already recorded. It also requires the function to return void.
    FAIL() << "no message " << prefix;
}

// Inserts before the last message, so that the end message still closes the run. The list must not
// be empty, since stepping back from the end of an empty vector is undefined.
void add_message(RunEvidence& evidence, int status, const std::string& text) {
    evidence.messages.insert(evidence.messages.end() - 1, MessageRecord{"t", status, text});
}

// The change to a passing sequence by which the unit says it carries an
// address already, in these words.
std::function<void(RunEvidence&)> carrying(const std::string& words) {
    // The words are captured by copy because the function is called later, from the table, when
    // the string passed in is gone.
    return [words](RunEvidence& e) {
        // The attempt and its success both go, which leaves the added message as the sole account
        // of the MAC address step.
        drop_message(e, "ATTEMPTING");
        drop_message(e, "MAC ADDRESS OK");
        add_message(e, wire::message_info, "MAC ADDRESS PREVIOUSLY SET: " + words);
    };
}

// The change by which the unit reports its version in these words.
std::function<void(RunEvidence&)> reporting_version(const std::string& words) {
    return [words](RunEvidence& e) {
        // The replacement starts with the same prefix but lands just before the end message, not
        // in the old place. Empty words leave the prefix with nothing after its blank.
        drop_message(e, "FLASH VERSION STRING OK");
        add_message(e, wire::message_info, "FLASH VERSION STRING OK: " + words);
    };
}

// One row of the table: change edits a fresh passing sequence in place, verdict must match in
// full, and the two reason texts are searched for within the reason.
struct VerdictCase {
    const char* name;
    std::function<void(RunEvidence&)> change;
    const char* verdict;
    const char* reason_holds;
    const char* reason_lacks;  // nullptr for no check
};

// A step that ran and failed is never named missing: its reason is the answer
// that refused it or its own failure message, each said once.
TEST(Verdict, TheFactorySequencePassesOnlyWithTheSuccessOfEveryStep) {
    const VerdictCase cases[] = {
        {"every step", [](RunEvidence&) {}, VERDICT_PASS, "every step passed", nullptr},
        {"LED's OK lost", [](RunEvidence& e) { drop_message(e, "LED's OK"); }, VERDICT_FAIL,
         "step missing: LED test", nullptr},
        {"LED answered no",
         [](RunEvidence& e) {
             // The refusal is evidenced twice here, by the answer and by the failure message. The
             // reason gives the answer alone, and reason_lacks checks that the message is not
             // repeated beside it.
             drop_message(e, "LED's OK");
             add_message(e, wire::message_failure, "LED TEST FAILED");
             e.questions = {led_answer(wire::answer_no)};
         },
         VERDICT_FAIL, "LED test failed: answered no", "LED TEST FAILED"},
        {"LED answered no, its failure lost",
         [](RunEvidence& e) {
             // Without the failure message the answer no must be enough to explain why LED's OK is
             // absent, so the step is not called missing.
             drop_message(e, "LED's OK");
             e.questions = {led_answer(wire::answer_no)};
         },
         VERDICT_FAIL, "LED test failed: answered no", "step missing"},
        {"LED answered no, yet LED's OK (the reply was lost)",
         [](RunEvidence& e) { e.questions = {led_answer(wire::answer_no)}; }, VERDICT_FAIL,
         "LED test failed: answered no, yet the unit posted LED's OK", "step missing"},
        {"LED answered other than yes or no", [](RunEvidence& e) { e.questions = {led_answer(5)}; },
         VERDICT_FAIL, "LED test failed: answered other", "yet"},
        {"LED question never answered: the unit went on without one",
         [](RunEvidence& e) { e.questions[0].answer.reset(); }, VERDICT_FAIL,
         "LED test failed: not answered", "step missing"},
        {"LED TEST FAILED with the LED question answered yes",
         [](RunEvidence& e) {
             // The recorded answer is still yes and cannot explain the failure, so here the
             // failure message itself becomes the reason.
             drop_message(e, "LED's OK");
             add_message(e, wire::message_failure, "LED TEST FAILED");
         },
         VERDICT_FAIL, "failure: LED TEST FAILED", "step missing"},
        {"LED question never recorded", [](RunEvidence& e) { e.questions.clear(); }, VERDICT_FAIL,
         "step missing: LED test", nullptr},
        {"time request lost: no date message",
         [](RunEvidence& e) { drop_message(e, "SYSTEM DATE SET"); }, VERDICT_FAIL,
         "step missing: clock", nullptr},
        {"the clock failed",
         [](RunEvidence& e) {
             // The failure takes the place of the success message. A later case keeps the success
             // and adds the same failure, and it must fail as well.
             drop_message(e, "SYSTEM DATE SET");
             add_message(e, wire::message_failure, "DATETIME FAILURE");
         },
         VERDICT_FAIL, "failure: DATETIME FAILURE", "step missing"},
        {"version OK lost", [](RunEvidence& e) { drop_message(e, "FLASH VERSION STRING OK"); },
         VERDICT_FAIL, "step missing: firmware version", nullptr},
        {"another version installed",
         [](RunEvidence& e) {
             drop_message(e, "FLASH VERSION STRING OK");
             add_message(e, wire::message_failure, "FLASH VERSION STRING FAILURE: 0.9");
         },
         VERDICT_FAIL, "failure: FLASH VERSION STRING FAILURE: 0.9", "step missing"},
        {"MAC outcome lost", [](RunEvidence& e) { drop_message(e, "MAC ADDRESS OK"); },
         VERDICT_FAIL, "step missing: MAC address", nullptr},
        {"no MAC address left",
         [](RunEvidence& e) {
             // With neither the attempt nor the success left, the failure message alone shows that
             // the step ran.
             drop_message(e, "ATTEMPTING");
             drop_message(e, "MAC ADDRESS OK");
             add_message(e, wire::message_failure, "NO MAC ADDRESSES AVAILABLE");
         },
         VERDICT_FAIL, "failure: NO MAC ADDRESSES AVAILABLE", "step missing"},
        {"MAC previously set", carrying("02:00:00:00:00:07"), VERDICT_PASS, "every step passed",
         nullptr},
        {"MAC previously set, with dashes in lower case", carrying("02-00-5e-c0-00-00"),
         VERDICT_PASS, "every step passed", nullptr},
        {"MAC previously set to nothing", carrying(""), VERDICT_FAIL,
         "MAC address failed: the unit carries no MAC address", "step missing"},
        {"MAC previously set to a text that is no address", carrying("eeprom: read error"),
         VERDICT_FAIL, "MAC address failed: the unit carries \"eeprom: read error\", which is not",
         "step missing"},
        {"MAC previously set to the placeholder and a blank", carrying("00:11:22:33:44:55 "),
         VERDICT_FAIL, "which is not a MAC address", nullptr},
        {"MAC previously set to the placeholder with dashes", carrying("00-11-22-33-44-55"),
         VERDICT_FAIL, "MAC address failed: the unit carries 00-11-22-33-44-55, the placeholder",
         nullptr},
        {"MAC previously set to all zeros", carrying("00:00:00:00:00:00"), VERDICT_FAIL,
         "MAC address failed: the unit carries 00:00:00:00:00:00, all zeros", nullptr},
        {"MAC previously set to all ones", carrying("ff:ff:ff:ff:ff:ff"), VERDICT_FAIL,
         "MAC address failed: the unit carries ff:ff:ff:ff:ff:ff, the broadcast address", nullptr},
        {"MAC previously set to a multicast address", carrying("01:00:5e:00:00:01"), VERDICT_FAIL,
         "MAC address failed: the unit carries 01:00:5e:00:00:01, a multicast address", nullptr},
        {"the version reported empty (no version file, replies lost)", reporting_version(""),
         VERDICT_FAIL,
         "firmware version failed: the unit reports version \"\", not the station's \"1.0.0\"",
         "step missing"},
        {"another version reported as OK", reporting_version("0.9"), VERDICT_FAIL,
         "firmware version failed: the unit reports version \"0.9\"", nullptr},
        {"the station's version and a blank", reporting_version("1.0.0 "), VERDICT_FAIL,
         "firmware version failed: the unit reports version \"1.0.0 \"", nullptr},
        {"a longer version", reporting_version("1.0.0-rc1"), VERDICT_FAIL,
         "firmware version failed", nullptr},
        {"two steps lost",
         [](RunEvidence& e) {
             // Steps without evidence share one "step missing:" and are listed with commas, here
             // "LED test, clock".
             drop_message(e, "LED's OK");
             drop_message(e, "SYSTEM DATE SET");
         },
         VERDICT_FAIL, "step missing: LED test, clock", nullptr},
        {"LED refused and the clock failed",
         [](RunEvidence& e) {
             // Separate failures are joined by "; ". The expected text runs straight from the
             // refused answer to DATETIME FAILURE, so LED TEST FAILED may not stand between them.
             drop_message(e, "LED's OK");
             add_message(e, wire::message_failure, "LED TEST FAILED");
             e.questions = {led_answer(wire::answer_no)};
             drop_message(e, "SYSTEM DATE SET");
             add_message(e, wire::message_failure, "DATETIME FAILURE");
         },
         VERDICT_FAIL, "LED test failed: answered no; failure: DATETIME FAILURE", "step missing"},
        {"a failure message of a step that passed",
         [](RunEvidence& e) { add_message(e, wire::message_failure, "DATETIME FAILURE"); },
         VERDICT_FAIL, "failure: DATETIME FAILURE", nullptr},
        {"a discrepancy",
         [](RunEvidence& e) { e.discrepancies = {"the unit reported programming X"}; },
         VERDICT_FAIL, "discrepancy: the unit reported programming X", nullptr},
        {"a request never received", [](RunEvidence& e) { e.requests_not_seen = "7"; },
         VERDICT_FAIL, "requests never received: xid 7", nullptr},
        {"a date message with failure status",
         [](RunEvidence& e) {
             // The added text starts like the success message but has the failure status. The
             // status decides: the message counts as a failure, not as proof that the clock was
             // set.
             drop_message(e, "SYSTEM DATE SET");
             add_message(e, wire::message_failure, "SYSTEM DATE SET: ?");
         },
         VERDICT_FAIL, "failure: SYSTEM DATE SET: ?", "step missing"},
    };
    for (const VerdictCase& c : cases) {
        // Built anew for each case, so that a change cannot carry over into the next one.
        RunEvidence evidence = passing_sequence();
        c.change(evidence);
        Judgement judged = judge_run(evidence);
        // EXPECT lets the loop go on after a mismatch; the case name and the full reason in the
        // output tell which row failed.
        EXPECT_EQ(judged.verdict, c.verdict) << c.name << ": " << judged.reason;
        EXPECT_EQ(judged.kind, KIND_SEQUENCE) << c.name;
        EXPECT_NE(judged.reason.find(c.reason_holds), std::string::npos)
            << c.name << ": " << judged.reason;
        // Searching for a null pointer would be undefined, so rows without this text must skip the
        // check.
        if (c.reason_lacks != nullptr) {
            EXPECT_EQ(judged.reason.find(c.reason_lacks), std::string::npos)
                << c.name << ": " << judged.reason;
        }
    }
}

// Steps that left no trace are not held against such a run: the row with the station's version
// passes without evidence of LEDs, clock or MAC address. None of the rows has a title message.
TEST(Verdict, NamedTestsAreJudgedOnTheStepsSeenAndSaySo) {
    struct NamedCase {
        const char* name;
        std::vector<MessageRecord> messages;
        std::vector<QuestionRecord> questions;
        // The same bit mask as commands_seen; the loop adds the bit for post_message, so rows
        // leave it out.
        std::uint32_t commands;
        const char* verdict;
        const char* reason_holds;
        // The default lets a row end at reason_holds, which then skips this check.
        const char* reason_lacks = nullptr;
    };
    const MessageRecord end{"t", wire::message_end, "---------- End ----------"};
    // A step can become due through its command or its opening message. With get_time seen and no
    // date message the clock is missing; with the LAN test begun, a missing pass message makes LAN
    // echo missing, while a failure message is the reason itself.
    const NamedCase cases[] = {
        {"lan and usb passing",
         {info("TESTING LAN ECHO PACKETS"), info("ECHO PACKET TEST PASSED"),
          info("TESTING USB PORT."), end},
         {},
         1U << wire::echo | 1U << wire::get_usb_count,
         VERDICT_PASS,
         "judged on the steps seen: LAN echo, USB"},
        {"date whose time reply never arrived",
         {end},
         {},
         1U << wire::get_time,
         VERDICT_FAIL,
         "step missing: clock"},
        {"lan failing",
         {info("TESTING LAN ECHO PACKETS"),
          MessageRecord{"t", wire::message_failure, "Echo packet failed on packet size 12"}, end},
         {},
         1U << wire::echo,
         VERDICT_FAIL,
         "failure: Echo packet failed on packet size 12",
         "step missing"},
        {"lan without its pass message",
         {info("TESTING LAN ECHO PACKETS"), end},
         {},
         1U << wire::echo,
         VERDICT_FAIL,
         "step missing: LAN echo"},
        {"video whose picture was refused",
         {info("Testing video at 800x600 resolution."), end},
         {QuestionRecord{"t", "t", "Does Picture Quality of the Screen Look Right?",
                         wire::answer_no, "operator", 0}},
         1U << wire::activate_video_bars | 1U << wire::message_box,
         VERDICT_FAIL,
         "answered no: Does Picture Quality"},
        {"version reported as the station's",
         {info("FLASH VERSION STRING OK: 1.0.0"), end},
         {},
         1U << wire::get_flash_version,
         VERDICT_PASS,
         "judged on the steps seen: firmware version"},
        {"version reported empty",
         {info("FLASH VERSION STRING OK: "), end},
         {},
         1U << wire::get_flash_version,
         VERDICT_FAIL,
         "firmware version failed: the unit reports version \"\", not the station's \"1.0.0\""},
        {"carried MAC address all ones",
         {info("MAC ADDRESS PREVIOUSLY SET: FF:FF:FF:FF:FF:FF"), end},
         {},
         0,
         VERDICT_FAIL,
         "MAC address failed: the unit carries FF:FF:FF:FF:FF:FF, the broadcast address"},
        {"memory failing",
         {info("TESTING MEMORY."), MessageRecord{"t", wire::message_failure, "Memory test failed."},
          end},
         {},
         0,
         VERDICT_FAIL,
         "failure: Memory test failed."},
    };
    for (const NamedCase& c : cases) {
        RunEvidence evidence;
        evidence.messages = c.messages;
        evidence.questions = c.questions;
        // The shift binds tighter than the bitwise or, so this adds one bit to the row's mask.
        evidence.commands_seen = c.commands | 1U << wire::post_message;
        // The rows with "1.0.0" are written against this value: the same version passes, and an
        // empty one is reported as differing from it.
        evidence.station_version = "1.0.0";
        Judgement judged = judge_run(evidence);
        EXPECT_EQ(judged.kind, KIND_NAMED_TESTS) << c.name;
        EXPECT_EQ(judged.verdict, c.verdict) << c.name << ": " << judged.reason;
        EXPECT_NE(judged.reason.find(c.reason_holds), std::string::npos)
            << c.name << ": " << judged.reason;
        if (c.reason_lacks != nullptr) {
            EXPECT_EQ(judged.reason.find(c.reason_lacks), std::string::npos)
                << c.name << ": " << judged.reason;
        }
    }
}

}  // namespace
}  // namespace station
