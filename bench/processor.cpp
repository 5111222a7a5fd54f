/*
 * Turns the first bytes of a program file into a decision on how the bench runs it. elf_identity()
 * decodes the header, a constant table maps the decoded identity to a name and, for some rows, to
 * an emulator with its sysroot, and choose_emulation() weighs the program, the bench and the
 * --emulator value against that table. Nothing is kept between calls. The accepted option values
 * and the texts of the errors come from the same table, so a new row with an emulator changes all
 * of them at once.
 */
#include "processor.h"

#include <fstream>

namespace bench {
namespace {

constexpr uint16_t kMachineX86 = 3;
constexpr uint16_t kMachinePowerPc = 20;
constexpr uint16_t kMachinePowerPc64 = 21;
constexpr uint16_t kMachineArm = 40;
constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAarch64 = 183;

// A processor the bench knows by name, and how it runs one that is foreign.
struct KnownProcessor {
    // The first three fields form the key, and all three must match: machine 20 read as
    // little-endian is not the ppc row.
    uint16_t machine;
    int word_bits;
    bool big_endian;
    const char* name;
    const char* emulator;  // nullptr: no emulator here runs it
    const char* sysroot;
    const char* packages;
};

// Row order shows in messages: known_emulators() joins the names from top to bottom, giving
// "qemu-arm|qemu-ppc".
constexpr KnownProcessor kProcessors[] = {
    {kMachineArm, 32, false, "arm", "qemu-arm", "/usr/arm-linux-gnueabihf",
     "qemu-user and libc6-armhf-cross"},
    {kMachinePowerPc, 32, true, "ppc", "qemu-ppc", "/usr/powerpc-linux-gnu",
     "qemu-user and libc6-powerpc-cross"},
    {kMachineX86_64, 64, false, "x86_64", nullptr, nullptr, nullptr},
    {kMachineX86, 32, false, "i386", nullptr, nullptr, nullptr},
    {kMachineAarch64, 64, false, "aarch64", nullptr, nullptr, nullptr},
    {kMachinePowerPc64, 64, true, "ppc64", nullptr, nullptr, nullptr},
};

// Returns a pointer into the static table, so it stays valid and two results can be compared by
// address.
const KnownProcessor* known(const ElfIdentity& identity) {
    for (const KnownProcessor& processor : kProcessors) {
        if (processor.machine == identity.machine && processor.word_bits == identity.word_bits &&
            processor.big_endian == identity.big_endian)
            return &processor;
    }
    return nullptr;
}

const KnownProcessor* by_emulator(const std::string& emulator) {
    for (const KnownProcessor& processor : kProcessors) {
        if (processor.emulator && emulator == processor.emulator)
            return &processor;
    }
    return nullptr;
}

// Compares the fields themselves instead of table rows, so a bench whose processor is not in the
// table still runs its own kind of program directly.
bool same_processor(const ElfIdentity& a, const ElfIdentity& b) {
    return a.machine == b.machine && a.word_bits == b.word_bits && a.big_endian == b.big_endian;
}

// The row must have an emulator: the strings are built from its pointers, and a std::string cannot
// be built from nullptr. Both calls below pass such rows.
Emulation emulated_by(const KnownProcessor& processor) {
    return {processor.name, processor.emulator, processor.sysroot, processor.packages};
}

}  // namespace

std::optional<ElfIdentity> elf_identity(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kMachineAt = 18;
    // The machine field takes bytes 18 and 19, so 20 bytes are needed; testing the size first
    // keeps a shorter buffer from being read.
    if (size < kMachineAt + 2 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' ||
        bytes[3] != 'F')
        return std::nullopt;
    ElfIdentity identity;
    if (bytes[4] == 1)
        identity.word_bits = 32;
    else if (bytes[4] == 2)
        identity.word_bits = 64;
    else
        return std::nullopt;
    if (bytes[5] != 1 && bytes[5] != 2)
        return std::nullopt;
    identity.big_endian = bytes[5] == 2;
    // e_machine is in the file's own byte order.
    const unsigned first = bytes[kMachineAt];
    const unsigned second = bytes[kMachineAt + 1];
    // Bytes 40, 0 in a little-endian file give (0 << 8) | 40 = 40; bytes 0, 20 in a big-endian one
    // give (0 << 8) | 20 = 20.
    identity.machine =
        static_cast<uint16_t>(identity.big_endian ? (first << 8) | second : (second << 8) | first);
    return identity;
}

std::optional<ElfIdentity> elf_identity_of_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[20] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    // A read that stops before 20 bytes also sets the stream's fail state, so a short file ends
    // here just as one that did not open.
    if (!file)
        return std::nullopt;
    return elf_identity(header, sizeof header);
}

std::string processor_name(const ElfIdentity& identity) {
    const KnownProcessor* processor = known(identity);
    if (processor)
        return processor->name;
    return "elf-machine-" + std::to_string(identity.machine);
}

std::string known_emulators() {
    std::string names;
    for (const KnownProcessor& processor : kProcessors) {
        if (processor.emulator)
            names += std::string(names.empty() ? "" : "|") + processor.emulator;
    }
    return names;
}

Emulation choose_emulation(const std::optional<ElfIdentity>& program, const ElfIdentity& bench,
                           const std::string& emulator_option, const std::string& program_name) {
    const std::string bench_processor = processor_name(bench);
    const std::string processor = program ? processor_name(*program) : bench_processor;
    // Tested before any matching, so "none" also lets a foreign or unknown program through to a
    // direct run.
    if (emulator_option == "none")
        return {processor, "", "", ""};
    if (!emulator_option.empty()) {
        const KnownProcessor* asked = by_emulator(emulator_option);
        if (!asked)
            throw EmulationError("--emulator: expected " + known_emulators() + " or none, not " +
                                 emulator_option);
        // An unknown processor gives nullptr here, which never equals asked, so it is refused like
        // a mismatch.
        if (!program || known(*program) != asked)
            throw EmulationError("--emulator " + emulator_option + " runs " + asked->name +
                                 " programs, and " + program_name + " is " +
                                 (program ? "built for " + processor : "not an ELF program"));
        return emulated_by(*asked);
    }
    if (!program || same_processor(*program, bench))
        return {processor, "", "", ""};
    const KnownProcessor* foreign = known(*program);
    // Machine 183 has a row but no emulator, and machine 8 has no row; both end in this error.
    if (!foreign || !foreign->emulator)
        throw EmulationError(program_name + " is built for " + processor + " (" +
                             std::to_string(program->word_bits) + "-bit, " +
                             (program->big_endian ? "big" : "little") +
                             "-endian): the bench runs " + bench_processor +
                             " programs, and others under " + known_emulators());
    return emulated_by(*foreign);
}

}  // namespace bench
