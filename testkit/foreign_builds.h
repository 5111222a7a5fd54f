#pragma once
// The builds of the appliance's programs for other processors (32-bit ARM,
// big-endian PowerPC), which the bench runs under qemu-user: where the tests
// find them (the build folder named by FT_CROSS_BUILD_ARM or
// FT_CROSS_BUILD_PPC, which scripts/ci-cross.sh sets) and whether they can run
// here.

#include <string>
#include <vector>

namespace testkit {

// The processor a test row runs the program for.
enum class Processor { native, arm, ppc };

// Every processor the rows run on, the native one first.
const std::vector<Processor>& every_processor();

// "native", "arm" or "ppc".
std::string processor_name(Processor processor);

// The row's label in test names: "Native", "Arm" or "Ppc".
std::string processor_label(Processor processor);

// The path of a program in the processor's build folder (relative_path as in
// the native build, e.g. "appliance/factorytest"); for native, native_path.
// Empty when the foreign build folder is not named.
std::string program_for(Processor processor, const std::string& relative_path,
                        const std::string& native_path);

// Empty when programs built for processor can run on the bench here, with
// every relative path in the processor's build folder; otherwise why not (the
// build folder not named, a program not built, qemu-user or the target's
// libraries missing). Always empty for native.
std::string why_foreign_cannot_run(Processor processor,
                                   const std::vector<std::string>& relative_paths);

}  // namespace testkit
