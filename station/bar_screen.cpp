/*
 * Renders the state of a bar screen as "key = value" lines and publishes it as a file that is
 * replaced whole. The text goes to a sibling file first, which takes the final name only once
 * fully written. A failure throws std::runtime_error naming the step, and a failed write or rename
 * also removes the sibling.
 */
#include "bar_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace station {

std::string bar_screen_text(const BarScreen& screen) {
    std::string text = "state = " + std::string(screen.on ? "on" : "off") + "\n";
    // The sizes are written only while the screen is on, so a reader must not expect them after
    // "state = off".
    if (screen.on) {
        text += "width = " + std::to_string(screen.width) + "\n";
        text += "height = " + std::to_string(screen.height) + "\n";
        text += "bar_width = " + std::to_string(screen.bar_width) + "\n";
    }
    if (!screen.unit.empty())
        text += "unit = " + screen.unit + "\n";
    return text;
}

void write_bar_screen(const std::string& path, const BarScreen& screen) {
    // Readers never see a half-written file: write a sibling, then rename.
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + temporary + ": " + std::strerror(errno));
    std::string text = bar_screen_text(screen);
    ssize_t written = write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    int write_errno = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        unlink(temporary.c_str());
        throw std::runtime_error("write " + temporary + ": " +
                                 (written < 0 ? std::strerror(write_errno) : "short write"));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string error = "rename " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        throw std::runtime_error(error);
    }
}

}  // namespace station
