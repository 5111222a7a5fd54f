#pragma once
// The status message texts in which the appliance reports its MAC address
// step; the station reads them to record which address a unit carries.

namespace wire {

// Followed by the address the unit already carried; nothing was programmed.
inline constexpr char mac_previously_set[] = "MAC ADDRESS PREVIOUSLY SET: ";
// Followed by the address the host gave; its outcome comes in a later message.
inline constexpr char mac_attempting[] = "ATTEMPTING TO SET MAC ADDRESS: ";
// The whole text: the address last attempted is now programmed.
inline constexpr char mac_programmed[] = "MAC ADDRESS OK";
// The whole text: the address last attempted could not be programmed.
inline constexpr char mac_not_programmed[] = "UNABLE TO PROGRAM MAC ADDRESS";

}  // namespace wire
