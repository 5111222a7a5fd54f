#pragma once
// Test records as the operator and the factory's systems read them: a listing,
// one run in full, JSON and CSV.

#include <string>
#include <vector>

#include "records.h"

namespace station {

// One line per run: id, unit, MAC address, start, end, verdict, station.
std::string runs_listing(const std::vector<RunRecord>& runs);

// One run in full: header, every message and every question.
std::string run_details(const RunRecord& run);

// All runs, with their messages and questions, as a JSON array.
std::string runs_json(const std::vector<RunRecord>& runs);

// The runs' own fields (those of runs_json without messages, questions and
// discrepancies) as a compact JSON array, for lists.
std::string run_headers_json(const std::vector<RunRecord>& runs);

// One run in full as the JSON object runs_json writes for it.
std::string run_json(const RunRecord& run);

// One CSV row per run (RFC 4180 quoting), with a header row; new columns
// are added last, so that readers of the earlier ones keep working.
std::string runs_csv(const std::vector<RunRecord>& runs);

}  // namespace station
