#pragma once
// Rounds of the station load benchmark in which several stations, each on a
// bench of its own (its own LAN and station namespace), serve their units at
// once into one PostgreSQL database on a server of the benchmark's own, with
// the CPU time that server used for them.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "postgres_server.h"
#include "station_figures.h"
#include "station_run.h"

namespace station_load {

// What one round of stations sharing a database left.
struct SharedRound {
    std::vector<RoundOutput> stations;  // station K's is at K - 1
    // The server's CPU time (postmaster and every process under it, backends
    // that ended included) from after the pool was set to after the stations
    // and their backends ended.
    double server_cpu_seconds = 0;
};

// A PostgreSQL server (durable commits: fsync and synchronous commit on) and
// the rounds run on it. Start it from a thread that outlives it (the test
// kit's server ends with the thread that started it). Not copied.
class SharedDatabaseRounds {
  public:
    // Starts the server. Throws std::runtime_error naming what failed; check
    // testkit::postgres_unavailable_reason() first.
    explicit SharedDatabaseRounds(std::string diaghost);
    SharedDatabaseRounds(const SharedDatabaseRounds&) = delete;
    SharedDatabaseRounds& operator=(const SharedDatabaseRounds&) = delete;
    ~SharedDatabaseRounds();

    // One round: a fresh database, its pool set once with `diaghost pool
    // --mac-pool`, then `stations` benches at once, station K named st-K in
    // setting.folder/st-K (made here, with setting.folder) with setting.units
    // units, on CPU setting.station_cpu + K - 1 when setting.station_cpu >= 0.
    // Throws std::runtime_error naming what could not be done (a bench that
    // could not run, the database, the pool).
    SharedRound run(const RoundSetting& setting, int stations);

    // The server's pid and folder, for the benchmark's header.
    std::string description() const;

  private:
    void execute(const std::string& sql);
    // Waits (up to wait_ms) until the server's process tree has `size`
    // processes again: the backends of clients that left have ended.
    void settle(std::size_t size, int wait_ms) const;

    std::string diaghost_;
    testkit::PostgresServer server_;
    std::unique_ptr<PGconn, decltype(&PQfinish)> admin_;  // kept open: no backend start per round
    int databases_made_ = 0;
};

}  // namespace station_load
