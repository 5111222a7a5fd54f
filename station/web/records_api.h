#pragma once
// The test records and the MAC pool as the operator's web page reads them:
// JSON lists, one run in full, the report's JSON and CSV downloads, and the
// pool's counts. Transport-free: the web server maps requests onto it.

#include <map>
#include <string>

namespace station {

// One answer to a request, for the web server to send.
struct WebResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string filename;  // sent as an attachment under this name when set
};

// Answers GET path with query (a request's parameters, possibly repeated) from
// the database at database_location, opened read-only for this call only:
//   /api/runs          runs newest first without their messages; filters
//                      verdict, unit, mac, station, since, until (YYYY-MM-DD,
//                      UTC days, until included) and limit (1 to 5000, 200);
//   /api/runs/ID       one run in full, as `diaghost report --json` writes it;
//   /api/report.json   exactly what `diaghost report --json` writes with the
//   /api/report.csv    same filters (limit as its --last), as attachments;
//   /api/pool          the pool's ranges and counts.
// An empty parameter is no filter. Bad parameters give 400 naming the
// parameter, an unknown path or run 404, a database that cannot be read 503;
// errors are JSON {"error": "..."}. A database without the station's tables
// gives empty lists and a pool of zeros.
WebResponse records_response(const std::string& database_location, const std::string& path,
                             const std::multimap<std::string, std::string>& query);

}  // namespace station
