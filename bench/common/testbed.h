#pragma once
// The bench's LAN: one station namespace holding a bridge, and appliance
// namespaces each joined to that bridge by a veth pair. Every namespace and
// link is made by the bench and undone by it; nothing touches the machine's own
// network. Addresses come from 198.18.0.0/15, the range kept for test beds.

#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kStationAddress = "198.18.0.1";
// Address of the second station, when a run has one (above every appliance's).
inline constexpr const char* kSecondStationAddress = "198.18.0.254";
inline constexpr int kPrefixLength = 24;

// Address of appliance number index (0 is the first): 198.18.0.2, .3, ...
std::string appliance_address(int index);

// A set of namespaces and links; move-only, undone (in reverse order of making)
// when destroyed or torn down.
struct Testbed {
    std::string suffix;                     // per-run part of every name
    std::string station_ns;                 // network namespace of the station
    std::vector<std::string> appliance_ns;  // one per appliance, in order
    std::string second_station_ns;          // empty when the run has no second station

    Testbed() = default;
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;
    Testbed(Testbed&& other) noexcept;
    Testbed& operator=(Testbed&& other) noexcept;
    ~Testbed();

    // Undoes everything made, last first; safe to call twice.
    void tear_down();

    // Records an undo step (an argument vector) to run at tear-down.
    void on_tear_down(std::vector<std::string> undo_argv);

  private:
    std::vector<std::vector<std::string>> undo_steps_;
};

// Makes a station and appliance_count appliances (1 or more) with their links,
// addresses and default routes, so that a broadcast to 255.255.255.255 from an
// appliance reaches the station and comes back to its sender. With
// second_station, a namespace `...-station2` joins the station's bridge the
// same way, at kSecondStationAddress. Throws std::runtime_error naming the step
// that failed, after undoing what was made.
Testbed make_testbed(int appliance_count = 1, bool second_station = false);

// Moves the calling thread into the named network namespace. Returns 0, or
// the errno of the call that failed.
int enter_netns(const std::string& name);

// Deletes the namespaces of bench runs whose process no longer exists (left by
// a run that was killed outright). Returns how many were removed.
int remove_stale_namespaces();

// A fresh random suffix of six hexadecimal digits.
std::string random_suffix();

}  // namespace bench
