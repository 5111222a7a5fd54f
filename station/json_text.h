#pragma once
// JSON of texts that came from units: their bytes that are not UTF-8 are
// written \xHH (as on the console) rather than replaced or refused.

#include <nlohmann/json.hpp>
#include <string>

namespace station {

// value as JSON text (indent as nlohmann::json::dump takes it), every string
// and key with its bytes that are not UTF-8 escaped.
std::string json_text_of(const nlohmann::json& value, int indent = -1);

}  // namespace station
