// Watchlists Replicator: the background thread of torvane that keeps the local watchlist store
// (Berkeley DB) and the face tree in step with the server's watchlist API.
// The module's load step calls init and its unload step calls shutdown, both on the host
// thread that loads and unloads the module; everything else runs on the replicator thread.
// Nothing is handed out: the thread, its store handles and its REST client stay the
// replicator's own.
#pragma once

// Starts the replicator thread. 0 on success, -1 (with an error line) when the thread could
// not be started or the host's variable-data directory is unusable.
int quex_watchlists_replicator_init();

// Stops and joins the replicator thread (a running request is cancelled) and destroys its REST
// client. Safe to call when the thread never started.
void quex_watchlists_replicator_shutdown();
