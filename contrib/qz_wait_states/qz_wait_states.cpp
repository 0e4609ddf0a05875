/*-------------------------------------------------------------------------
 *
 * qz_wait_states.cpp
 *		Timed statistics of the waits of every server process, per query,
 *		wait event and backend type.
 *
 * Every process with a PGPROC times each of its waits through the server's
 * wait-event hooks and counts it into a table of its own, without locking
 * (wait_stats.cpp).  The flush hook merges that table into one bounded hash
 * table in shared memory, evicting the least-waited entries when it is full.
 * SQL functions read and reset the shared table (sql_functions.cpp), and a
 * statistics file carries it across a clean restart (stats_file.cpp).
 *
 * Locking: the shared table is protected by the single LWLock of tranche
 * "qz_wait_states", qzws_shared->lock.
 *	- Reading the table requires the lock in shared mode.
 *	- Entering, merging, evicting and removing entries requires it in
 *	  exclusive mode.  That is why a caller of entry_enter can keep the
 *	  number of entries in a local count rather than in shared memory.
 *	- The statistics file is loaded by the postmaster before any other
 *	  process exists, and saved by it after all of them have exited, so
 *	  neither takes the lock.
 * The per-wait path touches neither the lock nor shared memory.
 *
 * contrib/qz_wait_states/qz_wait_states.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#ifndef WIN32
#include <dlfcn.h>
#endif

extern "C"
{
#include "fmgr.h"
#include "nodes/queryjumble.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

/* Settings */
int			qzws_max = 10000;
bool		qzws_save = true;

/* Saved hook values */
shmem_request_hook_type prev_shmem_request_hook = NULL;
shmem_startup_hook_type prev_shmem_startup_hook = NULL;
qzws_wait_start_hook_type prev_wait_start_hook = NULL;
qzws_wait_end_hook_type prev_wait_end_hook = NULL;
qzws_wait_flush_hook_type prev_wait_flush_hook = NULL;

bool		qzws_timing_active = false;

/*
 * Address of one of the server's hook variables, or NULL if the server has
 * none of that name.  The wait-event hooks are looked up in the running
 * server rather than linked to: a library with an undefined reference to
 * them would fail to load into a stock server, and a server that cannot
 * load a library of shared_preload_libraries does not start.  A weak
 * reference would load too, but it stays an undefined symbol of the
 * library, resolved or not by the dynamic linker, and Windows has none.
 */
static void *
server_variable(const char *name)
{
#ifndef WIN32
	return dlsym(RTLD_DEFAULT, name);
#else
	return (void *) GetProcAddress(GetModuleHandle(NULL), name);
#endif
}

/*
 * Module load callback
 */
void
_PG_init(void)
{
	qzws_wait_start_hook_type *wait_start_hook;
	qzws_wait_end_hook_type *wait_end_hook;
	qzws_wait_flush_hook_type *wait_flush_hook;

	/*
	 * The module works only when preloaded: its shared memory and hooks must
	 * be in place before any process waits.  Loaded otherwise, it defines
	 * nothing and its SQL functions return nothing.
	 */
	if (!process_shared_preload_libraries_in_progress)
		return;

	/* Every key carries the query id, also with compute_query_id = auto. */
	EnableQueryId();

	DefineCustomIntVariable("qz_wait_states.max",
							"Sets the maximum number of wait states tracked by qz_wait_states.",
							NULL,
							&qzws_max,
							10000,
							100,
							0x3FFFFFFF,
							PGC_POSTMASTER,
							0,
							NULL,
							NULL,
							NULL);

	DefineCustomBoolVariable("qz_wait_states.save",
							 "Save qz_wait_states statistics across server shutdowns.",
							 NULL,
							 &qzws_save,
							 true,
							 PGC_SIGHUP,
							 0,
							 NULL,
							 NULL,
							 NULL);

	MarkGUCPrefixReserved("qz_wait_states");

	/*
	 * Without all three wait-event hooks nothing is timed, but the settings,
	 * the shared table (with what the statistics file brings) and the SQL
	 * functions stay, so that a server whose patched binary was replaced by
	 * a stock one still starts and its monitoring keeps working.  Warn once,
	 * in the postmaster.
	 */
	wait_start_hook = (qzws_wait_start_hook_type *)
		server_variable("pgstat_wait_start_hook");
	wait_end_hook = (qzws_wait_end_hook_type *)
		server_variable("pgstat_wait_end_hook");
	wait_flush_hook = (qzws_wait_flush_hook_type *)
		server_variable("pgstat_wait_flush_hook");
	qzws_timing_active = wait_start_hook && wait_end_hook && wait_flush_hook;
	if (!qzws_timing_active && !IsUnderPostmaster)
		ereport(WARNING,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("wait timing of qz_wait_states is off"),
				 errdetail("The server lacks the wait-event hooks %s, %s and %s.",
						   "pgstat_wait_start_hook", "pgstat_wait_end_hook",
						   "pgstat_wait_flush_hook"),
				 errhint("Run qz_wait_states on a server built with the wait-event hooks patch.")));

	/* before the hooks: no wait may find the process's table missing */
	if (qzws_timing_active)
		qzws_create_backend_hash();

	/* Install hooks, chaining to whatever was there before. */
	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = qzws_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = qzws_shmem_startup;
	if (qzws_timing_active)
	{
		prev_wait_start_hook = *wait_start_hook;
		*wait_start_hook = qzws_wait_start;
		prev_wait_end_hook = *wait_end_hook;
		*wait_end_hook = qzws_wait_end;
		prev_wait_flush_hook = *wait_flush_hook;
		*wait_flush_hook = qzws_wait_flush;
	}
}
