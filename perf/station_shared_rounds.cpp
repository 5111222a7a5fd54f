/*
 * Runs several stations at once against one PostgreSQL database and measures the server's CPU time
 * for them. Each round creates a database, sets its pool, runs one run_bench per thread, and only
 * then reads the results and drops the database. The order matters because the CPU figure is a
 * difference of two readings: the setup must be over before the first, and the reports must not
 * start until after the second. settle separates these phases by waiting for the backends of
 * departed clients to end.
 */
#include "station_shared_rounds.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "posix/process.h"
#include "process_tree_cpu.h"

namespace station_load {

SharedDatabaseRounds::SharedDatabaseRounds(std::string diaghost)
    : diaghost_(std::move(diaghost)), server_("station_load"), admin_(nullptr, &PQfinish) {
    // The connection goes to "postgres" because a database cannot be dropped from a session
    // connected to it. libpq hands back an object even when connecting failed, so admin_ owns it
    // before the check and can still supply the message.
    admin_.reset(PQconnectdb(server_.uri("postgres").c_str()));
    if (PQstatus(admin_.get()) != CONNECTION_OK)
        throw std::runtime_error("connecting to " + server_.uri("postgres") + ": " +
                                 PQerrorMessage(admin_.get()));
}

// Members go in reverse order of declaration, so admin_ closes its connection before server_ is
// destroyed; keep them declared in that order.
SharedDatabaseRounds::~SharedDatabaseRounds() = default;

// Only for statements that return no rows: a SELECT would end in another status and throw.
void SharedDatabaseRounds::execute(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(admin_.get(), sql.c_str()),
                                                         &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(admin_.get()));
}

// Reaching the deadline is not reported, so callers go on either way; a tree smaller than size
// also ends the wait.
void SharedDatabaseRounds::settle(std::size_t size, int wait_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (process_tree::tree_size(server_.pid()) > size && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SharedRound SharedDatabaseRounds::run(const RoundSetting& setting, int stations) {
    if (stations < 1)
        throw std::invalid_argument("SharedDatabaseRounds::run: stations " +
                                    std::to_string(stations) + ", not 1 or more");
    if (mkdir(setting.folder.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + setting.folder + ": " + std::strerror(errno));
    // The number rises before the database is made, so a round that threw and left its database
    // behind does not clash with the next.
    const std::string database = "round_" + std::to_string(++databases_made_);
    execute("CREATE DATABASE " + database);
    const std::string uri = server_.uri(database);
    // Taken with the admin connection open, so its backend is part of the size that settle later
    // waits for.
    const std::size_t idle_size = process_tree::tree_size(server_.pid());
    const os::ProcessOutput pool =
        os::run_process({diaghost_, "pool", "--db", uri, "--mac-pool", kStationMacPool});
    if (pool.status != 0)
        throw std::runtime_error("diaghost pool --db " + uri + " --mac-pool " + kStationMacPool +
                                 " ended with " + std::to_string(pool.status) + ": " + pool.out +
                                 pool.err);

    std::vector<RoundSetting> settings(static_cast<std::size_t>(stations), setting);
    for (int k = 0; k < stations; ++k) {
        RoundSetting& own = settings[static_cast<std::size_t>(k)];
        own.station_name = "st-" + std::to_string(k + 1);
        own.folder = setting.folder + "/" + own.station_name;
        own.database = uri;
        // With station_cpu 4, three stations get CPUs 4, 5 and 6. The -1 must be passed on as it
        // is: adding k would pin the second station to CPU 0.
        own.station_cpu = setting.station_cpu >= 0 ? setting.station_cpu + k : -1;
    }
    std::vector<BenchedRound> benched(settings.size());
    // Both vectors have their full size before the threads start, so each thread writes only its
    // own element and needs no lock.
    std::vector<std::exception_ptr> failed(settings.size());
    settle(idle_size, 2000);
    const double cpu_before = process_tree::tree_cpu_seconds(server_.pid());
    {
        std::vector<std::thread> threads;
        threads.reserve(settings.size());
        for (std::size_t k = 0; k < settings.size(); ++k) {
            // k is captured by value because the loop goes on changing it; the rest can be
            // references, as the threads are joined before those locals go.
            threads.emplace_back([&, k] {
                try {
                    benched[k] = run_bench(settings[k]);
                } catch (...) {
                    // An exception leaving a thread's function would terminate the program, so it
                    // is carried over to the calling thread.
                    failed[k] = std::current_exception();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    settle(idle_size, 5000);
    SharedRound round;
    round.server_cpu_seconds = process_tree::tree_cpu_seconds(server_.pid()) - cpu_before;
    // Rethrown only after every bench has ended; with several failures the lowest-numbered
    // station's is the one reported.
    for (const std::exception_ptr& failure : failed) {
        if (failure)
            std::rethrow_exception(failure);
    }
    // read_round makes diaghost query this same server, so it runs after the CPU reading, or the
    // reports would count as the stations' load.
    for (std::size_t k = 0; k < settings.size(); ++k)
        round.stations.push_back(read_round(settings[k], benched[k]));
    // PostgreSQL refuses to drop a database that has other sessions, so the report clients'
    // backends get time to end; if one remains, execute throws.
    settle(idle_size, 2000);
    execute("DROP DATABASE " + database);
    return round;
}

std::string SharedDatabaseRounds::description() const {
    // The note on durability is fixed text, not asked of the server, so it has to be kept in step
    // with the server's settings.
    return "PostgreSQL server pid " + std::to_string(server_.pid()) + " in " + server_.folder() +
           " (fsync and synchronous commit on)";
}

}  // namespace station_load
