#pragma once
// Test names from the texts of test cases, for GoogleTest's name generators:
// a failing case is named by what it tests, not by its index.

#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace testkit {

// text as a test name: letters and digits kept; blanks inside it, and any of
// ".:/-_" between two letters or digits, become '_'; any other character is
// spelled out ("a | b" is a_bar_b, " 12" is blank_12, "" is empty).
inline std::string readable_name(const std::string& text) {
    static const std::map<char, std::string> kSpelled = {
        {' ', "blank"},     {'\t', "tab"},       {'\n', "newline"}, {'.', "dot"},
        {':', "colon"},     {'/', "slash"},      {'-', "dash"},     {'_', "underscore"},
        {';', "semicolon"}, {'$', "dollar"},     {'|', "bar"},      {'&', "and"},
        {'>', "to"},        {'<', "from"},       {'"', "dquote"},   {'\'', "quote"},
        {'`', "backquote"}, {'*', "star"},       {'(', "open"},     {')', "close"},
        {'#', "hash"},      {'~', "tilde"},      {'=', "equals"},   {'+', "plus"},
        {'%', "percent"},   {'\\', "backslash"}, {',', "comma"},    {'@', "at"},
        {'{', "brace"},     {'}', "unbrace"},    {'[', "bracket"},  {']', "unbracket"},
        {'!', "bang"},      {'?', "question"},   {'^', "caret"},    {'\r', "return"}};
    auto is_alnum = [&text](std::size_t i) {
        return i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]));
    };
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    std::string name;
    auto separate = [&name] {
        if (!name.empty() && name.back() != '_')
            name += '_';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inner_blank = c == ' ' && first != std::string::npos && i > first && i < last;
        const bool joiner =
            c != '\0' && std::strchr(".:/-_", c) && i > 0 && is_alnum(i - 1) && is_alnum(i + 1);
        if (is_alnum(i)) {
            name += c;
        } else if (inner_blank || joiner) {
            separate();
        } else {
            separate();
            auto word = kSpelled.find(c);
            if (word != kSpelled.end()) {
                name += word->second;
            } else {
                const char* digits = "0123456789abcdef";
                name += std::string("x") + digits[static_cast<unsigned char>(c) >> 4] +
                        digits[static_cast<unsigned char>(c) & 15];
            }
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "empty" : name;
}

}  // namespace testkit
