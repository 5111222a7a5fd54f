/*
 * Answers the web page's read requests for runs, reports and the MAC pool. records_response passes
 * path and query to route, which picks a handler that opens the store read-only and builds a
 * WebResponse. Refusals are thrown from any depth and become JSON errors with their own status,
 * while other standard exceptions become 503. Parameters are checked before the store is opened,
 * so a bad request gets its 400 even while the database is down.
 */
#include "records_api.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "database.h"
#include "json_text.h"
#include "mac_pool.h"
#include "options.h"
#include "records.h"
#include "report.h"

namespace station {

namespace {

// Applies to /api/runs alone; a report without a limit leaves filter.last unset.
constexpr std::size_t kDefaultListLimit = 200;
constexpr long long kLongestList = 5000;

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kCsvType = "text/csv; charset=utf-8";

// A request the API refuses: its status and why.
struct Refusal : std::runtime_error {
    int status;
    Refusal(int code, const std::string& why) : std::runtime_error(why), status(code) {}
};

std::string json_text(const nlohmann::json& value) {
    return json_text_of(value);
}

WebResponse json_response(int status, const nlohmann::json& value) {
    return {status, kJsonType, json_text(value), {}};
}

WebResponse error_response(int status, const std::string& message) {
    return json_response(status, {{"error", message}});
}

// Up to 40 characters of a value a request gave, for its error message.
std::string shown_value(const std::string& value) {
    // A value of 40 bytes is shown whole, one of 41 is cut to 40 and followed by "...".
    constexpr std::size_t kShown = 40;
    return "\"" + (value.size() > kShown ? value.substr(0, kShown) + "..." : value) + "\"";
}

// The query's parameters, each at most once, none but the allowed ones.
class Parameters {
  public:
    Parameters(const std::multimap<std::string, std::string>& query,
               const std::set<std::string>& allowed)
        : query_(query) {
        // Checking the whole query here lets get take the first entry it finds as the sole one. A
        // repeated name is refused even when its values agree.
        for (const auto& [name, value] : query) {
            if (allowed.count(name) == 0)
                throw Refusal(400, "unknown parameter " + shown_value(name));
            if (query.count(name) > 1)
                throw Refusal(400, name + ": given more than once");
        }
    }

    // The value of name; nothing when absent or empty.
    std::optional<std::string> get(const std::string& name) const {
        auto found = query_.find(name);
        if (found == query_.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    }

  private:
    // Held by reference, so the query must outlive this object; the temporaries made in route last
    // until their handler returns.
    const std::multimap<std::string, std::string>& query_;
};

// For the paths that take no parameters.
void refuse_any_parameter(const std::multimap<std::string, std::string>& query) {
    if (!query.empty())
        throw Refusal(400, "unknown parameter " + shown_value(query.begin()->first));
}

// A new filter needs its name here and a reading in run_filter: without the first it is refused as
// unknown, without the second it is accepted and ignored.
const std::set<std::string> kFilterNames = {"verdict", "unit",  "mac",  "station",
                                            "since",   "until", "limit"};

// Gives the number when it lies from 1 to most, otherwise nothing. Digits alone are accepted, so
// signs and blanks are refused, while leading zeros pass: "007" gives 7.
std::optional<long long> positive_integer(const std::string& text, long long most) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    // 19 digits fit in 64 unsigned bits.
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Cannot overflow: the largest input is 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615.
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    // Compared as unsigned, because 19 digits can exceed the signed range; the cast below is then
    // within most.
    if (value < 1 || value > static_cast<unsigned long long>(most))
        return std::nullopt;
    return static_cast<long long>(value);
}

// The filter the parameters name (limit aside); refuses bad values naming
// the parameter.
RunFilter run_filter(const Parameters& parameters) {
    // Absent parameters leave their fields unset. The unit is passed on unchecked, so an unknown
    // one gives an empty list, not a refusal.
    RunFilter filter;
    filter.verdict = parameters.get("verdict");
    if (filter.verdict && !is_verdict_word(*filter.verdict))
        throw Refusal(
            400, "verdict: expected PASS, FAIL or INCOMPLETE, got " + shown_value(*filter.verdict));
    filter.unit = parameters.get("unit");
    filter.mac_address = parameters.get("mac");
    // Parsing serves as a check here; the filter keeps the address as the request spelled it.
    if (filter.mac_address && !parse_mac(*filter.mac_address))
        throw Refusal(400, "mac: expected a MAC address such as 02:00:00:00:00:01, got " +
                               shown_value(*filter.mac_address));
    filter.station = parameters.get("station");
    if (filter.station) {
        const std::string problem = station_name_problem(*filter.station);
        if (!problem.empty())
            throw Refusal(400, "station: " + problem);
    }
    filter.since = parameters.get("since");
    if (filter.since && !is_calendar_date(*filter.since))
        throw Refusal(400, "since: expected a date YYYY-MM-DD, got " + shown_value(*filter.since));
    filter.until = parameters.get("until");
    if (filter.until && !is_calendar_date(*filter.until))
        throw Refusal(400, "until: expected a date YYYY-MM-DD, got " + shown_value(*filter.until));
    return filter;
}

// Nothing means no limit was given, and the caller decides what that implies.
std::optional<std::size_t> limit_of(const Parameters& parameters) {
    const std::optional<std::string> text = parameters.get("limit");
    if (!text)
        return std::nullopt;
    const std::optional<long long> limit = positive_integer(*text, kLongestList);
    if (!limit)
        throw Refusal(400, "limit: expected an integer from 1 to " + std::to_string(kLongestList) +
                               ", got " + shown_value(*text));
    return static_cast<std::size_t>(*limit);
}

WebResponse run_list(const std::string& location, const Parameters& parameters) {
    const RunFilter filter = run_filter(parameters);
    const std::size_t limit = limit_of(parameters).value_or(kDefaultListLimit);
    Database db = open_store_read_only(location);
    // Stays empty when the tables do not exist yet, which gives an empty list instead of a
    // database error.
    std::vector<RunRecord> runs;
    if (has_station_tables(db))
        runs = load_run_list(db, filter, limit);
    return {200, kJsonType, run_headers_json(runs), {}};
}

WebResponse one_run(const std::string& location, const std::string& id_text) {
    // The bound is the largest signed 64-bit id. An empty text, from the path "/api/runs/", is
    // refused here too.
    const std::optional<long long> id =
        positive_integer(id_text, std::numeric_limits<std::int64_t>::max());
    if (!id)
        throw Refusal(400, "run id: expected a positive integer, got " + shown_value(id_text));
    Database db = open_store_read_only(location);
    std::vector<RunRecord> runs;
    if (has_station_tables(db)) {
        RunFilter filter;
        filter.run_id = *id;
        runs = load_runs(db, filter);
    }
    // Covers both an unknown id and a store without tables, and has to come before front(), which
    // needs an element.
    if (runs.empty())
        throw Refusal(404, "no run " + id_text);
    return {200, kJsonType, run_json(runs.front()), {}};
}

WebResponse report(const std::string& location, const Parameters& parameters, bool csv) {
    RunFilter filter = run_filter(parameters);
    // The limit travels inside the filter here, whereas run_list hands it to load_run_list as an
    // argument.
    filter.last = limit_of(parameters);
    Database db = open_store_read_only(location);
    std::vector<RunRecord> runs;
    if (has_station_tables(db))
        runs = load_runs(db, filter);
    if (csv)
        return {200, kCsvType, runs_csv(runs), "diaghost-report.csv"};
    return {200, kJsonType, runs_json(runs), "diaghost-report.json"};
}

WebResponse pool(const std::string& location) {
    Database db = open_store_read_only(location);
    // Returned as it stands when there are no tables, so the page gets zero counts and an empty
    // range text.
    PoolSummary summary;
    if (has_station_tables(db))
        summary = pool_summary(db);
    std::string ranges;
    for (const RangeSummary& range : summary.ranges)
        ranges += (ranges.empty() ? "" : ",") + range_text(range.range);
    return json_response(200, {{"ranges", ranges},
                               {"free", summary.free},
                               {"offered", summary.offered},
                               {"programmed", summary.programmed},
                               {"failed", summary.failed}});
}

WebResponse route(const std::string& location, const std::string& path,
                  const std::multimap<std::string, std::string>& query) {
    const std::string one_run_prefix = "/api/runs/";
    // Matched whole, before the prefix with its trailing slash. What follows that prefix is taken
    // as the id, so "/api/runs/1/messages" fails as a bad id with 400, not as an unknown path.
    if (path == "/api/runs")
        return run_list(location, Parameters(query, kFilterNames));
    if (path.rfind(one_run_prefix, 0) == 0) {
        refuse_any_parameter(query);
        return one_run(location, path.substr(one_run_prefix.size()));
    }
    if (path == "/api/report.json" || path == "/api/report.csv")
        return report(location, Parameters(query, kFilterNames), path == "/api/report.csv");
    if (path == "/api/pool") {
        refuse_any_parameter(query);
        return pool(location);
    }
    // Reached without looking at the query, so an unknown path gives 404 whatever its parameters
    // are.
    throw Refusal(404, "no such API: " + shown_value(path));
}

}  // namespace

WebResponse records_response(const std::string& database_location, const std::string& path,
                             const std::multimap<std::string, std::string>& query) {
    // Refusal derives from std::exception through std::runtime_error, so its handler has to stand
    // first; the other way round, bad requests would be answered with 503.
    try {
        return route(database_location, path, query);
    } catch (const Refusal& refusal) {
        return error_response(refusal.status, refusal.what());
    } catch (const std::exception& error) {
        // Whatever the store threw: the database is unreachable or unreadable now.
        return error_response(503, std::string("database: ") + error.what());
    }
}

}  // namespace station
