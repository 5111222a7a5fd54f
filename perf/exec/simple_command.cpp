/*
 * Turns one command text into words, an output file and a background flag in a single pass from
 * left to right, without starting a shell. parse_simple_command sets a Reader over the text;
 * read_all takes one character at a time and hands quotes and '>' to helpers, while finish_word
 * moves the collected word to its place. They share the position and the state of the current
 * word, and a helper leaves the position on the last character it used, because read_all's loop
 * then steps past it. The first refusal ends the reading.
 */
#include "exec/simple_command.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Characters that mean more than a word to the shell wherever they stand
// unquoted.
constexpr const char* kShellSyntax = "|;<()$`*?[{}\n";

// Words the shell runs itself (reserved words and built-in commands that are
// not also programs): as a program they would do something else or nothing.
const std::vector<std::string>& shell_own_words() {
    static const std::vector<std::string> words = {
        "!",     "if",    "then",   "else",  "elif",     "fi",     "do",    "done",  "case",
        "esac",  "while", "until",  "for",   "in",       ".",      ":",     "cd",    "eval",
        "exec",  "exit",  "export", "read",  "readonly", "return", "set",   "shift", "trap",
        "unset", "wait",  "umask",  "alias", "unalias",  "ulimit", "local", "source"};
    return words;
}

bool all_digits(const std::string& text) {
    // isdigit is undefined for negative values, so each char is taken as unsigned first.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

struct Reader {
    explicit Reader(const std::string& whole) : text(whole) {}

    // A reference, not a copy: the caller's string must outlive the Reader.
    const std::string& text;
    size_t at = 0;
    SimpleCommand command;
    std::string word;
    bool in_word = false;      // a word has begun (possibly empty, as with '')
    bool word_quoted = false;  // some of it was quoted
    bool output_next = false;  // the next word is the redirection's file
    std::string error;

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    // Does nothing between words, so a run of blanks adds no empty arguments.
    bool finish_word() {
        if (!in_word)
            return true;
        if (output_next) {
            command.output_path = word;
            output_next = false;
        } else {
            // Only an unquoted word in first place counts: "A=1 b" is refused, "a b=c" and "'A=1'
            // b" are not.
            if (command.words.empty() && !word_quoted && word.find('=') != std::string::npos)
                return fail("a variable assignment");
            command.words.push_back(word);
        }
        word.clear();
        in_word = false;
        word_quoted = false;
        return true;
    }

    bool single_quoted() {
        size_t end = text.find('\'', at + 1);
        if (end == std::string::npos)
            return fail("an unterminated quote");
        // Nothing is special between single quotes, so the text goes in as it stands, backslashes
        // too.
        word.append(text, at + 1, end - at - 1);
        at = end;
        return true;
    }

    bool double_quoted() {
        for (++at; at < text.size(); ++at) {
            char c = text[at];
            if (c == '"')
                return true;
            if (c == '$' || c == '`')
                return fail(std::string("an expansion ('") + c + "') in double quotes");
            // A backslash escapes only these four characters here; before any other it stays in
            // the word, so \n remains two characters.
            if (c == '\\' && at + 1 < text.size() && std::strchr("$`\"\\", text[at + 1]))
                c = text[++at];
            word += c;
        }
        return fail("an unterminated quote");
    }

    bool redirection() {
        // Digits touching the '>' name a descriptor: "a 2> f" is refused, but in "a 2 > f" the
        // blank has already ended the word and 2 is an argument.
        if (in_word && !word_quoted && all_digits(word))
            return fail("a redirection of descriptor " + word);
        // Ends the word before output_next is set, so in "a>out" the a becomes a word and not the
        // file. It also stores the file of an earlier '>', which the next check relies on.
        if (!finish_word())
            return false;
        if (output_next || !command.output_path.empty())
            return fail("a second redirection");
        if (at + 1 < text.size() && std::strchr(">&|", text[at + 1]))
            return fail(std::string("the redirection '>") + text[at + 1] + "'");
        output_next = true;
        return true;
    }

    bool read_all() {
        for (; at < text.size(); ++at) {
            char c = text[at];
            // Once '&' is seen only blanks may follow, so the second '&' of "a && b" is refused
            // here.
            if (command.background && c != ' ' && c != '\t')
                return fail("'&' before the end");
            if (c == ' ' || c == '\t') {
                if (!finish_word())
                    return false;
                continue;
            }
            if (c == '&') {
                if (!finish_word())
                    return false;
                command.background = true;
                continue;
            }
            if (c == '>') {
                if (!redirection())
                    return false;
                continue;
            }
            // strchr also matches the terminating zero, hence the test for '\0'. '#' and '~' are
            // special only where a word starts, so "a#b" is a plain word.
            if ((c != '\0' && std::strchr(kShellSyntax, c) != nullptr) ||
                (!in_word && (c == '#' || c == '~')))
                return fail(std::string("the shell syntax '") + c + "'");
            bool ok = true;
            if (c == '\'') {
                ok = single_quoted();
                word_quoted = true;
            } else if (c == '"') {
                ok = double_quoted();
                word_quoted = true;
            } else if (c == '\\') {
                if (at + 1 >= text.size())
                    return fail("a backslash at the end");
                word += text[++at];
                word_quoted = true;
            } else {
                word += c;
            }
            if (!ok)
                return false;
            // Set after the quotes are read, so that '' counts as a begun word and gives an empty
            // argument.
            in_word = true;
        }
        if (!finish_word())
            return false;
        if (output_next)
            return fail("'>' without a file");
        if (command.words.empty())
            return fail("no command");
        // Only the first word is compared, so "echo if" is accepted while "if true" is refused.
        const auto& own = shell_own_words();
        if (std::find(own.begin(), own.end(), command.words[0]) != own.end())
            return fail("the shell's own command '" + command.words[0] + "'");
        return true;
    }
};

}  // namespace

bool parse_simple_command(const std::string& text, SimpleCommand* command, std::string* error) {
    Reader reader{text};
    if (!reader.read_all()) {
        *error = reader.error;
        // *command is left as it was when the text is refused.
        return false;
    }
    *command = reader.command;
    return true;
}
