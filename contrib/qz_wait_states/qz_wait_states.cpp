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
 * The locking protocol is stated in wait_stats.cpp, where the locks are
 * taken; docs/design.md describes the whole.
 *
 * contrib/qz_wait_states/qz_wait_states.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

extern "C"
{
#include "fmgr.h"
#include "nodes/queryjumble.h"
#include "utils/guc.h"

/* The version is default_version of qz_wait_states.control */
PG_MODULE_MAGIC_EXT(
					.name = "qz_wait_states",
					.version = "1.4"
);

PGDLLEXPORT void _PG_init(void);
}

/* Settings */
int			qzws_max = 10000;
bool		qzws_save = true;
bool		qzws_track_histogram = true;
bool		qzws_track_database_user = false;

static const struct config_enum_entry qzws_timer_options[] = {
	{"system", QZWS_TIMER_SYSTEM, false},
	{"tsc", QZWS_TIMER_TSC, false},
	{"auto", QZWS_TIMER_AUTO, false},
	{NULL, 0, false}
};

/*
 * Module load callback
 */
void
_PG_init(void)
{
	int			hooks_version;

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

	DefineCustomBoolVariable("qz_wait_states.track_histogram",
							 "Keeps a histogram of the wait durations of every wait state.",
							 NULL,
							 &qzws_track_histogram,
							 true,
							 PGC_POSTMASTER,
							 0,
							 NULL,
							 NULL,
							 NULL);

	DefineCustomBoolVariable("qz_wait_states.track_database_user",
							 "Keeps the wait states of every database and role apart.",
							 "The database and the role the statement runs as become part of every wait state's key.",
							 &qzws_track_database_user,
							 false,
							 PGC_POSTMASTER,
							 0,
							 NULL,
							 NULL,
							 NULL);

	DefineCustomEnumVariable("qz_wait_states.timer",
							 "Selects the clock that times the waits of qz_wait_states.",
							 "system is the server's timer; tsc is the CPU's time-stamp counter, where the kernel keeps time with it; auto is tsc where it can be used, else system.",
							 &qzws_timer,
							 QZWS_TIMER_SYSTEM,
							 qzws_timer_options,
							 PGC_POSTMASTER,
							 0,
							 NULL,
							 NULL,
							 NULL);

	qzws_history_init();

	MarkGUCPrefixReserved("qz_wait_states");

	/* before the hooks: the first wait needs the clock */
	qzws_timer_init();

	/*
	 * Without all three wait-event hooks, of the version the module is built
	 * for, nothing is timed, but the settings, the shared table (with what
	 * the statistics file brings) and the SQL functions stay, so that a
	 * server whose patched binary was replaced by a stock one still starts
	 * and its monitoring keeps working.  Warn once, in the postmaster.
	 */
	if (!qzws_install_hooks(&hooks_version) && !IsUnderPostmaster)
	{
		if (hooks_version < 0)
			ereport(WARNING,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("wait timing of qz_wait_states is off"),
					 errdetail("The server lacks the wait-event hooks %s, %s and %s.",
							   "pgstat_wait_start_hook", "pgstat_wait_end_hook",
							   "pgstat_wait_flush_hook"),
					 errhint("Run qz_wait_states on a server built with the wait-event hooks patch.")));
		else
			ereport(WARNING,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("wait timing of qz_wait_states is off"),
					 errdetail("The server's wait-event hooks are of version %d, and qz_wait_states needs version %d.",
							   hooks_version, QZWS_WAIT_HOOKS_VERSION),
					 errhint("Run qz_wait_states on a server built with the wait-event hooks patch that it was built for.")));
	}
}
