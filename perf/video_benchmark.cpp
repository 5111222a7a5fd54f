// Times the video dump analysis against reading the same dump in the same
// chunks and against counting it mapped into memory, with the dump in the
// page cache, and reports each one's peak resident memory beside its time.
// The dump is a capture of correct colour bars written to a private folder,
// so the analysis does all its work and passes; the machine's own
// "/tmp/viddump.dat" is never touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "run_conditions.h"
#include "system/command.h"
#include "system/retry_io.h"
#include "system/unique_fd.h"
#include "temp_folder.h"
#include "video/dump_scan.h"
#include "video/vidtest.h"

namespace {

// The capture: lines of kLineWidth pixels, bars of kBarWidth (the bench
// monitor's default screen).
constexpr int kLineWidth = 1024;
constexpr int kBarWidth = 4;
constexpr int kDefaultMib = 64;
constexpr int kMaxMib = 1024;
constexpr int kDefaultRepetitions = 7;
constexpr int kMaxRepetitions = 100;
constexpr size_t kBytesPerMib = size_t{1024} * 1024;
constexpr size_t kPageBytes = 4096;
// Room left free beside the dump in its folder.
constexpr unsigned long long kFreeMargin = 64ULL * kBytesPerMib;

struct Options {
    int mib = kDefaultMib;
    int repetitions = kDefaultRepetitions;
    std::string json;
    std::string folder;
};

using figures::now_ms;
using figures::Spread;
using figures::spread_of;

// The paths a signal's handler removes: the dump, its name of the moment and
// the folder. Fixed arrays, so that the handler calls only unlink and rmdir.
struct CleanupPaths {
    char dump[PATH_MAX] = {};
    char name[PATH_MAX] = {};
    char folder[PATH_MAX] = {};
};
CleanupPaths cleanup_paths;

void copy_path(char* into, const std::string& path) {
    std::snprintf(into, PATH_MAX, "%s", path.c_str());
}

void remove_on_signal(int signal_number) {
    if (cleanup_paths.name[0] != '\0')
        unlink(cleanup_paths.name);
    if (cleanup_paths.dump[0] != '\0')
        unlink(cleanup_paths.dump);
    if (cleanup_paths.folder[0] != '\0')
        rmdir(cleanup_paths.folder);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void remove_dump_on_signals() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(signal_number, remove_on_signal);
}

// True when folder has room for bytes and a margin; says why not on stderr.
bool room_for(const std::string& folder, size_t bytes) {
    struct statvfs file_system;
    if (statvfs(folder.c_str(), &file_system) != 0) {
        std::fprintf(stderr, "statvfs %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(file_system.f_bavail) * file_system.f_frsize;
    if (free_bytes < bytes + kFreeMargin) {
        std::fprintf(stderr,
                     "video-benchmark: %s has %llu MiB free, the dump needs %llu MiB and "
                     "%llu more; choose another folder with --folder DIR\n",
                     folder.c_str(), free_bytes / kBytesPerMib,
                     static_cast<unsigned long long>(bytes / kBytesPerMib),
                     kFreeMargin / kBytesPerMib);
        return false;
    }
    return true;
}

// A page-aligned block of bytes, freed with its owner.
struct FreeMemory {
    void operator()(unsigned char* memory) const { std::free(memory); }
};
using AlignedBlock = std::unique_ptr<unsigned char, FreeMemory>;

AlignedBlock aligned_block(size_t bytes) {
    void* memory = nullptr;
    const int failed = posix_memalign(&memory, kPageBytes, bytes);
    if (failed != 0) {
        std::fprintf(stderr, "posix_memalign %zu bytes: %s\n", bytes, std::strerror(failed));
        return AlignedBlock();
    }
    return AlignedBlock(static_cast<unsigned char*>(memory));
}

bool write_all(int fd, const unsigned char* data, size_t count) {
    while (count > 0) {
        ssize_t written = write_retrying(fd, data, count);
        if (written <= 0)
            return false;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Writes a capture of bytes (whole lines of it) to path, one chunk at a time,
// and waits until it is on disk, so that no write-back runs while the reads
// are timed. Each line is a black pixel, then blue, green and red runs of
// kBarWidth, the last run cut off at the line's end: from each line's marker
// the analysis counts the line's whole runs. Returns the matches expected,
// -1 when the dump cannot be written.
long long write_bar_dump(const std::string& path, size_t bytes) {
    const size_t lines = bytes / 2 / kLineWidth;
    const int run = 3 * kBarWidth;
    std::vector<unsigned char> line(size_t{2} * kLineWidth);
    for (size_t x = 0; x < kLineWidth; ++x) {
        const uint16_t pixel = x == 0 ? PIXEL_BLACK : color[((x - 1) % run) / kBarWidth];
        line[2 * x] = static_cast<unsigned char>(pixel & 0xFF);
        line[2 * x + 1] = static_cast<unsigned char>(pixel >> 8);
    }
    const size_t lines_a_chunk = DUMP_CHUNK_BYTES / line.size();
    std::vector<unsigned char> chunk;
    chunk.reserve(lines_a_chunk * line.size());
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!file.valid()) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    copy_path(cleanup_paths.dump, path);
    for (size_t written = 0; written < lines;) {
        chunk.clear();
        for (size_t i = 0; i < lines_a_chunk && written < lines; ++i, ++written)
            chunk.insert(chunk.end(), line.begin(), line.end());
        if (!write_all(file.get(), chunk.data(), chunk.size())) {
            std::fprintf(stderr, "write %s: %s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
    }
    if (fsync(file.get()) != 0) {
        std::fprintf(stderr, "fsync %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return static_cast<long long>(lines) * ((kLineWidth - 1) / run);
}

// The calls differ in the type of mincore's vector (unsigned char on Linux,
// char on the BSDs); the type is taken from the declaration.
template <typename Cell>
int call_mincore(int (*query)(void*, size_t, Cell*), void* address, size_t length,
                 std::vector<unsigned char>* cells) {
    return query(address, length, reinterpret_cast<Cell*>(cells->data()));
}

// How many of the file's pages are in the page cache, and how many it has;
// -1 resident when it cannot be told.
struct Residence {
    long long resident = -1;
    long long pages = 0;
};

Residence page_cache_residence(const std::string& path, size_t length) {
    Residence residence;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || length == 0)
        return residence;
    residence.pages = static_cast<long long>((length + page_size - 1) / page_size);
    UniqueFd file(open(path.c_str(), O_RDONLY));
    if (!file.valid()) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return residence;
    }
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "mmap %s: %s\n", path.c_str(), std::strerror(errno));
        return residence;
    }
    std::vector<unsigned char> cells(static_cast<size_t>(residence.pages));
    if (call_mincore(&mincore, mapped, length, &cells) == 0)
        residence.resident = std::count_if(cells.begin(), cells.end(),
                                           [](unsigned char cell) { return (cell & 1) != 0; });
    else
        std::fprintf(stderr, "mincore %s: %s\n", path.c_str(), std::strerror(errno));
    if (munmap(mapped, length) != 0)
        std::fprintf(stderr, "munmap %s: %s\n", path.c_str(), std::strerror(errno));
    return residence;
}

// A second name for the dump: the analysis removes the name it is given, the
// dump's data stays (and stays in the page cache) under its first name.
bool link_dump(const std::string& dump, const std::string& name) {
    if (link(dump.c_str(), name.c_str()) != 0) {
        std::fprintf(stderr, "link %s %s: %s\n", dump.c_str(), name.c_str(), std::strerror(errno));
        return false;
    }
    copy_path(cleanup_paths.name, name);
    return true;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// What each timed piece works on.
struct Work {
    std::string path;  // the dump, or the name the analysis and rm remove
    size_t size = 0;
};

// The floor: the dump read(2) in the analysis' chunk size into one
// page-aligned buffer, nothing done with it. Returns the bytes read, -1 on a
// failure.
long long streamed_read(const Work& work) {
    UniqueFd file(open(work.path.c_str(), O_RDONLY));
    AlignedBlock buffer = aligned_block(DUMP_CHUNK_BYTES);
    if (!file.valid() || !buffer)
        return -1;
    long long total = 0;
    for (;;) {
        const ssize_t got = read_retrying(file.get(), buffer.get(), DUMP_CHUNK_BYTES);
        if (got < 0)
            return -1;
        if (got == 0)
            return total;
        total += got;
    }
}

// The same reads with the analysis' count over them, nothing else: no
// removal, no console text. Returns the matches.
long long streamed_count(const Work& work) {
    UniqueFd file(open(work.path.c_str(), O_RDONLY));
    DumpScanResult scan;
    if (!file.valid() || !scan_dump_stream(file.get(), static_cast<long long>(work.size),
                                           DUMP_CHUNK_BYTES, kBarWidth, &scan))
        return -1;
    return scan.matches;
}

// The dump mapped into memory and count_pattern_matches over its words as
// they lie there (they are the processor's own order only on a little-endian
// host). Returns the matches.
long long mapped_count(const Work& work) {
    UniqueFd file(open(work.path.c_str(), O_RDONLY));
    if (!file.valid())
        return -1;
    void* mapped = mmap(nullptr, work.size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED)
        return -1;
    const int count = count_pattern_matches(static_cast<const uint16_t*>(mapped),
                                            static_cast<int>(work.size / 2), kBarWidth);
    munmap(mapped, work.size);
    return count;
}

// The analysis itself on a name of the dump, which it removes.
long long analysis(const Work& work) {
    return validate_video_dump(work.path.c_str(), kBarWidth);
}

// The removal alone, as the analysis runs it: "rm NAME" through the shell.
long long shell_removal(const Work& work) {
    const std::string command = "rm " + work.path;
    return run_shell(command.c_str());
}

// A /proc/self/status line's kB value ("VmHWM:" and the like); -1 when absent.
long long status_kib(const char* key) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long long value = -1;
    const size_t key_length = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, key, key_length) == 0) {
            value = std::strtoll(line + key_length, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// Sets the peak resident size back to the present one; false when the
// kernel does not take it.
bool reset_peak_resident() {
    UniqueFd clear(open("/proc/self/clear_refs", O_WRONLY));
    return clear.valid() && write_retrying(clear.get(), "5", 1) == 1;
}

// One timed run of a piece, in a child of its own.
struct ChildRun {
    double ms = 0;
    long long result = -1;
    long long peak_growth_kib = -1;  // -1: not measured
};

// Runs piece(work) in a forked child with standard output on "/dev/null":
// its time, its result, and how far its peak resident memory rose above what
// the child held when it started. False when the child could not be run.
bool run_in_child(long long (*piece)(const Work&), const Work& work, ChildRun* run) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
        return false;
    }
    UniqueFd from_child(pipe_ends[0]);
    UniqueFd to_parent(pipe_ends[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
        return false;
    }
    if (child == 0) {
        from_child.reset();
        UniqueFd null_device(open("/dev/null", O_WRONLY));
        if (null_device.valid())
            dup2(null_device.get(), STDOUT_FILENO);
        ChildRun measured;
        const bool peak_reset = reset_peak_resident();
        const long long resident_before = status_kib("VmRSS:");
        const double start = now_ms();
        try {
            measured.result = piece(work);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "video-benchmark: %s\n", error.what());
            _exit(1);
        }
        measured.ms = now_ms() - start;
        const long long peak = status_kib("VmHWM:");
        if (peak_reset && resident_before >= 0 && peak >= 0)
            measured.peak_growth_kib = peak - resident_before;
        const bool sent = write_retrying(to_parent.get(), &measured, sizeof measured) ==
                          static_cast<ssize_t>(sizeof measured);
        _exit(sent ? 0 : 1);
    }
    to_parent.reset();
    const ssize_t got = read_retrying(from_child.get(), run, sizeof *run);
    int status = 0;
    if (waitpid_retrying(child, &status, 0) != child) {
        std::fprintf(stderr, "waitpid %d: %s\n", static_cast<int>(child), std::strerror(errno));
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof *run) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "video-benchmark: a timed child ended without its figures\n");
        return false;
    }
    return true;
}

// The runs of one piece over the repetitions.
struct PieceRuns {
    const char* label;
    const char* key;  // JSON name stem
    long long (*piece)(const Work&);
    bool removes_its_name;  // timed on a fresh name of the dump
    bool reads_the_dump;    // its speed over the dump's bytes is shown
    long long expected;     // the result every run must give
    std::vector<double> ms = {};
    std::vector<double> peak_growth_kib = {};
    bool correct = true;
    long long wrong_result = 0;  // the first wrong one
};

// One run of each piece, a fresh name for the pieces that remove theirs.
bool run_round(const std::string& folder, const std::string& dump_path, size_t size, int round,
               std::vector<PieceRuns>* pieces) {
    for (PieceRuns& runs : *pieces) {
        Work work{dump_path, size};
        if (runs.removes_its_name) {
            work.path = folder + "/viddump-" + runs.key + "-" + std::to_string(round) + ".dat";
            if (!link_dump(dump_path, work.path))
                return false;
        }
        ChildRun run;
        if (!run_in_child(runs.piece, work, &run))
            return false;
        runs.ms.push_back(run.ms);
        if (run.peak_growth_kib >= 0)
            runs.peak_growth_kib.push_back(static_cast<double>(run.peak_growth_kib));
        if (run.result != runs.expected && runs.correct) {
            runs.correct = false;
            runs.wrong_result = run.result;
        }
        if (runs.removes_its_name && exists(work.path)) {
            std::fprintf(stderr, "video-benchmark: %s did not remove %s\n", runs.label,
                         work.path.c_str());
            runs.correct = false;
        }
    }
    return true;
}

double mb_per_s(size_t bytes, double ms) {
    return ms > 0 ? static_cast<double>(bytes) / 1e6 / (ms / 1e3) : 0;
}

bool little_endian_host() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The pieces timed, each with the result every run of it must give.
std::vector<PieceRuns> pieces_for(size_t size, long long matches) {
    std::vector<PieceRuns> pieces = {
        {"streamed read: read(2) in chunks, one aligned buffer", "streamed_read", streamed_read,
         false, true, static_cast<long long>(size)},
        {"streamed read + the analysis' chunked count", "streamed_count", streamed_count, false,
         true, matches},
        {"analysis: validate_video_dump", "analysis", analysis, true, true, matches},
        {"\"rm NAME\" through the shell alone", "shell_rm", shell_removal, true, false, 0},
    };
    if (little_endian_host())
        pieces.insert(pieces.begin() + 2,
                      PieceRuns{"mmap + count_pattern_matches over it", "mmap_count", mapped_count,
                                false, true, matches});
    else
        std::printf("  mmap + count_pattern_matches: not run, the host is big-endian\n");
    return pieces;
}

// Prints each piece's row and puts its figures in the report; the median ms
// of each by its key. correct turns false for a piece that gave a wrong result.
std::map<std::string, double> report_pieces(const std::vector<PieceRuns>& pieces, size_t size,
                                            nlohmann::json* json_figures, bool* correct) {
    std::map<std::string, double> median_ms;
    for (const PieceRuns& runs : pieces) {
        const Spread time = spread_of(runs.ms);
        const Spread peak = spread_of(runs.peak_growth_kib);
        std::printf("  %-52s %9.3f ms (%.3f-%.3f)", runs.label, time.median, time.low, time.high);
        if (runs.reads_the_dump)
            std::printf(" %7.0f MB/s", mb_per_s(size, time.median));
        else
            std::printf(" %12s", "");
        if (runs.peak_growth_kib.empty())
            std::printf("   peak: not measured\n");
        else
            std::printf("   peak +%.0f KiB (%.0f-%.0f)\n", peak.median, peak.low, peak.high);
        (*json_figures)[std::string(runs.key) + "_ms"] = harness::spread_json(time);
        if (!runs.peak_growth_kib.empty())
            (*json_figures)[std::string(runs.key) + "_peak_rss_growth_kib"] =
                harness::spread_json(peak);
        if (!runs.correct) {
            std::printf("    WRONG: gave %lld, expected %lld\n", runs.wrong_result, runs.expected);
            *correct = false;
        }
        median_ms[runs.key] = time.median;
    }
    return median_ms;
}

int run_benchmark(const Options& options) {
    const size_t size = static_cast<size_t>(options.mib) * kBytesPerMib;
    const int repetitions = options.repetitions;
    std::printf("video-benchmark: %s at start\n", harness::conditions().c_str());
    const char* base = std::getenv("TMPDIR");
    const std::string base_folder = !options.folder.empty()            ? options.folder
                                    : base != nullptr && *base != '\0' ? base
                                                                       : "/tmp";
    if (!room_for(base_folder, size))
        return 1;
    const testkit::TempFolder folder("video-benchmark", base_folder);
    copy_path(cleanup_paths.folder, folder.path);
    const std::string dump_path = folder.path + "/dump.dat";
    const long long expected_matches = write_bar_dump(dump_path, size);
    if (expected_matches < 0)
        return 1;
    // Read once so that every timed read finds the dump in the page cache.
    if (streamed_read(Work{dump_path, size}) != static_cast<long long>(size)) {
        std::fprintf(stderr, "video-benchmark: %s could not be read back whole\n",
                     dump_path.c_str());
        return 1;
    }
    const Residence residence = page_cache_residence(dump_path, size);
    std::vector<PieceRuns> pieces = pieces_for(size, expected_matches);
    for (int round = 0; round < repetitions; ++round) {
        if (!run_round(folder.path, dump_path, size, round, &pieces))
            return 1;
    }

    std::printf(
        "a %d MiB dump of colour bars (lines of %d, bars of %d) in %s, in the page cache "
        "(resident pages %lld of %lld); chunks of %zu KiB\n",
        options.mib, kLineWidth, kBarWidth, folder.path.c_str(), residence.resident,
        residence.pages, DUMP_CHUNK_BYTES / 1024);
    std::printf(
        "%d repetitions, each piece in a child of its own: median (min-max); peak RSS growth "
        "over the child's start, KiB\n",
        repetitions);
    nlohmann::json json_figures = {{"dump_mib", options.mib},
                                   {"repetitions", repetitions},
                                   {"chunk_bytes", DUMP_CHUNK_BYTES},
                                   {"matches_expected", expected_matches}};
    bool correct = true;
    std::map<std::string, double> ms = report_pieces(pieces, size, &json_figures, &correct);
    const double analysis_ms = ms["analysis"];
    const double read_ms = ms["streamed_read"];
    const double count_ms = ms["streamed_count"];
    const double removal_ms = ms["shell_rm"];
    nlohmann::json ratios = {
        {"analysis_over_streamed_read", read_ms > 0 ? analysis_ms / read_ms : 0.0},
        {"analysis_over_streamed_count", count_ms > 0 ? analysis_ms / count_ms : 0.0},
        // The analysis runs "rm" through the shell once it has read the dump:
        // a fixed cost that does not grow with the dump.
        {"analysis_less_shell_rm_over_streamed_read",
         read_ms > 0 ? (analysis_ms - removal_ms) / read_ms : 0.0}};
    std::printf(
        "ratios of medians: analysis / streamed read %s (less its shell rm %s), analysis / "
        "streamed count %s",
        figures::ratio_text(analysis_ms, read_ms).c_str(),
        figures::ratio_text(analysis_ms - removal_ms, read_ms).c_str(),
        figures::ratio_text(analysis_ms, count_ms).c_str());
    if (ms.count("mmap_count") != 0) {
        ratios["analysis_over_mmap_count"] =
            ms["mmap_count"] > 0 ? analysis_ms / ms["mmap_count"] : 0.0;
        std::printf(", analysis / mmap count %s",
                    figures::ratio_text(analysis_ms, ms["mmap_count"]).c_str());
    }
    std::printf("\nmatches: %lld expected in every run of the counts (a pass needs %d): %s\n",
                expected_matches, VIDEO_PASS_MATCHES, correct ? "yes" : "NO");
    if (!video_pass_passes(static_cast<int>(expected_matches))) {
        std::fprintf(stderr, "video-benchmark: %lld matches would fail the video test\n",
                     expected_matches);
        correct = false;
    }
    std::printf("load average %s at end\n", figures::load_average().c_str());
    if (!options.json.empty() &&
        !figures::write_json_report(options.json, "video-benchmark", ratios, json_figures))
        correct = false;
    return correct ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    return harness::main_of(
        {"video-benchmark",
         {harness::number("--mib", 1, kMaxMib, &options.mib),
          harness::number("--repetitions", 1, kMaxRepetitions, &options.repetitions),
          harness::json_report(&options.json), harness::text("--folder", "DIR", &options.folder)}},
        argc, argv, [&] {
            remove_dump_on_signals();
            return run_benchmark(options);
        });
}
