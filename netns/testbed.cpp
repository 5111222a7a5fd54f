/*
 * Builds a bridged test network out of network namespaces by running the ip command, and takes it
 * down again. make_testbed first clears leftovers of dead runs, then creates the namespaces,
 * recording a delete step in the Testbed after each one. Those steps are what the Testbed owns:
 * moving it hands them over, and tear_down, also run by the destructor, works through them from
 * the last to the first. The process id put into each namespace name is what
 * remove_stale_namespaces later reads to tell whether the run is still alive.
 */
#include "netns/testbed.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "posix/process.h"

namespace netns {
namespace {

constexpr const char* kNamePrefix = "ftbench-";

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    os::run_or_throw(argv);
}

// Uses ip's -n option, so the command acts inside ns while this process stays in its own
// namespace.
void ip_in(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    ip(argv);
}

}  // namespace

std::string appliance_address(int index) {
    return "198.18.0." + std::to_string(2 + index);
}

// Any number other than 2 gets the third station's address, so callers must pass 2 or 3.
std::string further_station_address(int station) {
    return station == 2 ? kSecondStationAddress : kThirdStationAddress;
}

std::string further_station_name(int station) {
    return "station" + std::to_string(station);
}

std::string random_suffix() {
    std::random_device device;
    char text[8];
    // The mask keeps 24 bits, so the text is exactly six digits and fits the buffer with its
    // terminator: 0x12AB becomes "0012ab".
    std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(device()) & 0xFFFFFFu);
    return text;
}

Testbed::Testbed(Testbed&& other) noexcept
    : suffix(std::move(other.suffix)),
      station_ns(std::move(other.station_ns)),
      appliance_ns(std::move(other.appliance_ns)),
      further_station_ns(std::move(other.further_station_ns)),
      undo_steps_(std::move(other.undo_steps_)) {
    // The moved-from object must hold no steps, or its destructor would delete namespaces that now
    // belong to this one.
    other.undo_steps_.clear();
}

Testbed& Testbed::operator=(Testbed&& other) noexcept {
    if (this != &other) {
        // Undo this object's own namespaces before its steps are replaced, since nothing else
        // remembers them.
        tear_down();
        suffix = std::move(other.suffix);
        station_ns = std::move(other.station_ns);
        appliance_ns = std::move(other.appliance_ns);
        further_station_ns = std::move(other.further_station_ns);
        undo_steps_ = std::move(other.undo_steps_);
        other.undo_steps_.clear();
    }
    return *this;
}

Testbed::~Testbed() {
    tear_down();
}

void Testbed::on_tear_down(std::vector<std::string> undo_argv) {
    undo_steps_.push_back(std::move(undo_argv));
}

void Testbed::tear_down() {
    while (!undo_steps_.empty()) {
        // A step that fails, or cannot even start, must not keep the rest from running.
        try {
            // The exit status is ignored as well. The step is popped whether or not it worked, so
            // the loop ends and a second call finds nothing to do.
            os::run_process(undo_steps_.back());
        } catch (const std::runtime_error&) {
        }
        undo_steps_.pop_back();
    }
}

Testbed make_testbed(int appliance_count, int further_stations) {
    if (appliance_count < 1 || appliance_count > 200) {
        throw std::runtime_error("make_testbed: appliance count must be 1 to 200");
    }
    if (further_stations < 0 || further_stations > kMaxFurtherStations)
        throw std::runtime_error("make_testbed: further stations must be 0 to " +
                                 std::to_string(kMaxFurtherStations));
    remove_stale_namespaces();
    // From here on, an exception from any step destroys bed, which undoes what has been recorded
    // so far.
    Testbed bed;
    bed.suffix = random_suffix();
    std::string base = kNamePrefix + std::to_string(getpid()) + "-" + bed.suffix + "-";
    bed.station_ns = base + "station";

    ip({"netns", "add", bed.station_ns});
    // Recorded only once the add has succeeded, so a failed add leaves no step to delete a
    // namespace this run did not make. The links need no steps of their own: the kernel removes
    // them along with their namespace.
    bed.on_tear_down({"ip", "netns", "delete", bed.station_ns});
    ip_in(bed.station_ns, {"link", "set", "lo", "up"});
    ip_in(bed.station_ns, {"link", "add", "br0", "type", "bridge"});
    ip_in(bed.station_ns,
          {"addr", "add", std::string(kStationAddress) + "/" + std::to_string(kPrefixLength), "dev",
           "br0"});
    ip_in(bed.station_ns, {"link", "set", "br0", "up"});
    ip_in(bed.station_ns, {"route", "add", "default", "dev", "br0"});

    for (int i = 0; i < appliance_count; ++i) {
        // The first appliance has no number in its name: "appliance", then "appliance1",
        // "appliance2".
        std::string ns =
            base + (i == 0 ? std::string("appliance") : "appliance" + std::to_string(i));
        ip({"netns", "add", ns});
        bed.on_tear_down({"ip", "netns", "delete", ns});
        bed.appliance_ns.push_back(ns);
        std::string port = "port" + std::to_string(i);
        // Made inside the station namespace, so no name ever lands in the
        // machine's own namespace, however many runs go on at once.
        ip_in(bed.station_ns,
              {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns});
        ip_in(bed.station_ns, {"link", "set", port, "master", "br0"});
        ip_in(bed.station_ns, {"link", "set", port, "up"});
        ip_in(ns, {"link", "set", "lo", "up"});
        ip_in(ns, {"addr", "add", appliance_address(i) + "/" + std::to_string(kPrefixLength), "dev",
                   "eth0"});
        ip_in(ns, {"link", "set", "eth0", "up"});
        ip_in(ns, {"route", "add", "default", "dev", "eth0"});
    }
    // Numbering starts at 2 because the bridge's own namespace is station 1; two further stations
    // give 2 and 3. The name serves as both namespace ending and bridge port, and cannot clash
    // with the appliances' "port0", "port1".
    for (int station = 2; station < 2 + further_stations; ++station) {
        const std::string name = further_station_name(station);
        const std::string ns = base + name;
        ip({"netns", "add", ns});
        bed.on_tear_down({"ip", "netns", "delete", ns});
        bed.further_station_ns.push_back(ns);
        ip_in(bed.station_ns,
              {"link", "add", name, "type", "veth", "peer", "name", "eth0", "netns", ns});
        ip_in(bed.station_ns, {"link", "set", name, "master", "br0"});
        ip_in(bed.station_ns, {"link", "set", name, "up"});
        ip_in(ns, {"link", "set", "lo", "up"});
        ip_in(ns, {"addr", "add",
                   further_station_address(station) + "/" + std::to_string(kPrefixLength), "dev",
                   "eth0"});
        ip_in(ns, {"link", "set", "eth0", "up"});
        ip_in(ns, {"route", "add", "default", "dev", "eth0"});
    }
    return bed;
}

int enter_netns(const std::string& name) {
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = setns(fd, CLONE_NEWNET);
    // Saved before close, which may change errno.
    int saved = errno;
    close(fd);
    return rc == 0 ? 0 : saved;
}

int remove_stale_namespaces() {
    const os::ProcessOutput list = os::run_process({"ip", "netns", "list"});
    if (list.status != 0)
        return 0;
    int removed = 0;
    std::istringstream lines(list.out);
    std::string line;
    while (std::getline(lines, line)) {
        // ip may print an id after the name, as in "name (id: 0)"; without a blank, find returns
        // npos and the whole line is kept.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        std::string rest = name.substr(std::string(kNamePrefix).size());
        // strtol stops at the dash: "4321-0012ab-station" gives 4321.
        long pid = std::strtol(rest.c_str(), nullptr, 10);
        // Zero and negative numbers must not reach kill, where they address process groups instead
        // of one process.
        if (pid <= 0)
            continue;
        // Signal 0 only tests for existence. EPERM means the process exists but belongs to another
        // user, so its namespace is kept, as are those of this very process.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        if (os::run_process({"ip", "netns", "delete", name}).status == 0)
            ++removed;
    }
    return removed;
}

}  // namespace netns
