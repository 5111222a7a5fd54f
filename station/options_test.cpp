/*
 * Checks how argument lists become a CommandLine, mostly by calling parse_command_line and reading
 * the part that belongs to the chosen command. Good input is compared field by field; bad input
 * must throw std::invalid_argument with a message that names the culprit. Most tests loop over a
 * table of cases, so a new case is usually one more row. Several also search usage_text(), which
 * ties the help to the options the parsers accept. No database or network is needed, but the host
 * name test depends on the machine it runs on.
 */
#include "options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "wire.h"

namespace station {
namespace {

// One long command line that mixes both ways of giving a value. --local-time takes none and stands
// between two options that do, so the test would notice if it swallowed --colour.
TEST(Options, ServeOptionsFillTheSettings) {
    CommandLine command = parse_command_line({"--port",
                                              "9000",
                                              "--bind=127.0.0.1",
                                              "--reply-port",
                                              "9001",
                                              "--address",
                                              "10.0.0.1",
                                              "--version",
                                              "2.0.1",
                                              "--usb-count",
                                              "3",
                                              "--bar-width",
                                              "21",
                                              "--answer",
                                              "no",
                                              "--default-resolution",
                                              "800x600",
                                              "--mac-pool",
                                              "02:00:00:00:00:01-02:00:00:00:00:02",
                                              "--runs",
                                              "1",
                                              "--silence-limit",
                                              "5",
                                              "--other-station-wait",
                                              "3",
                                              "--local-time",
                                              "--colour",
                                              "never",
                                              "--stats",
                                              "s.json"});
    // Nothing on the line says serve; the kind comes from the default for a line without a command
    // word.
    ASSERT_EQ(command.kind, CommandKind::serve);
    const ServeOptions& serve = command.serve;
    EXPECT_EQ(serve.port, 9000);
    EXPECT_EQ(serve.bind_address, "127.0.0.1");
    EXPECT_EQ(serve.settings.reply_port, 9001);
    EXPECT_EQ(serve.settings.address, "10.0.0.1");
    EXPECT_EQ(serve.settings.firmware_version, "2.0.1");
    EXPECT_EQ(serve.settings.usb_count, 3);
    // 21 is the largest width accepted; the next test shows 22 being refused.
    EXPECT_EQ(serve.settings.bar_width, 21);
    // The setting holds the code for "no", not the word. It is an optional, so an unset one fails
    // the comparison too.
    EXPECT_EQ(serve.settings.fixed_answer, 7);
    EXPECT_EQ(serve.settings.default_width, 800);
    EXPECT_EQ(serve.settings.default_height, 600);
    EXPECT_EQ(serve.mac_pool, std::string("02:00:00:00:00:01-02:00:00:00:00:02"));
    EXPECT_EQ(serve.settings.runs_limit, 1);
    EXPECT_EQ(serve.settings.silence_limit_s, 5);
    EXPECT_EQ(serve.settings.other_station_wait_s, 3);
    EXPECT_TRUE(serve.settings.local_time);
    EXPECT_EQ(serve.colour, ColourChoice::never);
    EXPECT_EQ(serve.stats_path, std::string("s.json"));
}

// Each row must be refused, and the message must contain the option at fault so that the operator
// knows which one to correct.
TEST(Options, BadValuesNameTheOption) {
    // Several rows sit just outside a limit: bar widths 0 and 22 around 1 to 21, and a version of
    // 64 characters where 63 is the most. Others leave out the value, give one of the wrong form,
    // or break a rule between two options, as the last two do.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--other-station-wait", "-1"},
        {"--bar-width", "0"},
        {"--bar-width", "22"},
        {"--answer", "maybe"},
        {"--usb-device", "x"},
        {"--frobnicate"},
        {"--port"},
        {"--version", std::string(64, 'v')},
        {"--version", ""},
        {"report", "--run", "x"},
        {"report", "--verdict", "pass"},
        {"report", "--verdict", "RUNNING"},
        {"report", "--mac", "02:00:00:00:00"},
        {"report", "--mac", "02-00:00:00:00:00"},
        {"report", "--since", "2026-02-30"},
        {"report", "--until", "yesterday"},
        {"report", "--since"},
        {"--test-echo", "empty"},
        {"--usb-count", "-1"},
        {"--web", "8080"},
        {"--web", "localhost:8080"},
        {"--web", "127.0.0.1:80800"},
        {"--web", "0.0.0.0:8080"},      // reachable from other machines: needs a token
        {"--web-token-file", "token"},  // without --web
    };
    for (const auto& args : cases) {
        try {
            parse_command_line(args);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << args[0];
        } catch (const std::invalid_argument& error) {
            // In the report rows the first argument is the command word, so the option to look for
            // is the second.
            std::string option = args[0] == "report" ? args[1] : args[0];
            EXPECT_NE(std::string(error.what()).find(option), std::string::npos) << error.what();
        }
    }
}

// Covers the three ways to write --web (alone, with a separate value, with '=') and the token file
// that an address off loopback needs.
TEST(Options, TheWebPageListensOnLoopbackUnlessGivenATokenFile) {
    struct Case {
        std::vector<std::string> args;
        std::string address;
        std::uint16_t port;
        std::optional<std::string> token_file;
    };
    // The second row has another option right after a bare --web, which must not be read as its
    // address. The last row gives the token file before --web and uses an address off loopback: it
    // passes only because the two are compared after all arguments are read.
    const Case cases[] = {
        {{"--web"}, "127.0.0.1", 8080, std::nullopt},
        {{"--web", "--answer", "yes"}, "127.0.0.1", 8080, std::nullopt},
        {{"--web", "127.0.0.2:9000"}, "127.0.0.2", 9000, std::nullopt},
        {{"--web=127.0.0.1:0"}, "127.0.0.1", 0, std::nullopt},
        {{"--web", "0.0.0.0:8080", "--web-token-file", "/etc/t"}, "0.0.0.0", 8080, "/etc/t"},
        {{"--web-token-file", "t", "--web", "198.18.0.1:80"}, "198.18.0.1", 80, "t"},
    };
    for (const Case& c : cases) {
        const ServeOptions serve = parse_command_line(c.args).serve;
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(serve.web) << c.args[0];
        EXPECT_EQ(serve.web->address, c.address) << c.args.size() << " " << c.args[0];
        EXPECT_EQ(serve.web->port, c.port) << c.args[0];
        EXPECT_EQ(serve.web_token_file, c.token_file) << c.args[0];
    }
    // Without --web there is no page at all; the default address applies only once the option is
    // given.
    EXPECT_FALSE(parse_command_line({}).serve.web);
    // --web without a value does not swallow the option after it.
    EXPECT_EQ(parse_command_line({"--web", "--answer", "yes"}).serve.settings.fixed_answer,
              std::optional<int>(wire::answer_yes));
}

// Pins the defaults, 2 and 4, which the usage text also states, and the lowest values accepted, 0
// devices and a width of 1.
TEST(Options, UsbCountAndBarWidthAreSettings) {
    EXPECT_EQ(parse_command_line({}).serve.settings.usb_count, 2);
    EXPECT_EQ(parse_command_line({}).serve.settings.bar_width, 4);
    EXPECT_EQ(parse_command_line({"--usb-count", "0"}).serve.settings.usb_count, 0);
    EXPECT_EQ(parse_command_line({"--bar-width=1"}).serve.settings.bar_width, 1);
    EXPECT_NE(usage_text().find("--usb-count N"), std::string::npos);
    EXPECT_NE(usage_text().find("--bar-width N"), std::string::npos);
}

// The option must work when given and be off otherwise. The search below is for the prefix
// "--test-", so it also guards any later option named that way.
TEST(Options, TheCrashAfterAllocationIsTestOnly) {
    EXPECT_FALSE(parse_command_line({}).serve.settings.crash_after_allocation);
    EXPECT_TRUE(parse_command_line({"--test-crash-after-allocation"})
                    .serve.settings.crash_after_allocation);
    // Not offered to the factory's operators.
    EXPECT_EQ(usage_text().find("--test-"), std::string::npos);
}

// The command word selects both the kind and the member that is filled.
TEST(Options, PoolAndReportCommands) {
    CommandLine pool = parse_command_line({"pool", "--db", "/x.db"});
    EXPECT_EQ(pool.kind, CommandKind::pool);
    EXPECT_EQ(pool.pool.database, std::string("/x.db"));
    // The "-" after --json starts with a dash and must still be taken as a value, not as the next
    // option.
    CommandLine report =
        parse_command_line({"report", "--run", "last", "--json", "-", "--csv", "out.csv"});
    EXPECT_EQ(report.kind, CommandKind::report);
    EXPECT_EQ(report.report.run, std::string("last"));
    EXPECT_EQ(report.report.json_path, std::string("-"));
    EXPECT_EQ(report.report.csv_path, std::string("out.csv"));
}

// All four filters in one call, two with a separate value and two with '=', to show that they
// combine and each lands in its own field.
TEST(Options, ReportFiltersTakeTheirValues) {
    CommandLine report =
        parse_command_line({"report", "--verdict", "FAIL", "--mac=02:00:00:00:0a:0b", "--since",
                            "2026-12-01", "--until=2026-12-31"});
    EXPECT_EQ(report.report.verdict, std::string("FAIL"));
    EXPECT_EQ(report.report.mac_address, std::string("02:00:00:00:0a:0b"));
    EXPECT_EQ(report.report.since, std::string("2026-12-01"));
    EXPECT_EQ(report.report.until, std::string("2026-12-31"));
    CommandLine plain = parse_command_line({"report"});
    // False only when all four are unset, so a filter that gained a default would fail here.
    EXPECT_FALSE(plain.report.verdict || plain.report.mac_address || plain.report.since ||
                 plain.report.until);
    for (const char* shown :
         {"--verdict PASS|FAIL|INCOMPLETE", "--mac ADDRESS", "--since DATE", "--until DATE"})
        EXPECT_NE(usage_text().find(shown), std::string::npos) << shown;
}

// Each way of changing the pool must yield its kind, the option's name and the range exactly as
// typed; plain "pool" must yield no change and two empty texts.
TEST(Options, PoolChangesTakeOneRangeEach) {
    struct Case {
        std::vector<std::string> args;
        std::optional<PoolChangeKind> change;
        std::string option;
        std::string range;
    };
    const std::string range = "02:00:00:00:00:01-02:00:00:00:00:02";
    // In the --widen row a --db follows the change, which must leave the change already stored
    // untouched.
    const Case cases[] = {
        {{"pool"}, std::nullopt, "", ""},
        {{"pool", "--mac-pool", range}, PoolChangeKind::set, "--mac-pool", range},
        {{"pool", "--widen=" + range, "--db", "/x.db"}, PoolChangeKind::widen, "--widen", range},
        {{"pool", "--add-range", range}, PoolChangeKind::add, "--add-range", range},
    };
    for (const Case& c : cases) {
        // Adds the last argument to any failure message in this round, as the checks below do not
        // say which row they are on. back() needs a non-empty list, which every row has.
        SCOPED_TRACE(c.args.back());
        CommandLine command = parse_command_line(c.args);
        ASSERT_EQ(command.kind, CommandKind::pool);
        EXPECT_EQ(command.pool.change, c.change);
        EXPECT_EQ(command.pool.option, c.option);
        EXPECT_EQ(command.pool.range, c.range);
    }
    for (const char* usage : {"diaghost pool [--db PATH] --mac-pool FIRST-LAST",
                              "diaghost pool [--db PATH] --widen FIRST-LAST",
                              "diaghost pool [--db PATH] --add-range FIRST-LAST"})
        EXPECT_NE(usage_text().find(usage), std::string::npos) << usage;
}

// Compares longer pieces of the messages, so the wording and the order of the two option names
// matter.
TEST(Options, BadPoolChangesSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string range = "02:00:00:00:00:01-02:00:00:00:00:02";
    // The later option is named first. The second row repeats one option with the same range and
    // is still refused. The message for a missing value has no "pool:" in front, because it comes
    // from ArgReader::value().
    const Case cases[] = {
        {{"pool", "--mac-pool", range, "--widen", range},
         "pool: --widen and --mac-pool: one change at a time"},
        {{"pool", "--add-range", range, "--add-range", range},
         "pool: --add-range and --add-range: one change at a time"},
        {{"pool", "--widen"}, "--widen: a value is missing"},
        {{"pool", "--shrink", range}, "pool: unknown option --shrink"},
    };
    for (const Case& c : cases) {
        try {
            parse_command_line(c.args);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// check takes only a database; backup takes a FILE as well.
TEST(Options, CheckAndBackupCommands) {
    CommandLine check = parse_command_line({"check", "--db", "/x.db"});
    EXPECT_EQ(check.kind, CommandKind::check);
    EXPECT_EQ(check.check.database, std::string("/x.db"));
    // Without --db the field stays unset, so the caller can tell "not given" from an empty text.
    EXPECT_FALSE(parse_command_line({"check"}).check.database);
    CommandLine backup = parse_command_line({"backup", "--db=/x.db", "/backups/copy.db"});
    EXPECT_EQ(backup.kind, CommandKind::backup);
    EXPECT_EQ(backup.backup.database, std::string("/x.db"));
    EXPECT_EQ(backup.backup.target, "/backups/copy.db");
    // FILE comes first here, and --db after it must still be read as an option with its value.
    EXPECT_EQ(parse_command_line({"backup", "copy.db", "--db", "/x.db"}).backup.target, "copy.db");
    for (const char* command : {"diaghost check [--db PATH]", "diaghost backup [--db PATH] FILE"})
        EXPECT_NE(usage_text().find(command), std::string::npos) << command;
}

// A missing FILE, a second one and an unknown option each need their own message.
TEST(Options, BadCheckAndBackupArgumentsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In the row with only --db, the path belongs to that option and must not count as FILE. In
    // the --force row the unknown option is reported before the FILE behind it is looked at.
    const Case cases[] = {
        {{"check", "--unit", "x"}, "check: unknown option --unit"},
        {{"check", "--db"}, "--db: a value is missing"},
        {{"backup"}, "backup: FILE is missing"},
        {{"backup", "--db", "/x.db"}, "backup: FILE is missing"},
        {{"backup", "a.db", "b.db"}, "backup: one FILE only"},
        {{"backup", "--force", "a.db"}, "backup: unknown option --force"},
    };
    for (const Case& c : cases) {
        try {
            parse_command_line(c.args);
            ADD_FAILURE() << "accepted " << c.args[0] << " " << c.args.size();
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The same name must be judged alike by serve, with and without its command word, by report, and
// by station_name_problem called directly.
TEST(Options, TheStationNameIsCheckedWhereverItIsGiven) {
    struct Case {
        std::string name;
        bool good;
    };
    // Lengths 64 and 65 sit on either side of the limit. Dash, dot and underscore are fine inside
    // a name but not at its start. The escaped bytes are a UTF-8 letter, refused because only
    // ASCII counts.
    const Case cases[] = {
        {"line-1", true},
        {"A", true},
        {"7", true},
        {"station_04.plant-b", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {"line 1", false},
        {"line/1", false},
        {"-line", false},
        {".line", false},
        {"_line", false},
        {"st\xc3\xa4tion", false},
        {"line\n1", false},
        {"line:1", false},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& prefix :
             std::vector<std::vector<std::string>>{{}, {"serve"}, {"report"}}) {
            std::vector<std::string> args = prefix;
            // The '=' form makes even the empty name a value that is present, so it is refused for
            // its content and not as a missing value.
            args.push_back("--station=" + c.name);
            const std::string where =
                (prefix.empty() ? "" : prefix[0] + " ") + "\"" + c.name + "\"";
            try {
                CommandLine command = parse_command_line(args);
                EXPECT_TRUE(c.good) << "accepted " << where;
                // serve and report keep the name in different members, so the one to compare
                // depends on the prefix.
                const auto& given = prefix == std::vector<std::string>{"report"}
                                        ? command.report.station
                                        : command.serve.station;
                EXPECT_EQ(given, c.name) << where;
            } catch (const std::invalid_argument& error) {
                EXPECT_FALSE(c.good) << "refused " << where << ": " << error.what();
                // rfind with position 0 checks that the message begins with the option, which is
                // stricter than finding it somewhere inside.
                EXPECT_EQ(std::string(error.what()).rfind("--station: ", 0), 0u) << error.what();
            }
        }
        EXPECT_EQ(station_name_problem(c.name).empty(), c.good) << c.name;
    }
    // Without a value the option must throw as well, instead of leaving the name unset.
    EXPECT_THROW(parse_command_line({"--station"}), std::invalid_argument);
}

// Parsing leaves the name unset in both commands; default_station_name() supplies one separately.
TEST(Options, TheStationNameDefaultsToTheHostName) {
    EXPECT_FALSE(parse_command_line({}).serve.station);
    EXPECT_FALSE(parse_command_line({"report"}).report.station);
    // Read the same way as in default_station_name(), with the last byte left zero, so that both
    // see the same text.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    DefaultStationName name = default_station_name();
    // Which branch runs depends on the machine's host name, so the test has to accept both
    // outcomes: the host name without a reason, or the fallback with one.
    if (station_name_problem(host).empty()) {
        EXPECT_EQ(name.name, host);
        EXPECT_EQ(name.fallback_reason, "");
    } else {
        EXPECT_EQ(name.name, "station");
        EXPECT_NE(name.fallback_reason, "") << "the fallback does not say why";
    }
    // Holds for both branches, so the fallback too must be a name the station accepts.
    EXPECT_TRUE(station_name_problem(name.name).empty()) << name.name;
    EXPECT_NE(usage_text().find("--station NAME"), std::string::npos);
}

}  // namespace
}  // namespace station
