/*
 * Copies a JSON value recursively, passing every string and object key through non_utf8_escaped,
 * and dumps the copy as text; the caller's value is left as it was.
 */
#include "json_text.h"

#include "text_bytes.h"

namespace station {

namespace {

nlohmann::json escaped(const nlohmann::json& value) {
    if (value.is_string())
        return non_utf8_escaped(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const nlohmann::json& item : value)
            out.push_back(escaped(item));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto item = value.begin(); item != value.end(); ++item)
            out[non_utf8_escaped(item.key())] = escaped(item.value());
        return out;
    }
    // Numbers, booleans and null hold no text, so they are copied as they are.
    return value;
}

}  // namespace

std::string json_text_of(const nlohmann::json& value, int indent) {
    // Nothing invalid is left to replace; replace stays as the last guard.
    return escaped(value).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace station
