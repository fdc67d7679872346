// The replication cycle: brings the watchlist store and the face tree in step with the server.
// Runs on the replicator thread only.

#include "watchlists_replicator_internal.h"

namespace ostravine::replicator {

// Until the cycle is built, every cycle fails, so the thread retries on its failure schedule.
bool replicate_db()
{
    return false;
}

}  // namespace ostravine::replicator
