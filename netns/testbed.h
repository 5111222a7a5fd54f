#pragma once
// The bench's LAN: one station namespace holding a bridge, and appliance
// namespaces each joined to that bridge by a veth pair. Every namespace and
// link is made by the bench and undone by it; nothing touches the machine's own
// network. Addresses come from 198.18.0.0/15, the range kept for test beds.

#include <string>
#include <vector>

namespace netns {

inline constexpr const char* kStationAddress = "198.18.0.1";
// Addresses of the second and third stations, when a run has them (above
// every appliance's).
inline constexpr const char* kSecondStationAddress = "198.18.0.254";
inline constexpr const char* kThirdStationAddress = "198.18.0.253";
// The stations beside the first a run may have.
inline constexpr int kMaxFurtherStations = 2;
inline constexpr int kPrefixLength = 24;

// Address of appliance number index (0 is the first): 198.18.0.2, .3, ...
std::string appliance_address(int index);

// Station number station's (2 or 3) address, and its name: the end of its
// namespace's name and its port on the first station's bridge ("station2").
std::string further_station_address(int station);
std::string further_station_name(int station);

// A set of namespaces and links; move-only, undone (in reverse order of making)
// when destroyed or torn down.
struct Testbed {
    std::string suffix;                     // per-run part of every name
    std::string station_ns;                 // network namespace of the station
    std::vector<std::string> appliance_ns;  // one per appliance, in order
    // The further stations' namespaces: the second's, then the third's.
    std::vector<std::string> further_station_ns;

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
// further_stations (up to kMaxFurtherStations), namespaces `...-station2` and
// `...-station3` join the station's bridge the same way, at their
// further_station_address. Throws std::runtime_error naming the step that
// failed, after undoing what was made.
Testbed make_testbed(int appliance_count = 1, int further_stations = 0);

// Moves the calling thread into the named network namespace. Returns 0, or
// the errno of the call that failed.
int enter_netns(const std::string& name);

// Deletes the namespaces of bench runs whose process no longer exists (left by
// a run that was killed outright). Returns how many were removed.
int remove_stale_namespaces();

// A fresh random suffix of six hexadecimal digits.
std::string random_suffix();

}  // namespace netns
