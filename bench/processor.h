#pragma once
// Which processor a program is built for (from its ELF header) and how the
// bench runs it: natively, or under qemu-user with the cross toolchain's
// loader and libraries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace bench {

// The fields of an ELF header that say which processor runs the file.
struct ElfIdentity {
    int word_bits = 0;        // 32 or 64 (EI_CLASS)
    bool big_endian = false;  // EI_DATA
    uint16_t machine = 0;     // e_machine
};

// The identity in the first size bytes of a file; none when they are not an
// ELF header (too short, another magic, an unknown class or byte order).
std::optional<ElfIdentity> elf_identity(const unsigned char* bytes, std::size_t size);

// The identity of the file at path; none when it cannot be read or is not ELF.
std::optional<ElfIdentity> elf_identity_of_file(const std::string& path);

// The processor's short name ("x86_64", "arm", "ppc", ...) or, for one the
// bench does not know, "elf-machine-N".
std::string processor_name(const ElfIdentity& identity);

// How the program runs: the processor it was built for and, for a foreign
// one, the emulator and the target's library root.
struct Emulation {
    std::string processor;  // as processor_name(), or the bench's own for a non-ELF file
    std::string emulator;   // e.g. "qemu-arm"; empty: the program runs directly
    std::string sysroot;    // the target's loader and libraries, e.g. /usr/arm-linux-gnueabihf
    std::string packages;   // the Debian packages that provide the emulator and the sysroot
};

// A program the bench cannot run as asked; what() says why.
struct EmulationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The emulator names --emulator takes besides "none", separated by '|'.
std::string known_emulators();

// Chooses how to run a program with identity program (none: not ELF, e.g. a
// script, which runs directly) on a bench whose own identity is bench.
// emulator_option is --emulator's value: empty to choose from the header,
// "none" to run the program directly, or a known emulator, which must be the
// one for the program's processor. program_name is for messages. Throws
// EmulationError for a foreign processor no emulator here runs, or an
// emulator the program's processor does not match.
Emulation choose_emulation(const std::optional<ElfIdentity>& program, const ElfIdentity& bench,
                           const std::string& emulator_option, const std::string& program_name);

}  // namespace bench
