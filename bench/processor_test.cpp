/*
 * Checks the ELF header reader and the choice of emulation, using headers built in memory and the
 * test's own executable. Two tables of cases drive the parameterized tests: one lists choices that
 * succeed, the other refusals with their exact wording. The bench's identity is x86_64 in every
 * choice, so arm and ppc play the foreign processors. No emulator is started, since the choice is
 * a pure lookup.
 */
#include "processor.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {
namespace {

// The first 20 bytes of an ELF header: class, byte order and machine set,
// the rest zero.
std::vector<unsigned char> elf_header(int word_bits, bool big_endian, uint16_t machine) {
    // Twenty bytes is the least elf_identity() accepts, so cutting off a single one is enough to
    // test the length check.
    std::vector<unsigned char> bytes(20, 0);
    bytes[0] = 0x7f;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = word_bits == 64 ? 2 : 1;
    bytes[5] = big_endian ? 2 : 1;
    // Splits the machine number in the byte order the header declares: 20 becomes 0, 20 when
    // big-endian, and 40 becomes 40, 0 when little-endian.
    bytes[18] = static_cast<unsigned char>(big_endian ? machine >> 8 : machine & 0xff);
    bytes[19] = static_cast<unsigned char>(big_endian ? machine & 0xff : machine >> 8);
    return bytes;
}

// The numbers are written out instead of shared with processor.cpp, whose constants are local to
// it, so a changed constant there makes these tests fail.
const ElfIdentity kX86_64 = {64, false, 62};
const ElfIdentity kArm = {32, false, 40};
const ElfIdentity kPowerPc = {32, true, 20};

TEST(ElfIdentity, ReadsClassByteOrderAndMachineInTheFilesOrder) {
    auto arm = elf_header(32, false, 40);
    auto identity = elf_identity(arm.data(), arm.size());
    // ASSERT ends the test here on an empty optional; the lines below dereference it.
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->word_bits, 32);
    EXPECT_FALSE(identity->big_endian);
    EXPECT_EQ(identity->machine, 40);
    auto ppc = elf_header(32, true, 20);
    identity = elf_identity(ppc.data(), ppc.size());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->big_endian);
    EXPECT_EQ(identity->machine, 20);
    // Checks the helper, not the reader: if both swapped the bytes the same wrong way, the
    // expectations above would still hold.
    EXPECT_EQ(ppc[19], 20) << "the big-endian machine's low byte comes second";
}

TEST(ElfIdentity, RefusesWhatIsNotAnElfHeader) {
    auto good = elf_header(64, false, 62);
    EXPECT_FALSE(elf_identity(good.data(), 19)) << "too short for e_machine";
    // Each bad header is a copy of the good one with one byte changed, so a refusal can be blamed
    // on that byte alone.
    auto script = good;
    script[0] = '#';
    EXPECT_FALSE(elf_identity(script.data(), script.size()));
    auto bad_class = good;
    bad_class[4] = 3;
    EXPECT_FALSE(elf_identity(bad_class.data(), bad_class.size()));
    auto bad_order = good;
    bad_order[5] = 0;
    EXPECT_FALSE(elf_identity(bad_order.data(), bad_order.size()));
}

TEST(ElfIdentity, OfTheBenchItself) {
    // On Linux this path leads to the running executable, so the name expected below holds for an
    // x86_64 build of the tests.
    auto self = elf_identity_of_file("/proc/self/exe");
    ASSERT_TRUE(self);
    EXPECT_EQ(processor_name(*self), "x86_64");
    EXPECT_FALSE(elf_identity_of_file("/nonexistent/program"));
}

// The expected strings are plain pointers, so a direct run is written as "" for emulator and
// sysroot, never nullptr.
struct ChoiceCase {
    const char* name;
    std::optional<ElfIdentity> program;
    const char* option;
    const char* processor;
    const char* emulator;
    const char* sysroot;
};

// googletest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ChooseEmulation : public testing::TestWithParam<ChoiceCase> {};

// The packages field is not compared, so a change to the package names passes here.
TEST_P(ChooseEmulation, FromTheHeaderOrTheOption) {
    const ChoiceCase& c = GetParam();
    Emulation chosen = choose_emulation(c.program, kX86_64, c.option, "prog");
    EXPECT_EQ(chosen.processor, c.processor);
    EXPECT_EQ(chosen.emulator, c.emulator);
    EXPECT_EQ(chosen.sysroot, c.sysroot);
}

// The last argument names each test after its case, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseEmulation,
    testing::Values(
        ChoiceCase{"native", kX86_64, "", "x86_64", "", ""},
        ChoiceCase{"script_runs_directly", std::nullopt, "", "x86_64", "", ""},
        ChoiceCase{"arm_from_header", kArm, "", "arm", "qemu-arm", "/usr/arm-linux-gnueabihf"},
        ChoiceCase{"ppc_from_header", kPowerPc, "", "ppc", "qemu-ppc", "/usr/powerpc-linux-gnu"},
        ChoiceCase{"arm_asked_for", kArm, "qemu-arm", "arm", "qemu-arm",
                   "/usr/arm-linux-gnueabihf"},
        ChoiceCase{"arm_directly", kArm, "none", "arm", "", ""},
        ChoiceCase{"native_directly", kX86_64, "none", "x86_64", "", ""}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::optional<ElfIdentity> program;
    const char* option;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedEmulation : public testing::TestWithParam<RefusedCase> {};

// FAIL() records a failure and returns when nothing is thrown. Another exception type passes the
// catch and is reported by googletest as a failure.
TEST_P(RefusedEmulation, SaysWhy) {
    const RefusedCase& c = GetParam();
    try {
        choose_emulation(c.program, kX86_64, c.option, "prog");
        FAIL() << "accepted";
    } catch (const EmulationError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Whole messages are compared, so adding an emulator to the table, or reordering its rows, changes
// the expected text of the last three cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEmulation,
    testing::Values(
        RefusedCase{"wrong_emulator", kArm, "qemu-ppc",
                    "--emulator qemu-ppc runs ppc programs, and prog is built for arm"},
        RefusedCase{"emulator_for_native", kX86_64, "qemu-arm",
                    "--emulator qemu-arm runs arm programs, and prog is built for x86_64"},
        RefusedCase{"emulator_for_script", std::nullopt, "qemu-arm",
                    "--emulator qemu-arm runs arm programs, and prog is not an ELF program"},
        RefusedCase{"unknown_emulator", kArm, "qemu-mips",
                    "--emulator: expected qemu-arm|qemu-ppc or none, not qemu-mips"},
        RefusedCase{"foreign_without_emulator", ElfIdentity{64, false, 183}, "",
                    "prog is built for aarch64 (64-bit, little-endian): the bench runs x86_64 "
                    "programs, and others under qemu-arm|qemu-ppc"},
        RefusedCase{"unknown_machine", ElfIdentity{32, false, 8}, "",
                    "prog is built for elf-machine-8 (32-bit, little-endian): the bench runs "
                    "x86_64 programs, and others under qemu-arm|qemu-ppc"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
