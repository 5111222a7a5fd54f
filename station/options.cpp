#include "options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "console.h"
#include "mac_pool.h"
#include "records.h"
#include "wire.h"

namespace station {

namespace {

// Walks "--name value" and "--name=value" arguments.
struct ArgReader {
    // Held by reference, so the vector must outlive the reader. The reader that parse_command_line
    // builds refers to the function's own parameter, which does.
    const std::vector<std::string>& args;
    // Index of the first argument not consumed yet. take() moves it past the option and the value
    // methods move it past a separate value, so the loops must not advance it themselves.
    std::size_t next = 0;
    std::string name;
    // Set only for the "--name=value" form. An empty text, as from "--web=", still counts as a
    // value that was given, unlike nullopt.
    std::optional<std::string> inline_value;

    bool more() const { return next < args.size(); }

    void take() {
        std::string arg = args[next++];
        std::size_t equals = arg.find('=');
        // Without the two dashes an argument is never split, so a backup FILE called "a=b.db"
        // stays whole.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            inline_value = arg.substr(equals + 1);
        } else {
            name = arg;
            // Forgets the previous option's inline value; otherwise value() would hand it to this
            // option as well.
            inline_value.reset();
        }
    }

    // The value of an option whose value may be left out: the next argument
    // unless it is another option.
    std::optional<std::string> optional_value() {
        // "--web=ADDRESS:PORT" is answered from the same argument, and next stays where it is.
        if (inline_value)
            return inline_value;
        // rfind with position 0 can match only at the start, so this is a prefix test. In "--web
        // --answer yes" the dash of "--answer" stops it, and the loop then reads --answer as an
        // option of its own.
        if (next < args.size() && args[next].rfind('-', 0) != 0)
            return args[next++];
        return std::nullopt;
    }

    // The value of an option that must have one. Unlike optional_value() it takes the next
    // argument even when that starts with a dash, which lets "--json -" through and lets
    // "--usb-count -1" reach the range check. Call it once per option: a second call would consume
    // another argument when the value is a separate one.
    std::string value() {
        if (inline_value)
            return *inline_value;
        if (next >= args.size())
            throw std::invalid_argument(name + ": a value is missing");
        return args[next++];
    }
};

// Converts the whole of text to a decimal number within low and high, both included, or throws
// with the option's name in front. Callers choose bounds that fit the type they cast to, so the
// casts lose nothing: 70000 for a port is refused here instead of wrapping to 4464.
long parse_integer(const std::string& name, const std::string& text, long low, long high) {
    // strtol reports overflow only through errno and does not clear it on success, so a value left
    // from an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Each test catches something the others miss. Empty text converts to 0 with end at the
    // terminator, which would pass wherever low is 0. In "12x" end stops at the 'x'. A number too
    // large for long is clamped and sets errno, which matters when high is LONG_MAX.
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        throw std::invalid_argument(name + ": expected an integer from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", got \"" + text + "\"");
    }
    return value;
}

// Splits at the first 'x': "800x600" gives 800 and 600. In "800x600x2" the height text is "600x2",
// which parse_integer refuses, and "x600" fails on its empty width.
void parse_resolution(const std::string& text, StationSettings& settings) {
    std::size_t x = text.find('x');
    if (x == std::string::npos)
        throw std::invalid_argument("--default-resolution: expected WIDTHxHEIGHT");
    // The width is stored before the height is checked. A bad height throws out of the whole
    // parse, so no caller receives the half-filled settings.
    settings.default_width =
        static_cast<int>(parse_integer("--default-resolution", text.substr(0, x), 1, 16384));
    settings.default_height =
        static_cast<int>(parse_integer("--default-resolution", text.substr(x + 1), 1, 16384));
}

// Turns the text of station_name_problem into an exception that starts with the option, and
// otherwise returns the name unchanged. serve and report both go through it, so a name that can be
// recorded can also be asked for.
std::string checked_station_name(const std::string& option, const std::string& name) {
    std::string problem = station_name_problem(name);
    if (!problem.empty())
        throw std::invalid_argument(option + ": " + problem);
    return name;
}

WebListen parse_web_listen(const std::string& name, const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument(name + ": expected ADDRESS:PORT (an IPv4 address), got \"" +
                                    terminal_safe(text) + "\"");
    WebListen listen;
    listen.address = text.substr(0, colon);
    // Filled only to validate the address; the text is what is kept.
    in_addr parsed{};
    // inet_pton returns 1 only for a well-formed dotted address and does no name lookup, so
    // "localhost:8080" is refused.
    if (inet_pton(AF_INET, listen.address.c_str(), &parsed) != 1)
        throw std::invalid_argument(name + ": \"" + terminal_safe(listen.address) +
                                    "\" is not an IPv4 address (e.g. 127.0.0.1 or 0.0.0.0)");
    // Port 0 is accepted and stands for any free port.
    listen.port = static_cast<std::uint16_t>(parse_integer(name, text.substr(colon + 1), 0, 65535));
    return listen;
}

// The operator's web page.
bool take_web_option(ArgReader& reader, ServeOptions& options) {
    // Refers to the reader's own field, which stays valid across value() because only the next
    // take() changes it.
    const std::string& name = reader.name;
    if (name == "--web") {
        const std::optional<std::string> text = reader.optional_value();
        options.web = text ? parse_web_listen(name, *text) : WebListen{};
    } else if (name == "--web-token-file") {
        options.web_token_file = reader.value();
    } else {
        return false;
    }
    return true;
}

// The serve options of one subject each; every one returns whether the
// option at reader is one of its own and, when it is, takes its value or
// throws for a bad one.

// Where the station listens and what it tells the units about itself.
bool take_network_option(ArgReader& reader, ServeOptions& options) {
    // A name that is not in the chain returns false before any value is read, so the reader is
    // still at the same option for the next take function. The other take functions keep to this
    // too, and parse_serve depends on it.
    const std::string& name = reader.name;
    StationSettings& settings = options.settings;
    if (name == "--station") {
        options.station = checked_station_name(name, reader.value());
    } else if (name == "--port") {
        options.port = static_cast<std::uint16_t>(parse_integer(name, reader.value(), 0, 65535));
    } else if (name == "--bind") {
        options.bind_address = reader.value();
    } else if (name == "--interface") {
        options.interface_name = reader.value();
    } else if (name == "--reply-port") {
        // Starts at 1, unlike --port, because units need an actual port to send to and 0 names
        // none.
        settings.reply_port =
            static_cast<std::uint16_t>(parse_integer(name, reader.value(), 1, 65535));
    } else if (name == "--address") {
        settings.address = reader.value();
        // The text must be shorter than the capacity, not equal to it. The 31 in the message is
        // written by hand and has to follow if the constant changes. The form of the address is
        // not checked here.
        if (settings.address.size() >= DISCOVER_REPLY_CAPACITY)
            throw std::invalid_argument("--address: longer than 31 characters");
    } else {
        return false;
    }
    return true;
}

// The files the station reads and writes.
bool take_file_option(ArgReader& reader, ServeOptions& options) {
    // These values are stored as given; no file is opened and the --mac-pool range is not parsed
    // at this point. Giving an option twice keeps the later value.
    const std::string& name = reader.name;
    if (name == "--db") {
        options.database = reader.value();
    } else if (name == "--mac-pool") {
        options.mac_pool = reader.value();
    } else if (name == "--sysfs-root") {
        options.settings.sysfs_root = reader.value();
    } else if (name == "--screen-file") {
        options.settings.screen_file = reader.value();
    } else if (name == "--answer-script") {
        options.answer_script = reader.value();
    } else if (name == "--console") {
        options.console_path = reader.value();
    } else if (name == "--operator-input") {
        options.operator_input_path = reader.value();
    } else if (name == "--stats") {
        options.stats_path = reader.value();
    } else {
        return false;
    }
    return true;
}

// What the station answers the units' requests and questions with.
bool take_answer_option(ArgReader& reader, ServeOptions& options) {
    const std::string& name = reader.name;
    StationSettings& settings = options.settings;
    if (name == "--version") {
        settings.firmware_version = reader.value();
        // Same rule as for --address: strictly shorter than the capacity, with the 63 in the
        // message written by hand. The length is measured in bytes.
        if (settings.firmware_version.size() >= VERSION_REPLY_CAPACITY)
            throw std::invalid_argument("--version: longer than 63 characters");
        // A unit without a version file, its replies lost, reports nothing.
        if (settings.firmware_version.empty())
            throw std::invalid_argument(
                "--version: empty, the version a unit without a version file reports");
    } else if (name == "--usb-count") {
        settings.usb_count = static_cast<int>(parse_integer(name, reader.value(), 0, 1000));
    } else if (name == "--usb-device") {
        // Kept in a local because the message below quotes the text after the parsed result has
        // replaced it.
        std::string text = reader.value();
        settings.usb_device = parse_usb_id(text);
        if (!settings.usb_device)
            throw std::invalid_argument(
                "--usb-device: expected VENDOR:PRODUCT in "
                "hexadecimal, got \"" +
                text + "\"");
    } else if (name == "--bar-width") {
        settings.bar_width = static_cast<int>(parse_integer(name, reader.value(), 1, 21));
    } else if (name == "--default-resolution") {
        parse_resolution(reader.value(), settings);
    } else if (name == "--answer") {
        std::string text = reader.value();
        // operator_answer yields an empty optional for a text it does not know, such as "maybe".
        // The check is needed because an unset fixed_answer would otherwise look as if --answer
        // had not been given.
        settings.fixed_answer = operator_answer(text);
        if (!settings.fixed_answer)
            throw std::invalid_argument("--answer: expected yes or no, got \"" + text + "\"");
    } else if (name == "--local-time") {
        // A flag: it does not call value(), so the argument after it is read as the next option.
        settings.local_time = true;
    } else {
        return false;
    }
    return true;
}

// Matches the three lower-case words exactly. name is passed in so that the message shows the
// spelling the user typed, --colour or --color.
ColourChoice parse_colour(const std::string& name, const std::string& text) {
    if (text == "auto")
        return ColourChoice::automatic;
    if (text == "always")
        return ColourChoice::always;
    if (text == "never")
        return ColourChoice::never;
    throw std::invalid_argument(name + ": expected auto, always or never");
}

// When the station gives up on units and stops, and what the console shows.
bool take_watch_option(ArgReader& reader, ServeOptions& options) {
    const std::string& name = reader.name;
    StationSettings& settings = options.settings;
    if (name == "--silence-limit") {
        // 0 is a valid setting that turns the limit off, so it must not be raised to 1. The upper
        // bound of 86400 seconds is one day.
        settings.silence_limit_s = static_cast<int>(parse_integer(name, reader.value(), 0, 86400));
    } else if (name == "--other-station-wait") {
        settings.other_station_wait_s =
            static_cast<int>(parse_integer(name, reader.value(), 0, 3600));
    } else if (name == "--runs") {
        settings.runs_limit = static_cast<int>(parse_integer(name, reader.value(), 0, 1000000));
    } else if (name == "--no-records") {
        settings.print_records = false;
    } else if (name == "--colour" || name == "--color") {
        options.colour = parse_colour(name, reader.value());
    } else {
        return false;
    }
    return true;
}

// Test-only, left out of the help: a crash between an allocation's commit and
// its reply. It stays because nothing outside the station hits that moment
// every time (killing it at random moments hits it now and then); the faults
// of a unit's LAN test come from the scripted host's echo faults instead.
bool take_test_option(ArgReader& reader, ServeOptions& options) {
    if (reader.name != "--test-crash-after-allocation")
        return false;
    options.settings.crash_after_allocation = true;
    return true;
}

// Runs every argument through the take functions, then checks the rules that involve two options.
// Any failure throws, so a returned ServeOptions has passed both stages.
ServeOptions parse_serve(ArgReader& reader) {
    ServeOptions options;
    while (reader.more()) {
        reader.take();
        // The && chain stops at the first function that recognises the option, so a single one
        // consumes its value. The names of the six groups do not overlap, so their order does not
        // affect the result. A new group must be added here or its options are reported as
        // unknown.
        if (!take_network_option(reader, options) && !take_file_option(reader, options) &&
            !take_answer_option(reader, options) && !take_watch_option(reader, options) &&
            !take_web_option(reader, options) && !take_test_option(reader, options))
            throw std::invalid_argument("unknown option " + reader.name);
    }
    // Checked after the loop because --web-token-file may come before --web on the command line.
    if (options.web_token_file && !options.web)
        throw std::invalid_argument("--web-token-file: only with --web");
    if (options.web && !options.web_token_file && !is_loopback_ipv4(options.web->address))
        throw std::invalid_argument("--web " + options.web->address +
                                    ": a page reachable from other machines needs "
                                    "--web-token-file FILE (the operators' secret)");
    return options;
}

// Collects the filters of a report, each checked alone. Filters that are not given stay empty
// optionals.
ReportOptions parse_report(ArgReader& reader) {
    ReportOptions options;
    while (reader.more()) {
        reader.take();
        const std::string name = reader.name;
        if (name == "--db") {
            options.database = reader.value();
        } else if (name == "--unit") {
            options.unit = reader.value();
        } else if (name == "--station") {
            options.station = checked_station_name(name, reader.value());
        } else if (name == "--run") {
            // The run stays text, as it may be the word "last". For anything else parse_integer is
            // called only for its exception and the number is dropped, so "0" and "x" are refused
            // here.
            options.run = reader.value();
            if (*options.run != "last")
                parse_integer(name, *options.run, 1, LONG_MAX);
        } else if (name == "--last") {
            // 1 << 30 is 1073741824, which fits both int and long, so the bound itself cannot
            // overflow.
            options.last =
                static_cast<std::size_t>(parse_integer(name, reader.value(), 1, 1 << 30));
        } else if (name == "--verdict") {
            options.verdict = reader.value();
            if (!is_verdict_word(*options.verdict))
                throw std::invalid_argument(name + ": expected PASS, FAIL or INCOMPLETE, got \"" +
                                            terminal_safe(*options.verdict) + "\"");
        } else if (name == "--mac") {
            options.mac_address = reader.value();
            // Only the form is checked. The text is kept as typed, upper or lower case, so whoever
            // compares it has to allow for both.
            if (!parse_mac(*options.mac_address))
                throw std::invalid_argument(name + ": expected a MAC address such as " +
                                            "02:00:00:00:00:01, got \"" +
                                            terminal_safe(*options.mac_address) + "\"");
        } else if (name == "--since" || name == "--until") {
            // Both ends of the period share one check and differ only in the field written. A
            // well-formed but impossible day such as 2026-02-30 is refused.
            std::string date = reader.value();
            if (!is_calendar_date(date))
                throw std::invalid_argument(name + ": expected a date YYYY-MM-DD, got \"" +
                                            terminal_safe(date) + "\"");
            (name == "--since" ? options.since : options.until) = date;
        } else if (name == "--json") {
            options.json_path = reader.value();
        } else if (name == "--csv") {
            options.csv_path = reader.value();
        } else {
            throw std::invalid_argument("report: unknown option " + name);
        }
    }
    return options;
}

// Accepts at most one change to the pool. With none, change stays empty and the command only shows
// the pool.
PoolOptions parse_pool(ArgReader& reader) {
    PoolOptions options;
    while (reader.more()) {
        reader.take();
        const std::string name = reader.name;
        // Declared inside the loop so that it starts empty for each argument; after --db it is
        // still empty and the rest of the round is skipped.
        std::optional<PoolChangeKind> change;
        if (name == "--db") {
            options.database = reader.value();
        } else if (name == "--mac-pool") {
            change = PoolChangeKind::set;
        } else if (name == "--widen") {
            change = PoolChangeKind::widen;
        } else if (name == "--add-range") {
            change = PoolChangeKind::add;
        } else {
            throw std::invalid_argument("pool: unknown option " + name);
        }
        if (!change)
            continue;
        // Comes before the value is read, so a second change is reported as such even when its
        // range is missing. Repeating the same option is refused too. The message names the later
        // option first: "--mac-pool R --widen R" gives "pool: --widen and --mac-pool".
        if (options.change)
            throw std::invalid_argument("pool: " + name + " and " + options.option +
                                        ": one change at a time");
        // change, option and range are filled together, so option and range mean something only
        // when change is set. The range is not parsed here.
        options.change = change;
        options.option = name;
        options.range = reader.value();
    }
    return options;
}

CheckOptions parse_check(ArgReader& reader) {
    CheckOptions options;
    while (reader.more()) {
        reader.take();
        if (reader.name == "--db") {
            options.database = reader.value();
        } else {
            throw std::invalid_argument("check: unknown option " + reader.name);
        }
    }
    return options;
}

// The one command with a positional argument. FILE may stand before or after --db, since each
// argument is judged by its form and not by its place.
BackupOptions parse_backup(ArgReader& reader) {
    BackupOptions options;
    // Kept apart from target because an empty FILE argument also counts as given: a second FILE
    // after it is still refused as one too many.
    bool have_target = false;
    while (reader.more()) {
        reader.take();
        const std::string name = reader.name;
        // --db consumes its path through value(), so in "backup --db /x.db" the path is never
        // taken for FILE. The next test treats other names with a leading dash as unknown options,
        // except a lone "-", which counts as a FILE.
        if (name == "--db") {
            options.database = reader.value();
        } else if (name.rfind('-', 0) == 0 && name != "-") {
            throw std::invalid_argument("backup: unknown option " + name);
        } else if (have_target) {
            throw std::invalid_argument("backup: one FILE only, got \"" + options.target +
                                        "\" and \"" + name + "\"");
        } else {
            options.target = name;
            have_target = true;
        }
    }
    // Catches both no FILE at all and one given as empty text.
    if (!have_target || options.target.empty())
        throw std::invalid_argument("backup: FILE is missing (diaghost backup [--db PATH] FILE)");
    return options;
}

}  // namespace

namespace {

// ASCII only, whatever the locale.
bool is_letter_or_digit(char c) {
    // Plain comparisons also handle bytes above 127. Where char is signed, 0xC3 is negative and
    // falls outside every range, while isalnum has undefined behaviour for such a value.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Reports the first rule broken, in the order empty, too long, bad first character, bad character
// anywhere. Callers add their own prefix, so the texts name no option. The name is quoted through
// terminal_safe because at this point it may still hold a newline or other control bytes.
std::string station_name_problem(const std::string& name) {
    constexpr std::size_t kLongest = 64;
    if (name.empty())
        return "a station name must not be empty";
    // size() counts bytes, so a non-ASCII letter counts as two or more here before the character
    // test refuses it.
    if (name.size() > kLongest)
        return "a station name has at most " + std::to_string(kLongest) + " characters, \"" +
               terminal_safe(name) + "\" has " + std::to_string(name.size());
    // The stricter rule for the first character keeps out "-line" and ".line", which the loop
    // below would accept.
    if (!is_letter_or_digit(name[0]))
        return "a station name starts with a letter or digit, got \"" + terminal_safe(name) + "\"";
    for (char c : name) {
        if (!is_letter_or_digit(c) && c != '-' && c != '_' && c != '.')
            return "a station name holds only letters, digits, '-', '_' and '.', got \"" +
                   terminal_safe(name) + "\"";
    }
    return {};
}

// Does not throw for an unusable host name: each failure returns the fallback and a reason the
// caller can show. An empty reason is the sign that the host name was used.
DefaultStationName default_station_name() {
    // Has to satisfy station_name_problem itself, because it is returned unchecked.
    constexpr const char* kFallback = "station";
    // gethostname need not terminate a name it cuts short. The buffer is zeroed and the call is
    // given 255 of its 256 bytes, so the last byte stays zero and the text always ends.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {kFallback, std::string("gethostname: ") + std::strerror(errno)};
    const std::string name = host;
    if (name.empty())
        return {kFallback, "the host name is empty"};
    std::string problem = station_name_problem(name);
    if (!problem.empty())
        return {kFallback, "the host name does not make one: " + problem};
    return {name, {}};
}

// Picks the command from the first argument and fills only that command's part of CommandLine; the
// others keep their defaults, so look at kind before reading one. Exceptions from the parsers pass
// through to the caller.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine command;
    ArgReader reader{args, 0, {}, std::nullopt};
    // Help is recognised only in first place; in "serve --help" the option goes to parse_serve,
    // which reports it as unknown.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        command.kind = CommandKind::help;
        return command;
    }
    if (!args.empty() && args[0] == "pool") {
        // Skips the command word, which the parser would otherwise refuse as an unknown option.
        // The other commands do the same.
        reader.next = 1;
        command.kind = CommandKind::pool;
        command.pool = parse_pool(reader);
    } else if (!args.empty() && args[0] == "report") {
        reader.next = 1;
        command.kind = CommandKind::report;
        command.report = parse_report(reader);
    } else if (!args.empty() && args[0] == "check") {
        reader.next = 1;
        command.kind = CommandKind::check;
        command.check = parse_check(reader);
    } else if (!args.empty() && args[0] == "backup") {
        reader.next = 1;
        command.kind = CommandKind::backup;
        command.backup = parse_backup(reader);
    } else {
        // No command word means serve, the default of kind, and reading starts at index 0. A
        // mistyped command therefore ends up here and is reported as an unknown option.
        if (!args.empty() && args[0] == "serve")
            reader.next = 1;
        command.serve = parse_serve(reader);
    }
    return command;
}

bool is_loopback_ipv4(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Written by hand, separately from the parsers: a new option, limit or default has to be changed
// here as well. The tests search this text for exact fragments, spaces included, so rewording a
// line can break them.
std::string usage_text() {
    return R"(usage: diaghost [serve] [OPTIONS]     answer the units on the LAN
       diaghost pool [--db PATH]             the pool's ranges and every address given out
       diaghost pool [--db PATH] --mac-pool FIRST-LAST
                                             set the range of a pool that has none
       diaghost pool [--db PATH] --widen FIRST-LAST
                                             widen the kept range it holds (same FIRST or
                                             earlier, same LAST or later)
       diaghost pool [--db PATH] --add-range FIRST-LAST
                                             add a range overlapping none kept, used once
                                             the ranges before it are used up
       diaghost report [--db PATH] [--unit ADDRESS] [--station NAME] [--run ID|last]
                       [--verdict PASS|FAIL|INCOMPLETE] [--mac ADDRESS]
                       [--since DATE] [--until DATE] [--last N]
                       [--json FILE|-] [--csv FILE|-]
                                             the runs recorded; the filters combine, DATE
                                             is YYYY-MM-DD (UTC, until includes the day)
       diaghost check [--db PATH]            full integrity check of the database
       diaghost backup [--db PATH] FILE      copy the database into a new FILE, even while
                                             a station serves on it

The database (--db, else DIAGHOST_DB, else the station's own file) is a SQLite file
PATH or a PostgreSQL URI postgresql://[USER@]HOST[:PORT]/NAME[?...] that stations
share; a URI holding a password is refused (use ~/.pgpass, a service file, or peer
authentication). check and backup take SQLite files only. A database that keeps
nothing (":memory:", an empty name, a SQLite file: URI) is refused (status 2).
pool (without a change), report, check and backup only read the database.
Serving runs a quick integrity check first and refuses a damaged or read-only database.

serve options:
  --station NAME         this station's name, recorded with every run and address it
                         writes: 1 to 64 letters, digits, '-', '_', '.' (the host name)
  --port N               UDP port to listen on (8000)
  --bind ADDRESS         local address to listen on (0.0.0.0; broadcasts reach only 0.0.0.0)
  --interface NAME       serve the units on this interface only (e.g. the factory LAN's)
  --reply-port N         UDP port the units take replies on (8000)
  --address ADDRESS      address given in discovery replies (the receiving address)
  --db PATH|URI          the station database (pool and records), a file or PostgreSQL
  --mac-pool FIRST-LAST  MAC addresses to hand out, e.g. 02:00:00:00:00:01-02:00:00:00:0f:ff
                         (set as the pool when the database has none; otherwise it must
                         be the pool kept, which only diaghost pool changes)
  --version TEXT         firmware version the units must carry (1.0.0)
  --usb-count N          USB devices reported (2)
  --usb-device VID:PID   report the number of such devices in sysfs instead
  --bar-width N          colour bar width reported, 1 to 21 (4)
  --default-resolution WxH  the monitor's resolution for a default request (1024x768)
  --screen-file PATH     where the colour-bar screen's state is written
  --answer yes|no        answer every question so, unattended
  --answer-script FILE   answers, one per line, in the order questions come
  --console PATH         show the console there (e.g. /dev/tty) instead of standard output
  --operator-input PATH  read the operator's answers there instead of standard input
  --local-time           time replies in the station's zone (UTC otherwise)
  --silence-limit S      a running unit silent this long is INCOMPLETE (300; 0 never)
  --other-station-wait S a unit that discovered this station and then stays silent
                         this long talks to another station: an alarm (10; 0 never)
  --runs N               stop after N unit runs ended (never)
  --no-records           do not print each run's record when it ends
  --stats FILE           write the requests answered and the CPU and wall time at the end
  --colour auto|always|never  colours on the console (auto: when a terminal)
  --web [ADDRESS:PORT]   serve the operator's web page there (127.0.0.1:8080): every
                         unit's state, and its questions answered with a click
  --web-token-file FILE  the operators' secret for the page, asked once per browser;
                         needed when ADDRESS is not a loopback address
)";
}

}  // namespace station
