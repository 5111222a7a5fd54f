/*
 * Checks what judge_run concludes from the evidence of a run, using two tables of cases. The first
 * table starts each case from evidence in which every step left its success message, alters it,
 * and expects the kind KIND_SEQUENCE. The second builds small evidence from scratch, as single
 * tests would leave it, and expects KIND_NAMED_TESTS. Both compare the verdict whole but only
 * search the reason for a fragment, so a reason may gain words around the fragment without
 * breaking a case.
 */
#include "verdict.h"

#include <gtest/gtest.h>

#include <functional>

#include "wire.h"

namespace station {
namespace {

MessageRecord info(const std::string& text) {
    return MessageRecord{"t", MSG_INFO, text};
}

QuestionRecord led_answer(int answer) {
    return QuestionRecord{"t", "t", "Are all LED's on?", answer, "operator", 0};
}

// The evidence of a factory sequence that passed every step.
RunEvidence passing_sequence() {
    RunEvidence evidence;
    evidence.messages = {
        MessageRecord{"t", MSG_TITLE, "Kavrel Automated Testing and Initialization"},
        info("Version 1.1"),
        info("LED's OK"),
        info("FLASH VERSION STRING OK: 1.0.0"),
        info("SYSTEM DATE SET:  26/12/21 04:26"),
        info("ATTEMPTING TO SET MAC ADDRESS: 02:00:00:00:00:01"),
        info("MAC ADDRESS OK"),
        MessageRecord{"t", MSG_END, "---------- End ----------"},
    };
    // The LED step rests on two pieces of evidence, this answer and the message "LED's OK"; the
    // cases below remove or change each one separately.
    evidence.questions = {led_answer(ANSWER_YES)};
    // A bit set in which bit n stands for the command numbered n. The shift binds tighter than the
    // bitwise or, so the terms need no parentheses.
    evidence.commands_seen = 1U << CMD_DISCOVER_HOST | 1U << CMD_POST_MESSAGE |
                             1U << CMD_MESSAGE_BOX | 1U << CMD_GET_FLASH_VERSION |
                             1U << CMD_GET_TIME | 1U << CMD_GET_MAC_ADDRESS;
    return evidence;
}

// Removes the first message that starts with prefix. It returns void because FAIL() may only be
// used in a function without a result.
void drop_message(RunEvidence& evidence, const std::string& prefix) {
    for (auto at = evidence.messages.begin(); at != evidence.messages.end(); ++at) {
        // Searching backwards from position 0 can match only at the very start, so "MAC ADDRESS
        // OK" does not hit a text that has "MAC ADDRESS" further in.
        if (at->text.rfind(prefix, 0) == 0) {
            // Erasing invalidates the loop's iterator, so the function must return at once.
            evidence.messages.erase(at);
            return;
        }
    }
    // Guards the cases themselves: if a text in passing_sequence changes and a prefix no longer
    // matches, the case fails here and does not silently judge unaltered evidence.
    FAIL() << "no message " << prefix;
}

struct VerdictCase {
    const char* name;
    std::function<void(RunEvidence&)> change;
    const char* verdict;
    const char* reason_holds;
};

TEST(Verdict, TheFactorySequencePassesOnlyWithTheSuccessOfEveryStep) {
    const VerdictCase cases[] = {
        {"every step", [](RunEvidence&) {}, VERDICT_PASS, "every step passed"},
        {"LED's OK lost", [](RunEvidence& e) { drop_message(e, "LED's OK"); }, VERDICT_FAIL,
         "step missing: LED test"},
        {"LED answered no, its failure lost",
         [](RunEvidence& e) {
             // With the message gone and the answer no, the reason must quote the refused
             // question. The following case keeps the message beside the same answer, and that
             // contradiction must count as a missing step.
             drop_message(e, "LED's OK");
             e.questions = {led_answer(ANSWER_NO)};
         },
         VERDICT_FAIL, "answered no: Are all LED's on?"},
        {"LED answered no, yet LED's OK (the reply was lost)",
         [](RunEvidence& e) { e.questions = {led_answer(ANSWER_NO)}; }, VERDICT_FAIL,
         "step missing: LED test"},
        {"LED question never recorded", [](RunEvidence& e) { e.questions.clear(); }, VERDICT_FAIL,
         "step missing: LED test"},
        {"time request lost: no date message",
         [](RunEvidence& e) { drop_message(e, "SYSTEM DATE SET"); }, VERDICT_FAIL,
         "step missing: clock"},
        {"version OK lost", [](RunEvidence& e) { drop_message(e, "FLASH VERSION STRING OK"); },
         VERDICT_FAIL, "step missing: firmware version"},
        {"MAC outcome lost", [](RunEvidence& e) { drop_message(e, "MAC ADDRESS OK"); },
         VERDICT_FAIL, "step missing: MAC address"},
        {"MAC previously set",
         [](RunEvidence& e) {
             drop_message(e, "ATTEMPTING");
             drop_message(e, "MAC ADDRESS OK");
             // Inserts before the last element so that the MSG_END message stays last. The
             // position is taken after both drops, since erasing would have invalidated it.
             e.messages.insert(e.messages.end() - 1,
                               info("MAC ADDRESS PREVIOUSLY SET: 02:00:00:00:00:07"));
         },
         VERDICT_PASS, "every step passed"},
        {"two steps lost",
         [](RunEvidence& e) {
             drop_message(e, "LED's OK");
             drop_message(e, "SYSTEM DATE SET");
         },
         VERDICT_FAIL, "step missing: LED test, clock"},
        {"a failure message",
         [](RunEvidence& e) {
             e.messages.insert(e.messages.end() - 1,
                               MessageRecord{"t", MSG_FAILURE, "DATETIME FAILURE"});
         },
         VERDICT_FAIL, "failure: DATETIME FAILURE"},
        {"a discrepancy",
         [](RunEvidence& e) { e.discrepancies = {"the unit reported programming X"}; },
         VERDICT_FAIL, "discrepancy: the unit reported programming X"},
        {"a request never received", [](RunEvidence& e) { e.requests_not_seen = "7"; },
         VERDICT_FAIL, "requests never received: xid 7"},
        {"a date message with failure status",
         [](RunEvidence& e) {
             // The new message begins like the clock's success text but has the status
             // MSG_FAILURE, which shows that the text alone must not satisfy the step.
             drop_message(e, "SYSTEM DATE SET");
             e.messages.insert(e.messages.end() - 1,
                               MessageRecord{"t", MSG_FAILURE, "SYSTEM DATE SET: ?"});
         },
         VERDICT_FAIL, "step missing: clock"},
    };
    for (const VerdictCase& c : cases) {
        // Fresh evidence for each case, so one change cannot leak into the next.
        RunEvidence evidence = passing_sequence();
        c.change(evidence);
        Judgement judged = judge_run(evidence);
        EXPECT_EQ(judged.verdict, c.verdict) << c.name << ": " << judged.reason;
        EXPECT_EQ(judged.kind, KIND_SEQUENCE) << c.name;
        EXPECT_NE(judged.reason.find(c.reason_holds), std::string::npos)
            << c.name << ": " << judged.reason;
    }
}

TEST(Verdict, NamedTestsAreJudgedOnTheStepsSeenAndSaySo) {
    struct NamedCase {
        const char* name;
        std::vector<MessageRecord> messages;
        std::vector<QuestionRecord> questions;
        std::uint32_t commands;
        const char* verdict;
        const char* reason_holds;
    };
    // Shared by all the rows, so none of them can fail merely for want of an end message.
    const MessageRecord end{"t", MSG_END, "---------- End ----------"};
    // The commands tell which steps were begun and the messages whether they succeeded. The date
    // row has only CMD_GET_TIME and the end message, yet the clock must be reported missing; the
    // memory row has no command of its own and is recognised by its messages.
    const NamedCase cases[] = {
        {"lan and usb passing",
         {info("TESTING LAN ECHO PACKETS"), info("ECHO PACKET TEST PASSED"),
          info("TESTING USB PORT."), end},
         {},
         1U << CMD_ECHO | 1U << CMD_GET_USB_COUNT,
         VERDICT_PASS,
         "judged on the steps seen: LAN echo, USB"},
        {"date whose time reply never arrived",
         {end},
         {},
         1U << CMD_GET_TIME,
         VERDICT_FAIL,
         "step missing: clock"},
        {"lan without its pass message",
         {info("TESTING LAN ECHO PACKETS"), end},
         {},
         1U << CMD_ECHO,
         VERDICT_FAIL,
         "step missing: LAN echo"},
        {"video whose picture was refused",
         {info("Testing video at 800x600 resolution."), end},
         {QuestionRecord{"t", "t", "Does Picture Quality of the Screen Look Right?", ANSWER_NO,
                         "operator", 0}},
         1U << CMD_ACTIVATE_VIDEO_BARS | 1U << CMD_MESSAGE_BOX,
         VERDICT_FAIL,
         "answered no: Does Picture Quality"},
        {"memory failing",
         {info("TESTING MEMORY."), MessageRecord{"t", MSG_FAILURE, "Memory test failed."}, end},
         {},
         0,
         VERDICT_FAIL,
         "failure: Memory test failed."},
    };
    for (const NamedCase& c : cases) {
        RunEvidence evidence;
        evidence.messages = c.messages;
        evidence.questions = c.questions;
        // Each row holds messages, so the command for posting them is added here once. For the
        // memory row, whose commands are 0, this is the only bit set.
        evidence.commands_seen = c.commands | 1U << CMD_POST_MESSAGE;
        Judgement judged = judge_run(evidence);
        EXPECT_EQ(judged.kind, KIND_NAMED_TESTS) << c.name;
        EXPECT_EQ(judged.verdict, c.verdict) << c.name << ": " << judged.reason;
        EXPECT_NE(judged.reason.find(c.reason_holds), std::string::npos)
            << c.name << ": " << judged.reason;
    }
}

}  // namespace
}  // namespace station
